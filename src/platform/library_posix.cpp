/*
 * Loads shared libraries through the dynamic loader and looks up their symbols. The search makes a
 * single attempt and leaves the choice of folders to the loader, so a failure carries one refused
 * candidate. It then asks the loader which file it picked and checks that the required entry point
 * is there.
 */
#include <dlfcn.h>
#include <link.h>

#include <fmt/format.h>

#include "platform/library.hpp"

namespace brisvane::platform {

Result<void*> load_library(const std::string& name) {
  // RTLD_NOW resolves the library's functions during the load, so an unresolved one fails here and
  // not at its first call.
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

std::expected<LoadedLibrary, LibrarySearchFailure> find_library(const LibrarySearch& search) {
  LibrarySearchFailure failure;
  failure.looked.push_back("in the system's library path");
  void* h = ::dlopen(search.name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    // The loader's text names the file it missed, ours or one it needs.
    failure.refused.push_back({search.name, "the system's library path", "", LibraryProblem::other,
                               why ? why : "cannot be loaded"});
    return std::unexpected(std::move(failure));
  }
  std::string path = search.name;
  link_map* map = nullptr;
  // The search name may have no folder; the loader's link map holds the path it opened. Without
  // one, the name searched for is reported.
  if (::dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
      map->l_name[0] != '\0') {
    path = map->l_name;
  }
  if (::dlsym(h, search.entry_point.c_str()) == nullptr) {
    failure.refused.push_back(
        {path, "the system's library path", "", LibraryProblem::no_entry_point, ""});
    return std::unexpected(std::move(failure));
  }
  return LoadedLibrary{h, path, "the system's library path", "", {}};
}

}  // namespace brisvane::platform
