#pragma once
// Shared libraries loaded at run time, for a dependency the program must be able to start
// without (the Firebird client).

#include <string>

#include "core/error.hpp"

namespace brisvane::platform {

// Loads a library by file name from the system's usual places (on Windows the program's
// folder, the system folders and the PATH; never the working directory). The library stays
// loaded for the life of the process; loading it again gives the same handle. The error is
// the system's reason ("… could not be found").
Result<void*> load_library(const std::string& name);
// An entry point of a loaded library; nullptr when the library has none of that name.
void* library_symbol(void* library, const char* name);

}  // namespace brisvane::platform
