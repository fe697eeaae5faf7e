#include <dlfcn.h>

#include <fmt/format.h>

#include "platform/library.hpp"

namespace brisvane::platform {

Result<void*> load_library(const std::string& name) {
  void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    return Error(why ? why : fmt::format("{}: cannot be loaded", name), ErrorKind::not_found);
  }
  return h;
}

void* library_symbol(void* library, const char* name) {
  return ::dlsym(library, name);
}

}  // namespace brisvane::platform
