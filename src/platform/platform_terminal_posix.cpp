// POSIX console session: termios raw mode, TIOCGWINSZ, SIGWINCH through a self-pipe, and
// signal handlers that give the console back before the process dies.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/terminal.hpp"

namespace brisvane::platform {

namespace {

// Everything the signal handlers touch lives here, in plain storage, so that giving the
// console back needs only write() and tcsetattr(), both async-signal-safe.
constexpr size_t kMaxLeave = 256;
struct termios gSavedMode;
char gLeave[kMaxLeave];
size_t gLeaveLen = 0;
std::atomic<bool> gTaken{false};        // the console is in our mode and must be given back
std::atomic<bool> gSessionOpen{false};  // one session at a time
int gWinchPipe[2] = {-1, -1};

// Signals after which the process would end with the console still in raw mode.
constexpr int kEndingSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGSEGV,
                                  SIGBUS,  SIGFPE, SIGILL, SIGABRT};
struct sigaction gPrevAction[NSIG];
bool gInstalled[NSIG];
struct sigaction gPrevWinch;

static_assert(std::atomic<bool>::is_always_lock_free);

Error errno_error(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)));
}

void write_all_raw(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // the terminal is gone; nothing more to do
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Async-signal-safe; the first caller does the work.
void give_back() noexcept {
  if (!gTaken.exchange(false)) return;
  write_all_raw(STDOUT_FILENO, gLeave, gLeaveLen);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &gSavedMode);
}

void on_ending_signal(int sig) {
  int savedErrno = errno;
  give_back();
  // Let the signal do what it would have done without us: the handler that was there before
  // (a sanitizer's, for instance) or the default action once this handler returns.
  ::sigaction(sig, &gPrevAction[sig], nullptr);
  ::raise(sig);
  errno = savedErrno;
}

void on_winch(int) {
  int savedErrno = errno;
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(gWinchPipe[1], &c, 1);
  errno = savedErrno;
}

void drain_winch_pipe() {
  char buf[64];
  while (::read(gWinchPipe[0], buf, sizeof buf) > 0) {
  }
}

Status make_winch_pipe() {
  if (gWinchPipe[0] >= 0) return ok();
  if (::pipe(gWinchPipe) != 0) return errno_error("creating the resize pipe", errno);
  for (int fd : gWinchPipe) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return ok();
}

void install_handlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_ending_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : kEndingSignals) sigaddset(&sa.sa_mask, sig);
  // SA_ONSTACK: a stack overflow can still be reported when an alternate stack exists.
  sa.sa_flags = SA_ONSTACK;
  for (int sig : kEndingSignals) {
    struct sigaction prev;
    if (::sigaction(sig, nullptr, &prev) != 0) continue;
    // A signal the process was told to ignore (nohup) stays ignored.
    if (prev.sa_handler == SIG_IGN && !(prev.sa_flags & SA_SIGINFO)) continue;
    gPrevAction[sig] = prev;
    gInstalled[sig] = ::sigaction(sig, &sa, nullptr) == 0;
  }
  struct sigaction winch;
  std::memset(&winch, 0, sizeof winch);
  winch.sa_handler = on_winch;
  sigemptyset(&winch.sa_mask);
  winch.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &winch, &gPrevWinch);
}

void uninstall_handlers() {
  ::sigaction(SIGWINCH, &gPrevWinch, nullptr);
  for (int sig : kEndingSignals) {
    if (gInstalled[sig]) ::sigaction(sig, &gPrevAction[sig], nullptr);
    gInstalled[sig] = false;
  }
}

}  // namespace

bool stdout_is_terminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

bool stderr_is_terminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

bool stdin_is_terminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

Result<std::unique_ptr<ConsoleSession>> ConsoleSession::open(std::string_view enter,
                                                             std::string_view leave) {
  if (::isatty(STDIN_FILENO) != 1) return Error("standard input is not a terminal");
  if (::isatty(STDOUT_FILENO) != 1) return Error("standard output is not a terminal");
  if (leave.size() > kMaxLeave) return Error("terminal leave sequence too long");
  if (gSessionOpen.exchange(true)) return Error("the console is already in use");

  if (::tcgetattr(STDIN_FILENO, &gSavedMode) != 0) {
    int err = errno;
    gSessionOpen = false;
    return errno_error("reading the terminal mode", err);
  }
  if (auto st = make_winch_pipe(); !st) {
    gSessionOpen = false;
    return st.error();
  }
  drain_winch_pipe();
  std::memcpy(gLeave, leave.data(), leave.size());
  gLeaveLen = leave.size();
  static const bool atExitRegistered = [] { return std::atexit(give_back) == 0; }();
  (void)atExitRegistered;

  std::unique_ptr<ConsoleSession> s(new ConsoleSession());
  s->open_ = true;
  install_handlers();
  // Marked taken before the mode changes: a signal in between restores a mode that was never
  // changed, which is harmless, while the other order could leave raw mode behind.
  gTaken = true;
  struct termios raw = gSavedMode;
  raw.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
    int err = errno;
    s->close();
    return errno_error("setting raw mode", err);
  }
  if (auto st = s->write(enter); !st) {
    s->close();
    return st.error();
  }
  return s;
}

ConsoleSession::~ConsoleSession() {
  close();
}

void ConsoleSession::close() {
  if (!open_) return;
  open_ = false;
  give_back();
  uninstall_handlers();
  gSessionOpen = false;
}

Result<TerminalSize> ConsoleSession::size() const {
  struct winsize ws;
  std::memset(&ws, 0, sizeof ws);
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 && ::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) != 0) {
    return errno_error("reading the terminal size", errno);
  }
  return TerminalSize{ws.ws_col, ws.ws_row};
}

Result<TerminalInput> ConsoleSession::read() {
  TerminalInput in;
  for (;;) {
    struct pollfd fds[2];
    fds[0] = {STDIN_FILENO, POLLIN, 0};
    fds[1] = {gWinchPipe[0], POLLIN, 0};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error("waiting for terminal input", errno);
    }
    if (fds[1].revents & POLLIN) {
      drain_winch_pipe();
      in.resized = true;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[1024];
      ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
      if (r < 0 && errno != EINTR && errno != EAGAIN) {
        return errno_error("reading terminal input", errno);
      }
      if (r == 0) return Error("reading terminal input: end of input");
      if (r > 0) in.bytes.assign(buf, static_cast<size_t>(r));
    }
    if (in.resized || !in.bytes.empty()) return in;
  }
}

Status ConsoleSession::write(std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error("writing to the terminal", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return ok();
}

}  // namespace brisvane::platform
