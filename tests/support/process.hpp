#pragma once
// Runs a program as a user would: arguments, environment, working directory; captures
// standard output, standard error and the exit status.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brisvane::testsupport {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct ProcessOptions {
  std::vector<std::string> args;             // without the program itself
  std::map<std::string, std::string> env;    // the whole environment (nothing inherited)
  std::string cwd;                           // empty: the current directory
  std::chrono::milliseconds timeout{60000};  // killed with SIGKILL after this
  // Called once while the child runs, with its pid, after `hook_after` (e.g. to send SIGINT).
  std::function<void(int pid)> hook;
  std::chrono::milliseconds hook_after{0};
  // When set, the hook runs as soon as standard output contains this text.
  std::string hook_when_stdout_has;
  // The same for standard error.
  std::string hook_when_stderr_has;
};

ProcessResult RunProcess(const std::string& program, const ProcessOptions& opts);

// Standard-error lines with the "YYYY/MM/DD HH:MM:SS " prefix removed; lines without the
// prefix are kept as they are.
std::vector<std::string> StripLogPrefix(const std::string& err);

// A minimal environment for the binary: PATH, HOME and whatever is added.
std::map<std::string, std::string> BaseEnv(const std::string& home);

}  // namespace brisvane::testsupport
