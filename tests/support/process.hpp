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
  int ExitCode = -1;  // -1 when killed by a signal
  int Signal = 0;
  std::string Out;
  std::string err;
  bool TimedOut = false;
};

struct ProcessOptions {
  std::vector<std::string> Args;             // without the program itself
  std::map<std::string, std::string> Env;    // the whole environment (nothing inherited)
  std::string Cwd;                           // empty: the current directory
  std::chrono::milliseconds Timeout{60000};  // killed with SIGKILL after this
  // Called once while the child runs, with its pid, after `hook_after` (e.g. to send SIGINT).
  std::function<void(int pid)> Hook;
  std::chrono::milliseconds HookAfter{0};
  // When set, the hook runs as soon as standard output contains this text.
  std::string HookWhenStdoutHas;
  // The same for standard error.
  std::string HookWhenStderrHas;
};

ProcessResult RunProcess(const std::string& program, const ProcessOptions& opts);

// Standard-error lines with the "YYYY/MM/DD HH:MM:SS " prefix removed; lines without the
// prefix are kept as they are.
std::vector<std::string> StripLogPrefix(const std::string& err);

// A minimal environment for the binary: PATH, HOME, the library path and whatever is added.
std::map<std::string, std::string> BaseEnv(const std::string& home);

}  // namespace brisvane::testsupport
