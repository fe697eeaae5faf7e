#pragma once
// Shared libraries loaded at run time, for a dependency the program must be able to start
// without (the Firebird client).

#include <string>
#include <vector>

#include "core/error.hpp"

namespace brisvane::platform {

// Loads a library by file name from the system's usual places (on Windows the program's
// folder, the system folders and the PATH; never the working directory). The library stays
// loaded for the life of the process; loading it again gives the same handle. The error is
// the system's reason ("… could not be found").
Result<void*> load_library(const std::string& name);
// An entry point of a loaded library; nullptr when the library has none of that name.
void* library_symbol(void* library, const char* name);

// Where to look for a library that an installation of another program may hold, and what it
// must export. On Windows the places are, in order: the program's folder, the system folder,
// the PATH, the folders named by the string values of `registry_key` (machine-wide, 64-bit
// view) and the folders matching `install_folders` (environment variables expanded; a last
// component ending in * matches any suffix, newest name first). Elsewhere the system's own
// search alone.
struct LibrarySearch {
  std::string name;
  std::string entry_point;
  std::string registry_key;
  std::vector<std::string> install_folders;
};

// Why one copy of the library was refused.
enum class LibraryProblem { dependency_missing, not_64_bit, not_a_library, no_entry_point, other };

struct LibraryCandidate {
  std::string path;
  std::string found_by;  // "beside the program", "on the PATH", "registered as …", …
  std::string version;   // the file's version resource, when it has one
  LibraryProblem problem = LibraryProblem::other;
  std::string detail;  // the missing dependency's name, or the system's reason
};

struct LoadedLibrary {
  void* handle = nullptr;
  std::string path;
  std::string found_by;
  std::string version;
  std::vector<LibraryCandidate> refused;  // copies found before it that could not be used
};

// Nothing usable: every copy found, each with its problem, and where the search looked.
struct LibrarySearchFailure {
  std::vector<LibraryCandidate> refused;
  std::vector<std::string> looked;  // one entry per kind of place, with its folders
  std::string program_folder;
};

// The first copy that loads and has the entry point; it stays loaded for the process.
std::expected<LoadedLibrary, LibrarySearchFailure> find_library(const LibrarySearch& search);

}  // namespace brisvane::platform
