/*
 * Converts text between UTF-8 and UTF-16 and turns a Windows error code into one line of UTF-8.
 * Both converters call the system twice, first to measure and then to fill a string of that size.
 * The message lookup runs its result through the UTF-16 to UTF-8 converter, trims the end and then
 * fills in the subject.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fmt/format.h>

#include "platform/windows_text.hpp"

namespace brisvane::platform {

std::wstring widen(std::string_view utf8) {
  // The system call treats a length of zero as an error, so empty input is answered here.
  if (utf8.empty()) return {};
  // With an explicit length no terminator is counted: the two bytes of "é" give n = 1.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr,
                                0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::string system_message(unsigned long code, std::string_view subject) {
  // With ALLOCATE_BUFFER the call stores a pointer here, hence the cast of &buf; it stays null if
  // both lookups fail.
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                             nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0) {
    // No English text installed: the user's language, else the bare number.
    n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                             FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  std::string out = n > 0 ? narrow(std::wstring_view(buf, n)) : std::string();
  if (buf) ::LocalFree(buf);
  while (!out.empty() &&
         (out.back() == ' ' || out.back() == '.' || out.back() == '\r' || out.back() == '\n')) {
    out.pop_back();
  }
  if (out.empty()) return fmt::format("system error {}", code);
  // The messages are written for inserts that IGNORE_INSERTS leaves as they are.
  const std::string what = subject.empty() ? std::string("the file") : std::string(subject);
  // Searching resumes after the inserted text, so a subject containing "%1" cannot loop forever:
  // with "%1" at 12 and subject "a%1", the next search starts at 15.
  for (size_t at = out.find("%1"); at != std::string::npos; at = out.find("%1", at + what.size())) {
    out.replace(at, 2, what);
  }
  return out;
}

}  // namespace brisvane::platform
