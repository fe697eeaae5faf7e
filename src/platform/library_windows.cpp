/*
 * Finds and loads DLLs, and explains why a copy could not be used. The search first gathers
 * existing files from the known places in order, then tries them one by one until one loads and
 * exports the entry point. Before a copy reaches the system loader, its PE headers are read to
 * tell a wrong machine type from a file that is no library. When the loader reports a missing
 * module, the same headers supply the import names to check. Refusals are collected along the way
 * and returned with success and failure alike.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>

#include "platform/library.hpp"
#include "platform/windows_text.hpp"

namespace brisvane::platform {

namespace {

// A library planted in the working directory must not be picked up.
void keepWorkingDirectoryOut() {
  // The empty string takes the working directory out of the process-wide DLL search order. The
  // static makes the call happen once, however often libraries are loaded.
  static const bool removed = ::SetDllDirectoryW(L"") != 0;
  (void)removed;
}

// Changes ASCII letters only; the bytes of other characters pass through untouched.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Adds a backslash only where the folder lacks a separator: "C:\" and "a.dll" give "C:\a.dll". An
// empty folder gives the bare name.
std::string joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  const char last = folder.back();
  return last == '\\' || last == '/' ? folder + name : folder + "\\" + name;
}

std::string folderOf(const std::string& path) {
  const size_t sep = path.find_last_of("\\/");
  return sep == std::string::npos ? std::string(".") : path.substr(0, sep);
}

bool isFile(const std::string& path) {
  const DWORD a = ::GetFileAttributesW(widen(path).c_str());
  // A path that doesn't exist and a folder both give false.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool isFolder(const std::string& path) {
  const DWORD a = ::GetFileAttributesW(widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string expanded(const std::string& text) {
  const std::wstring w = widen(text);
  std::wstring out(32768, L'\0');
  const DWORD n = ::ExpandEnvironmentStringsW(w.c_str(), out.data(), 32768);
  // The count includes the terminating null, hence the n - 1 below. On failure, or when the result
  // would not fit, the text is returned unexpanded.
  if (n == 0 || n > 32768) return text;
  out.resize(n - 1);
  return narrow(out);
}

std::string programFolder() {
  std::wstring buf(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0) return ".";
  return folderOf(narrow(std::wstring_view(buf.data(), n)));
}

std::string systemFolder() {
  wchar_t buf[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  // A count of MAX_PATH or more is the size needed, not a length written. That and a failure give
  // an empty string, which callers take as no system folder to look in.
  return n == 0 || n >= MAX_PATH ? std::string() : narrow(std::wstring_view(buf, n));
}

std::vector<std::string> pathFolders() {
  std::vector<std::string> out;
  std::wstring buf(32768, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(L"PATH", buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return out;
  const std::string path = narrow(std::wstring_view(buf.data(), n));
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string entry = path.substr(start, end - start);
    // Entries may be quoted, and the quotes are not part of the folder name: C:\a;;"C:\b c" gives
    // C:\a and C:\b c.
    entry.erase(std::remove(entry.begin(), entry.end(), '"'), entry.end());
    // An empty entry must be dropped: joined would turn it into a bare file name, which is looked
    // up in the working directory.
    if (!entry.empty()) out.push_back(entry);
    // When the last entry ends at path.size(), this moves start one past it and ends the loop.
    start = end + 1;
  }
  return out;
}

// The string values of a machine-wide key, as (value name, folder).
std::vector<std::pair<std::string, std::string>> registeredFolders(const std::string& key) {
  std::vector<std::pair<std::string, std::string>> out;
  HKEY h = nullptr;
  // The 64-bit view is asked for explicitly, so the bitness of this program doesn't change which
  // key is read. A key that cannot be opened gives an empty list, not an error.
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, widen(key).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &h) !=
      ERROR_SUCCESS) {
    return out;
  }
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    // Both lengths are in-out parameters that the call overwrites with what it stored, so they are
    // set afresh for each value.
    DWORD nameLen = 256;
    DWORD type = 0;
    BYTE data[4096];
    DWORD dataLen = sizeof data - sizeof(wchar_t);
    const LONG rc = ::RegEnumValueW(h, i, name, &nameLen, nullptr, &type, data, &dataLen);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) continue;
    // dataLen counts bytes. Registry strings may be stored with or without terminating nulls, so
    // those at the end are stripped before the text is used.
    std::wstring value(reinterpret_cast<const wchar_t*>(data), dataLen / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    if (value.empty()) continue;
    out.emplace_back(narrow(std::wstring_view(name, nameLen)), expanded(narrow(value)));
  }
  ::RegCloseKey(h);
  return out;
}

// The folders a pattern names: itself, or with a last component ending in * the existing
// folders it matches, the highest name first (Firebird_5_0 before Firebird_3_0).
std::vector<std::string> matchingFolders(const std::string& pattern) {
  const std::string p = expanded(pattern);
  if (p.empty() || p.back() != '*')
    return isFolder(p) ? std::vector<std::string>{p} : std::vector<std::string>{};
  std::vector<std::string> out;
  WIN32_FIND_DATAW fd;
  HANDLE f = ::FindFirstFileW(widen(p).c_str(), &fd);
  if (f == INVALID_HANDLE_VALUE) return out;
  do {
    // In a do-while, continue goes on to the loop condition, so the next entry is still fetched.
    if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
    const std::string name = narrow(fd.cFileName);
    if (name == "." || name == "..") continue;
    out.push_back(joined(folderOf(p), name));
  } while (::FindNextFileW(f, &fd));
  ::FindClose(f);
  // Sorting through reverse iterators gives descending order. Names are compared as text, not as
  // version numbers.
  std::sort(out.rbegin(), out.rend());
  return out;
}

std::string fileVersion(const std::string& path) {
  const std::wstring w = widen(path);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(w.c_str(), &ignored);
  if (size == 0) return "";
  std::vector<BYTE> block(size);
  if (!::GetFileVersionInfoW(w.c_str(), 0, size, block.data())) return "";
  // This will point into block, so it is valid only while block lives.
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  if (!::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &len) ||
      info == nullptr || len < sizeof(VS_FIXEDFILEINFO)) {
    return "";
  }
  return fmt::format("{}.{}.{}.{}", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                     HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS));
}

// The parts of a PE file that tell what it is and what it imports, read from the file itself:
// the loader's own error says "bad format" alike for a 32-bit DLL and for any other file.
struct PeFile {
  std::string bytes;
  uint32_t pe = 0;  // offset of the "PE\0\0" signature

  template <class T>
  bool read(size_t at, T& out) const {
    // Every header field goes through this bounds check, so a truncated file gives false and
    // leaves out unchanged. The memcpy is needed because file offsets may be unaligned for T.
    if (at + sizeof(T) > bytes.size()) return false;
    std::memcpy(&out, bytes.data() + at, sizeof(T));
    return true;
  }
  bool valid() const {
    uint32_t sig = 0;
    // The DOS header takes 0x40 bytes and starts with "MZ"; the second signature is "PE\0\0" read
    // as a little-endian number. The other methods assume this has returned true.
    return bytes.size() > 0x40 && bytes[0] == 'M' && bytes[1] == 'Z' && read(pe, sig) &&
           sig == 0x00004550;
  }
  uint16_t machine() const {
    uint16_t m = 0;
    (void)read(pe + 4, m);
    return m;
  }
  // File offset of a relative virtual address, through the section table.
  std::optional<size_t> offset(uint32_t rva) const {
    uint16_t sections = 0, optSize = 0;
    if (!read(pe + 6, sections) || !read(pe + 20, optSize)) return std::nullopt;
    // The signature and file header take 24 bytes, the optional header follows with its stated
    // size, and then come section entries of 40 bytes each.
    const size_t table = pe + 24 + optSize;
    for (uint16_t i = 0; i < sections; ++i) {
      uint32_t vsize = 0, va = 0, rawSize = 0, raw = 0;
      const size_t s = table + i * 40u;
      if (!read(s + 8, vsize) || !read(s + 12, va) || !read(s + 16, rawSize) ||
          !read(s + 20, raw)) {
        return std::nullopt;
      }
      // With a section at address 0x2000 whose data starts at file offset 0x600, the address
      // 0x2010 gives 0x610. The larger of the two sizes counts, since either the memory size or
      // the padded file size may be greater.
      if (rva >= va && rva < va + std::max(vsize, rawSize)) return raw + (rva - va);
    }
    return std::nullopt;
  }
  // The DLL names of the import table (a 64-bit file's).
  std::vector<std::string> imports() const {
    std::vector<std::string> out;
    uint32_t dirRva = 0;
    // The import directory is the second entry of the optional header's data directories,
    // at 112 + 8 bytes into a PE32+ optional header.
    if (!read(pe + 24 + 120, dirRva) || dirRva == 0) return out;
    auto at = offset(dirRva);
    if (!at) return out;
    // Import descriptors are 20 bytes with the name's address at 12, and one with a zero name
    // address ends the table. The cap of 256 names bounds the walk through a malformed file.
    for (size_t d = *at; out.size() < 256; d += 20) {
      uint32_t nameRva = 0;
      if (!read(d + 12, nameRva) || nameRva == 0) break;
      auto name = offset(nameRva);
      // A name outside the file, or one without a terminator, ends the walk; the names gathered so
      // far are kept.
      if (!name || *name >= bytes.size()) break;
      const size_t end = bytes.find('\0', *name);
      if (end == std::string::npos) break;
      out.push_back(bytes.substr(*name, end - *name));
    }
    return out;
  }
};

std::optional<PeFile> readPe(const std::string& path) {
  std::ifstream in(widen(path).c_str(), std::ios::binary);
  if (!in) return std::nullopt;
  PeFile f;
  f.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Offset 0x3c holds the position of the PE header. A shorter file leaves pe at 0, and valid()
  // refuses it by the same size limit.
  if (f.bytes.size() > 0x40) (void)f.read(0x3c, f.pe);
  return f;
}

// The first DLL the file imports that is neither loaded nor in its folder, the system folder
// or the PATH; empty when all are there (then one of theirs is missing).
std::string missingImport(const PeFile& pe, const std::string& folder) {
  const std::string sys = systemFolder();
  const std::vector<std::string> path = pathFolders();
  for (const std::string& dll : pe.imports()) {
    const std::string l = lower(dll);
    // API sets are resolved by the loader, never found as files.
    if (l.starts_with("api-ms-") || l.starts_with("ext-ms-")) continue;
    // A module already loaded under this name satisfies the import, wherever its file lies.
    if (::GetModuleHandleW(widen(dll).c_str()) != nullptr) continue;
    if (isFile(joined(folder, dll)) || (!sys.empty() && isFile(joined(sys, dll)))) continue;
    if (std::any_of(path.begin(), path.end(),
                    [&](const std::string& p) { return isFile(joined(p, dll)); })) {
      continue;
    }
    return dll;
  }
  return "";
}

// Loads one copy; on failure says why in `c`.
HMODULE tryLoad(LibraryCandidate& c, const std::string& entryPoint) {
  // Read before any check, so a refused copy is reported with its version too.
  c.version = fileVersion(c.path);
  auto pe = readPe(c.path);
  if (!pe || !pe->valid()) {
    c.problem = LibraryProblem::not_a_library;
    return nullptr;
  }
  if (pe->machine() != 0x8664) {
    c.problem = LibraryProblem::not_64_bit;
    // Another machine type is given as its code: 0xaa64 becomes "machine 0xaa64".
    c.detail = pe->machine() == 0x014c ? "32-bit" : fmt::format("machine {:#06x}", pe->machine());
    return nullptr;
  }
  // No "missing DLL" message box when the library or one it needs is absent; its own folder
  // is where the DLLs it needs are looked for first.
  const UINT oldMode = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE h = ::LoadLibraryExW(widen(c.path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  // Saved before the error mode is restored, since a later system call may overwrite the last
  // error.
  const DWORD err = ::GetLastError();
  ::SetErrorMode(oldMode);
  if (h == nullptr) {
    // The file itself was opened and parsed above, so a module not found here is one it depends
    // on.
    if (err == ERROR_MOD_NOT_FOUND || err == ERROR_DLL_NOT_FOUND) {
      c.problem = LibraryProblem::dependency_missing;
      c.detail = missingImport(*pe, folderOf(c.path));
    } else if (err == ERROR_BAD_EXE_FORMAT) {
      c.problem = LibraryProblem::not_a_library;
    } else {
      c.problem = LibraryProblem::other;
      c.detail = system_message(err, c.path);
    }
    return nullptr;
  }
  // Loading alone is not enough: a DLL with the right file name but without the function is
  // released, and the search moves on.
  if (::GetProcAddress(h, entryPoint.c_str()) == nullptr) {
    c.problem = LibraryProblem::no_entry_point;
    ::FreeLibrary(h);
    return nullptr;
  }
  return h;
}

}  // namespace

// Leaves the choice of folder to the system's search order, unlike find_library, which passes the
// loader one particular file at a time.
Result<void*> load_library(const std::string& name) {
  keepWorkingDirectoryOut();
  // No "missing DLL" message box when the library or one it needs is absent.
  UINT oldMode = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE h = ::LoadLibraryW(widen(name).c_str());
  DWORD err = ::GetLastError();
  ::SetErrorMode(oldMode);
  if (h == nullptr) {
    return Error(system_message(err, name),
                 err == ERROR_MOD_NOT_FOUND ? ErrorKind::not_found : ErrorKind::other);
  }
  return reinterpret_cast<void*>(h);
}

void* library_symbol(void* library, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

std::expected<LoadedLibrary, LibrarySearchFailure> find_library(const LibrarySearch& search) {
  keepWorkingDirectoryOut();
  LibrarySearchFailure failure;
  failure.program_folder = programFolder();

  // Every place in order, each file once.
  std::vector<std::pair<std::string, std::string>> files;  // (path, found_by)
  std::set<std::string> seen;
  auto add = [&](const std::string& folder, const std::string& how) {
    const std::string path = joined(folder, search.name);
    // Paths are compared in lower case because Windows file names ignore case. A folder reached
    // twice, say as the program's own and again on the PATH, is listed once under the first
    // description.
    if (!seen.insert(lower(path)).second || !isFile(path)) return;
    files.emplace_back(path, how);
  };

  add(failure.program_folder, "beside the program");
  failure.looked.push_back(fmt::format("beside the program ({})", failure.program_folder));
  const std::string sys = systemFolder();
  if (!sys.empty()) {
    add(sys, "in the system folder");
    failure.looked.push_back(fmt::format("in the system folder ({})", sys));
  }
  const auto path = pathFolders();
  for (const std::string& p : path) add(p, "on the PATH");
  failure.looked.push_back(
      fmt::format("on the PATH ({} folder{})", path.size(), path.size() == 1 ? "" : "s"));
  if (!search.registry_key.empty()) {
    std::vector<std::string> folders;
    for (const auto& [value, folder] : registeredFolders(search.registry_key)) {
      const std::string how =
          fmt::format("registered as {} in HKLM\\{}", value, search.registry_key);
      add(folder, how);
      // The registered folder may be an installation's root with its DLLs one level down, so both
      // levels are tried.
      add(joined(folder, "bin"), how);
      folders.push_back(folder);
    }
    failure.looked.push_back(
        fmt::format("in the folders registered in HKLM\\{} ({})", search.registry_key,
                    folders.empty() ? std::string("none registered")
                                    : fmt::format("{}", fmt::join(folders, ", "))));
  }
  for (const std::string& pattern : search.install_folders) {
    const auto folders = matchingFolders(pattern);
    for (const std::string& f : folders) add(f, "in a default install folder");
    failure.looked.push_back(fmt::format("in {} ({})", expanded(pattern),
                                         folders.empty()
                                             ? std::string("no such folder")
                                             : fmt::format("{}", fmt::join(folders, ", "))));
  }

  for (const auto& [file, how] : files) {
    LibraryCandidate c{file, how, "", LibraryProblem::other, ""};
    if (HMODULE h = tryLoad(c, search.entry_point)) {
      // The copies refused before this one go along, so a caller can tell why an earlier place was
      // passed over. The handle is never freed here, which keeps the library loaded.
      return LoadedLibrary{reinterpret_cast<void*>(h), c.path, c.found_by, c.version,
                           std::move(failure.refused)};
    }
    failure.refused.push_back(std::move(c));
  }
  // Reached with an empty refused list when no file was found at all; looked then still names the
  // places searched.
  return std::unexpected(std::move(failure));
}

}  // namespace brisvane::platform
