// Windows console session: console modes for raw input with escape-sequence keys and
// escape-sequence output, window-size events from the input queue, and the console given
// back at exit, on Ctrl+Break or a closed window, and on a crash.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "platform/terminal.hpp"
#include "platform/windows_text.hpp"

namespace brisvane::platform {

namespace {

HANDLE std_in() {
  return ::GetStdHandle(STD_INPUT_HANDLE);
}
HANDLE std_out() {
  return ::GetStdHandle(STD_OUTPUT_HANDLE);
}

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode);
}

Error win_error(std::string_view what, DWORD err) {
  return Error(fmt::format("{}: {}", what, system_message(err)));
}

// What must be put back; one session at a time, so plain globals.
struct Saved {
  DWORD in_mode = 0;
  DWORD out_mode = 0;
  UINT out_cp = 0;
  std::wstring leave;
};
Saved gSaved;
std::atomic<bool> gTaken{false};
std::atomic<bool> gSessionOpen{false};
std::mutex gGiveBackMutex;
LPTOP_LEVEL_EXCEPTION_FILTER gPrevFilter = nullptr;
// A UTF-8 sequence cut by the end of one write, completed by the next.
std::string gPendingUtf8;
// The first half of a character outside the BMP, waiting for its second half.
wchar_t gHighSurrogate = 0;

void give_back() noexcept {
  std::lock_guard<std::mutex> lock(gGiveBackMutex);
  if (!gTaken.exchange(false)) return;
  DWORD n = 0;
  ::WriteConsoleW(std_out(), gSaved.leave.data(), static_cast<DWORD>(gSaved.leave.size()), &n,
                  nullptr);
  ::SetConsoleMode(std_in(), gSaved.in_mode);
  ::SetConsoleMode(std_out(), gSaved.out_mode);
  if (gSaved.out_cp != 0) ::SetConsoleOutputCP(gSaved.out_cp);
}

void give_back_at_exit() {
  give_back();
}

// Ctrl+Break and a closed window still end the process (Ctrl+C arrives as input): the
// console is given back first, then the next handler or the default one acts.
BOOL WINAPI on_console_event(DWORD type) {
  if (type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT ||
      type == CTRL_SHUTDOWN_EVENT) {
    give_back();
  }
  return FALSE;
}

LONG WINAPI on_crash(EXCEPTION_POINTERS* info) {
  give_back();
  return gPrevFilter ? gPrevFilter(info) : EXCEPTION_CONTINUE_SEARCH;
}

// Keys that carry no character (old consoles without escape-sequence input send arrows
// this way) as the sequences an xterm sends.
const char* key_sequence(WORD vk) {
  switch (vk) {
    case VK_UP:
      return "\x1b[A";
    case VK_DOWN:
      return "\x1b[B";
    case VK_RIGHT:
      return "\x1b[C";
    case VK_LEFT:
      return "\x1b[D";
    case VK_HOME:
      return "\x1b[H";
    case VK_END:
      return "\x1b[F";
    case VK_F1:
      return "\x1bOP";
    case VK_F2:
      return "\x1bOQ";
    case VK_F3:
      return "\x1bOR";
    case VK_F4:
      return "\x1bOS";
    case VK_DELETE:
      return "\x1b[3~";
    case VK_PRIOR:
      return "\x1b[5~";
    case VK_NEXT:
      return "\x1b[6~";
    default:
      return nullptr;
  }
}

void append_key(std::string& out, const KEY_EVENT_RECORD& k) {
  wchar_t c = k.uChar.UnicodeChar;
  WORD repeat = k.wRepeatCount ? k.wRepeatCount : 1;
  for (WORD i = 0; i < repeat; ++i) {
    if (c == 0) {
      if (const char* seq = key_sequence(k.wVirtualKeyCode)) out += seq;
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF) {
      gHighSurrogate = c;
      continue;
    }
    if (c >= 0xDC00 && c <= 0xDFFF && gHighSurrogate != 0) {
      wchar_t pair[2] = {gHighSurrogate, c};
      gHighSurrogate = 0;
      out += narrow(std::wstring_view(pair, 2));
      continue;
    }
    gHighSurrogate = 0;
    out += narrow(std::wstring_view(&c, 1));
  }
}

// The length of the longest prefix of `s` that ends on a whole UTF-8 sequence.
size_t complete_utf8(std::string_view s) {
  size_t n = s.size();
  size_t back = 0;
  while (back < 4 && back < n && (static_cast<unsigned char>(s[n - 1 - back]) & 0xC0) == 0x80) {
    ++back;
  }
  if (back == n) return n;
  unsigned char lead = static_cast<unsigned char>(s[n - 1 - back]);
  size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return back + 1 < need ? n - 1 - back : n;
}

}  // namespace

