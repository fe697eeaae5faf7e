#pragma once
// The Firebird client library: which copy the connections use, found by itself on Windows
// (beside the program, the system folder, the PATH, then the Firebird installations of the
// machine), and why none could be used, with the fix.

#include <string>
#include <vector>

#include "core/error.hpp"

namespace brisvane::firebird {

struct ClientLibraryInfo {
  std::string Path;
  std::string Version;  // the file's version, else the client's own "major.minor"
  std::string FoundBy;  // "beside the program", "registered as DefaultInstance in HKLM\…", …
  std::vector<std::string> Refused;  // copies found first that could not be used, with why
};

// Loads the client library on the first call (as the first connection does); a failure is
// remembered and given again. The error's text ends with "; fix: " and what to do.
Result<ClientLibraryInfo> LoadClientLibrary();

// The marker between a failure and its fix in the texts above.
inline constexpr std::string_view kFixMarker = "; fix: ";

}  // namespace brisvane::firebird
