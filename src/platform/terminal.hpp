#pragma once
// The console as a full-screen program needs it: raw input, the window size, resize
// notices, and a guarantee that the terminal is given back in the state it was found.

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace brisvane::platform {

struct TerminalSize {
  int width = 0;
  int height = 0;
};

// Whether standard output is a terminal (not a file or a pipe).
bool stdout_is_terminal();
// Whether standard error is a terminal (live progress goes there only then).
bool stderr_is_terminal();
// Whether standard input is a terminal (someone can answer a question).
bool stdin_is_terminal();

// What one wait for input gave: bytes as one read delivered them, a resize, or both.
struct TerminalInput {
  std::string bytes;
  bool resized = false;
};

// Takes over the process's console: standard input in raw mode (no echo, no line editing,
// no signal keys, so Ctrl+C arrives as a byte), and `enter` written to standard output.
// The console is given back (`leave` written, the saved input mode restored) by close(), by
// destruction, and also when the process dies of a terminate, hang-up, interrupt or crash
// signal: the handler restores the console and then lets the signal act as it would have
// (the previous handler, else the default), so the exit status still tells what happened.
// One session at a time per process; both standard input and output must be terminals.
class ConsoleSession {
 public:
  static Result<std::unique_ptr<ConsoleSession>> open(std::string_view enter,
                                                      std::string_view leave);
  ~ConsoleSession();
  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;

  // Gives the console back; a second call does nothing.
  void close();
  Result<TerminalSize> size() const;
  // Waits for input or a resize. End of input (the terminal went away) is an error.
  Result<TerminalInput> read();
  // The whole buffer, retrying short writes.
  Status write(std::string_view data);

 private:
  ConsoleSession() = default;
  bool open_ = false;
};

}  // namespace brisvane::platform
