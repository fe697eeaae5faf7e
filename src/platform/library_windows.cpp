#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/library.hpp"
#include "platform/windows_text.hpp"

namespace brisvane::platform {

Result<void*> load_library(const std::string& name) {
  // A library planted in the working directory must not be picked up.
  static const bool cwdRemoved = ::SetDllDirectoryW(L"") != 0;
  (void)cwdRemoved;
  // No "missing DLL" message box when the library or one it needs is absent.
  UINT oldMode = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE h = ::LoadLibraryW(widen(name).c_str());
  DWORD err = ::GetLastError();
  ::SetErrorMode(oldMode);
  if (h == nullptr) {
    return Error(system_message(err),
                 err == ERROR_MOD_NOT_FOUND ? ErrorKind::not_found : ErrorKind::other);
  }
  return reinterpret_cast<void*>(h);
}

void* library_symbol(void* library, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace brisvane::platform
