#pragma once
// Environment changes in tests, alike on POSIX and Windows. On Windows a variable is set in
// the process environment that the platform layer reads (an empty value stays set, which
// _putenv would delete), and the home folder comes from USERPROFILE instead of HOME.

#include <string>

#include <cstdint>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <process.h>
#include <windows.h>
#else
#include <stdlib.h>
#include <unistd.h>
#endif

namespace brisvane::testsupport {

#if defined(_WIN32)
inline constexpr const char* kHomeVar = "USERPROFILE";
// Without USERPROFILE the shell still knows the profile folder: the home folder cannot go
// missing, so tests of that case have nothing to test.
inline constexpr bool kHomeAlwaysKnown = true;

inline int64_t Pid() {
  return ::_getpid();
}

inline std::wstring WideForEnv(const std::string& s) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}
inline void SetEnv(const std::string& name, const std::string& value) {
  ::SetEnvironmentVariableW(WideForEnv(name).c_str(), WideForEnv(value).c_str());
}
inline void UnsetEnv(const std::string& name) {
  ::SetEnvironmentVariableW(WideForEnv(name).c_str(), nullptr);
}
#else
inline constexpr const char* kHomeVar = "HOME";
inline constexpr bool kHomeAlwaysKnown = false;

inline int64_t Pid() {
  return ::getpid();
}

inline void SetEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}
inline void UnsetEnv(const std::string& name) {
  ::unsetenv(name.c_str());
}
#endif

// Where the platform layer looks for the home folder.
inline void SetHome(const std::string& path) {
  SetEnv(kHomeVar, path);
}
inline void UnsetHome() {
  UnsetEnv(kHomeVar);
}

}  // namespace brisvane::testsupport
