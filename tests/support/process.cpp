/*
 * Starts a program in a child process and gathers its two output streams through pipes until both
 * reach their end or the timeout kills it. The same polling loop fires the caller's hook, so
 * output, hook and timeout are all handled on the calling thread. Afterwards the child is reaped
 * and its exit code or signal stored.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>

namespace brisvane::testsupport {

ProcessResult RunProcess(const std::string& program, const ProcessOptions& opts) {
  ProcessResult res;
  int outPipe[2], errPipe[2];
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) return res;
  // argv and envp point into these strings, so both lists must be complete before the pointers are
  // taken; a later push_back could move the text.
  std::vector<std::string> argvS{program};
  argvS.insert(argvS.end(), opts.Args.begin(), opts.Args.end());
  std::vector<std::string> envS;
  for (const auto& [k, v] : opts.Env) envS.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& s : argvS) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : envS) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // Only 0, 1 and 2 may reach the child: a daemon it starts (tmux, a server) would
    // otherwise keep the pipes open and the test would wait for its end.
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], devnull}) {
      // A pipe end may itself be numbered 0 to 2 if the test runs with a standard stream closed.
      if (fd > 2) ::close(fd);
    }
    // A fresh process group, so a SIGINT sent by the test reaches only the child.
    ::setpgid(0, 0);
    // Changing folder before execve makes a relative program path count from Cwd. Failure of
    // either call shows up as exit code 127.
    if (!opts.Cwd.empty() && ::chdir(opts.Cwd.c_str()) != 0) ::_exit(127);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  auto start = std::chrono::steady_clock::now();
  bool hookDone = !opts.Hook;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int openFds = 2;
  char buf[65536];
  while (openFds > 0) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (!hookDone) {
      // Stdout text takes precedence over stderr text, and HookAfter counts only when neither is
      // set. The search covers all output so far, so a text split between two reads is still
      // found.
      bool due = !opts.HookWhenStdoutHas.empty()
                     ? res.Out.find(opts.HookWhenStdoutHas) != std::string::npos
                 : !opts.HookWhenStderrHas.empty()
                     ? res.err.find(opts.HookWhenStderrHas) != std::string::npos
                     : elapsed >= opts.HookAfter;
      if (due) {
        opts.Hook(pid);
        hookDone = true;
      }
    }
    if (elapsed >= opts.Timeout) {
      ::kill(pid, SIGKILL);
      res.TimedOut = true;
      break;
    }
    // Waking every 20 ms keeps the hook and the timeout on time while the child is silent.
    int n = ::poll(fds, 2, 20);
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A closed stream has fd -1, which poll ignores. A hang-up without data must still be read,
      // since the zero result is what closes the stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --openFds;
      } else {
        (i == 0 ? res.Out : res.err).append(buf, static_cast<size_t>(r));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) res.ExitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.Signal = WTERMSIG(status);
  return res;
}

// Blank lines inside the text are kept, but a final newline adds none: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> StripLogPrefix(const std::string& err) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < err.size()) {
    size_t nl = err.find('\n', pos);
    std::string line = err.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    lines.push_back(std::regex_replace(line, prefix, "", std::regex_constants::format_first_only));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

std::map<std::string, std::string> BaseEnv(const std::string& home) {
  std::map<std::string, std::string> env;
  const char* path = std::getenv("PATH");
  env["PATH"] = path ? path : "/usr/bin:/bin";
  env["HOME"] = home;
  // LD_LIBRARY_PATH: run by `scripts/firebird4 client`, the binary finds the machine's
  // libraries only through it.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TZ", "LANG", "LD_LIBRARY_PATH"}) {
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  return env;
}

}  // namespace brisvane::testsupport