bool stdout_is_terminal() {
  return is_console(std_out());
}

bool stderr_is_terminal() {
  return is_console(::GetStdHandle(STD_ERROR_HANDLE));
}

bool stdin_is_terminal() {
  return is_console(::GetStdHandle(STD_INPUT_HANDLE));
}

Result<std::unique_ptr<ConsoleSession>> ConsoleSession::open(std::string_view enter,
                                                             std::string_view leave) {
  if (!is_console(std_in())) return Error("standard input is not a terminal");
  if (!is_console(std_out())) return Error("standard output is not a terminal");
  if (gSessionOpen.exchange(true)) return Error("the console is already in use");

  gSaved = Saved{};
  ::GetConsoleMode(std_in(), &gSaved.in_mode);
  ::GetConsoleMode(std_out(), &gSaved.out_mode);
  gSaved.out_cp = ::GetConsoleOutputCP();
  gSaved.leave = widen(leave);
  gPendingUtf8.clear();
  gHighSurrogate = 0;
  static const bool atExitRegistered = [] { return std::atexit(give_back_at_exit) == 0; }();
  (void)atExitRegistered;

  std::unique_ptr<ConsoleSession> s(new ConsoleSession());
  s->open_ = true;
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
  gPrevFilter = ::SetUnhandledExceptionFilter(on_crash);
  gTaken = true;

  // Output: escape sequences understood, and a line feed that only moves down, as a raw
  // terminal does.
  DWORD outMode = gSaved.out_mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING |
                  DISABLE_NEWLINE_AUTO_RETURN;
  if (!::SetConsoleMode(std_out(), outMode) &&
      !::SetConsoleMode(std_out(), outMode & ~static_cast<DWORD>(DISABLE_NEWLINE_AUTO_RETURN))) {
    DWORD err = ::GetLastError();
    s->close();
    return win_error(
        "this console does not understand escape sequences (Windows 10 or newer "
        "is needed)",
        err);
  }
  ::SetConsoleOutputCP(CP_UTF8);
  // Input: no echo, no line editing, Ctrl+C as a key, window-size events, no mouse
  // selection pausing the output; keys as escape sequences where the console can.
  DWORD inMode = ENABLE_WINDOW_INPUT | ENABLE_EXTENDED_FLAGS;
  if (!::SetConsoleMode(std_in(), inMode | ENABLE_VIRTUAL_TERMINAL_INPUT) &&
      !::SetConsoleMode(std_in(), inMode)) {
    DWORD err = ::GetLastError();
    s->close();
    return win_error("setting raw mode", err);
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
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  ::SetUnhandledExceptionFilter(gPrevFilter);
  gPrevFilter = nullptr;
  gSessionOpen = false;
}

Result<TerminalSize> ConsoleSession::size() const {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(std_out(), &info)) {
    return win_error("reading the terminal size", ::GetLastError());
  }
  return TerminalSize{info.srWindow.Right - info.srWindow.Left + 1,
                      info.srWindow.Bottom - info.srWindow.Top + 1};
}

Result<TerminalInput> ConsoleSession::read() {
  TerminalInput in;
  for (;;) {
    INPUT_RECORD recs[64];
    DWORD n = 0;
    if (!::ReadConsoleInputW(std_in(), recs, 64, &n)) {
      return win_error("reading terminal input", ::GetLastError());
    }
    for (DWORD i = 0; i < n; ++i) {
      if (recs[i].EventType == KEY_EVENT && recs[i].Event.KeyEvent.bKeyDown) {
        append_key(in.bytes, recs[i].Event.KeyEvent);
      } else if (recs[i].EventType == WINDOW_BUFFER_SIZE_EVENT) {
        in.resized = true;
      }
    }
    DWORD more = 0;
    if (!in.bytes.empty() || in.resized) {
      // An escape sequence typed as several key events is handed over whole.
      if (!::GetNumberOfConsoleInputEvents(std_in(), &more) || more == 0) return in;
    }
  }
}

Status ConsoleSession::write(std::string_view data) {
  gPendingUtf8.append(data);
  size_t whole = complete_utf8(gPendingUtf8);
  std::wstring text = widen(std::string_view(gPendingUtf8).substr(0, whole));
  gPendingUtf8.erase(0, whole);
  const wchar_t* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 16384));
    if (!::WriteConsoleW(std_out(), p, chunk, &n, nullptr)) {
      return win_error("writing to the terminal", ::GetLastError());
    }
    if (n == 0) return Error("writing to the terminal: nothing was written");
    p += n;
    left -= n;
  }
  return ok();
}

}  // namespace brisvane::platform
