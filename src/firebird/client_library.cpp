/*
 * Says where the Firebird client library is to be looked for and turns a failed search into a
 * message with a remedy. LoadClient takes the search from ClientSearch, and passes a failure to
 * ClientLoadError or the copies refused along the way to RefusedTexts. Both describe a refused
 * copy through problemText, while problemFix supplies the matching advice.
 */
#include "firebird/client_library.hpp"

#include <fmt/format.h>

#include "firebird/client.hpp"

namespace brisvane::firebird {

namespace detail {

platform::LibrarySearch ClientSearch(const std::string& name) {
  platform::LibrarySearch s;
  s.name = name;
  // The same symbol that LoadClient resolves after the search, so the two must change together.
  s.entry_point = "fb_get_master_interface";
#if defined(_WIN32)
  // Where a Firebird server or client installation of this machine registers itself, and where
  // its installer puts it by default; the 64-bit ones only, as this program is.
  s.registry_key = "SOFTWARE\\Firebird Project\\Firebird Server\\Instances";
  s.install_folders = {"%ProgramFiles%\\Firebird\\Firebird_*"};
#endif
  return s;
}

namespace {

// Takes either separator, and gives "." for a bare file name so that the advice still names a
// folder.
std::string folderOf(const std::string& path) {
  const size_t sep = path.find_last_of("\\/");
  return sep == std::string::npos ? std::string(".") : path.substr(0, sep);
}

// "X.dll" alone, as the fixes name it.
std::string baseName(const std::string& path) {
  const size_t sep = path.find_last_of("\\/");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

// Worded to follow both "copy ... and the DLLs beside it" and "replace it with the ...", so a
// change must read well in each.
constexpr const char* kFromServer =
    "from the Firebird server's folder (64-bit, of the server's major version or newer)";

// The text starts with the path, so ClientLoadError can put its own words in front and
// RefusedTexts can use it alone.
std::string problemText(const platform::LibraryCandidate& c) {
  using P = platform::LibraryProblem;
  // Carries its own commas to sit between path and verb: "fbclient.dll, version 2.5, is older than
  // Firebird 3". Without a version it vanishes.
  const std::string version = c.version.empty() ? "" : ", version " + c.version + ",";
  switch (c.problem) {
    case P::dependency_missing:
      // What `detail` holds depends on the problem: here the missing DLL's name, or nothing if
      // unknown; for not_64_bit the kind of DLL; for the final fallback the reason for the
      // failure.
      if (c.detail.empty()) {
        return fmt::format(
            "{} was found but cannot be loaded: a DLL it needs, or one of theirs, is missing "
            "(Windows does not say which)",
            c.path);
      }
      return fmt::format("{} was found but cannot be loaded: {}, a DLL it needs, is missing",
                         c.path, c.detail);
    case P::not_64_bit:
      return fmt::format("{} is a {} DLL, not a 64-bit one", c.path, c.detail);
    case P::not_a_library:
      return fmt::format("{} is not a Windows DLL", c.path);
    case P::no_entry_point:
      return fmt::format("{}{} is older than Firebird 3: it has no fb_get_master_interface", c.path,
                         version);
    case P::other:
      break;
  }
  return fmt::format("{} could not be loaded: {}", c.path, c.detail);
}

std::string problemFix(const platform::LibraryCandidate& c) {
  using P = platform::LibraryProblem;
  const std::string name = baseName(c.path);
  switch (c.problem) {
    case P::dependency_missing:
      // Tests `detail` as problemText does, so the advice names a DLL exactly when the problem
      // did.
      if (!c.detail.empty()) {
        return fmt::format("copy {} from the Firebird folder that {} came from into {}", c.detail,
                           name, folderOf(c.path));
      }
      return fmt::format(
          "copy every DLL that lies beside {} in the Firebird folder it came from (the Visual "
          "C++ runtime DLLs, zlib1.dll and the like) into {}, or install the Visual C++ "
          "runtime for x64",
          name, folderOf(c.path));
    case P::not_64_bit:
      return fmt::format(
          "replace it with the {} of a 64-bit Firebird (under Program Files, not Program Files "
          "(x86))",
          name);
    case P::no_entry_point:
      return fmt::format("replace it with the {} of Firebird 3 or newer {}", name, kFromServer);
    case P::not_a_library:
    case P::other:
      break;
  }
#if defined(_WIN32)
  return fmt::format("replace it with the {} {}", name, kFromServer);
#else
  return "install the Firebird client library (Debian: libfbclient2)";
#endif
}

}  // namespace

// Finding no copy gives ErrorKind::not_found; finding only unusable ones gives an error without
// that kind. In both, kFixMarker divides the problem from the remedy.
Error ClientLoadError(const platform::LibrarySearch& search,
                      const platform::LibrarySearchFailure& failure) {
  std::string text;
  if (failure.refused.empty()) {
    std::string looked;
    for (size_t i = 0; i < failure.looked.size(); ++i) {
      // Three places read "a, b and c", two read "a and b".
      if (i > 0) looked += i + 1 == failure.looked.size() ? " and " : ", ";
      looked += failure.looked[i];
    }
    text = fmt::format(
        "the Firebird client library {} was not found: looked {}{}copy {} and the DLLs beside it "
        "{} into {}",
        search.name, looked, kFixMarker, search.name, kFromServer, failure.program_folder);
    return Error(std::move(text), ErrorKind::not_found);
  }
  const platform::LibraryCandidate& first = failure.refused.front();
  text = "the Firebird client library " + problemText(first);
  for (size_t i = 1; i < failure.refused.size(); ++i) {
    // The second copy opens the parenthesis and the last one closes it: three refused copies read
    // "A (also refused: B; C)", a single one has no parenthesis.
    text += (i == 1 ? " (also refused: " : "; ") + problemText(failure.refused[i]);
    if (i + 1 == failure.refused.size()) text += ")";
  }
  // Only the first refused copy gets advice; the others are just listed.
  text += std::string(kFixMarker) + problemFix(first);
  return Error(std::move(text));
}

std::vector<std::string> RefusedTexts(const std::vector<platform::LibraryCandidate>& refused) {
  std::vector<std::string> out;
  for (const auto& c : refused) out.push_back(problemText(c));
  return out;
}

}  // namespace detail

// Goes through LoadApi, so the first call loads the library and later calls repeat that outcome,
// including a failure: a library installed meanwhile is not noticed until the process restarts.
Result<ClientLibraryInfo> LoadClientLibrary() {
  BV_TRY_ASSIGN(const detail::Api* api, detail::LoadApi(), "");
  return api->Library;
}

}  // namespace brisvane::firebird
