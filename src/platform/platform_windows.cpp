// Windows implementation of the platform layer. Paths and environment values are UTF-8 in
// our code and UTF-16 at every system call.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "platform/windows_text.hpp"

namespace brisvane::platform {

namespace {

bool is_sep(char c) {
  return c == '\\' || c == '/';
}

Error win_error(std::string_view op, const std::string& path, DWORD err) {
  ErrorKind kind = (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
                       ? ErrorKind::not_found
                       : ErrorKind::other;
  return Error(fmt::format("{} {}: {}", op, path, system_message(err)), kind);
}

// Owner-only access for folders and files whose POSIX mode gives the group and others
// nothing (the tokens folder and its files): a protected DACL that grants the current user
// full control and inherits to what is created inside. Best effort: without it (no token,
// a file system without ACLs) the object gets the usual inherited permissions.
class OwnerOnly {
 public:
  OwnerOnly(unsigned mode, bool folder) {
    if ((mode & 077) != 0) return;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD len = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &len);
    std::string buf(len, '\0');
    LPWSTR sid = nullptr;
    if (len > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), len, &len) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
      std::wstring sddl = std::wstring(folder ? L"D:P(A;OICI;FA;;;" : L"D:P(A;;FA;;;") + sid + L")";
      ::LocalFree(sid);
      if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                 &sd_, nullptr)) {
        sa_.nLength = sizeof sa_;
        sa_.lpSecurityDescriptor = sd_;
        sa_.bInheritHandle = FALSE;
      }
    }
    ::CloseHandle(token);
  }
  ~OwnerOnly() {
    if (sd_) ::LocalFree(sd_);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  SECURITY_ATTRIBUTES* get() { return sd_ ? &sa_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

Status write_all(HANDLE h, std::string_view data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, p, chunk, &n, nullptr)) return win_error("write", path, ::GetLastError());
    p += n;
    left -= n;
  }
  return ok();
}

HANDLE create_for_write(const std::string& path, DWORD disposition, unsigned mode) {
  OwnerOnly sa(mode, false);
  return ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, sa.get(), disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// What a virus scanner or an indexer does to a file that was just written: it opens it for
// a moment, and a rename or delete in that moment fails with one of these.
bool is_transient(DWORD err) {
  return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION ||
         err == ERROR_LOCK_VIOLATION;
}

// MoveFileExW, retried for about two seconds while the failure looks transient.
DWORD move_replacing(const std::wstring& from, const std::wstring& to) {
  DWORD err = ERROR_SUCCESS;
  DWORD delay = 10;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return ERROR_SUCCESS;
    }
    err = ::GetLastError();
    if (!is_transient(err)) break;
    ::Sleep(delay);
    delay = std::min<DWORD>(delay * 2, 400);
  }
  return err;
}

// Console output is UTF-8 and may hold escape sequences (colours): the console is told so
// for the life of the process and given back its code page and modes at exit, so the
// window it runs in behaves afterwards as before.
class ConsoleSetup {
 public:
  ConsoleSetup() {
    UINT cp = ::GetConsoleOutputCP();
    if (cp != 0 && cp != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) oldCp_ = cp;
    for (int i = 0; i < 2; ++i) {
      handles_[i] = ::GetStdHandle(i == 0 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
      DWORD mode = 0;
      if (handles_[i] == nullptr || handles_[i] == INVALID_HANDLE_VALUE ||
          !::GetConsoleMode(handles_[i], &mode)) {
        continue;
      }
      // Older consoles refuse the flag; their output stays plain.
      if (!(mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) &&
          ::SetConsoleMode(handles_[i], mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        oldModes_[i] = mode;
        changed_[i] = true;
      }
      // The C runtime writes an unbuffered stream to the console byte by byte, and in text
      // mode converts each byte on its own: either way a UTF-8 character falls apart. Whole
      // buffers in binary mode reach the console intact (the process log flushes each line).
      std::FILE* f = i == 0 ? stdout : stderr;
      ::_setmode(::_fileno(f), _O_BINARY);
      std::setvbuf(f, nullptr, _IOFBF, 16384);
    }
  }
  ~ConsoleSetup() {
    for (int i = 1; i >= 0; --i) {
      if (changed_[i]) ::SetConsoleMode(handles_[i], oldModes_[i]);
    }
    if (oldCp_ != 0) ::SetConsoleOutputCP(oldCp_);
  }
  ConsoleSetup(const ConsoleSetup&) = delete;
  ConsoleSetup& operator=(const ConsoleSetup&) = delete;

 private:
  UINT oldCp_ = 0;
  HANDLE handles_[2] = {nullptr, nullptr};
  DWORD oldModes_[2] = {0, 0};
  bool changed_[2] = {false, false};
};

const ConsoleSetup gConsoleSetup;

}  // namespace

Result<std::string> home_dir() {
  if (auto p = get_env("USERPROFILE"); p && !p->empty()) return *p;
  // Not set for some service accounts and stripped environments: ask the shell.
  PWSTR path = nullptr;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path)) && path) {
    std::string out = narrow(path);
    ::CoTaskMemFree(path);
    if (!out.empty()) return out;
  } else if (path) {
    ::CoTaskMemFree(path);
  }
  return Error("%USERPROFILE% is not defined and the user profile folder is unknown");
}

std::optional<std::string> get_env(std::string_view name) {
  std::wstring wname = widen(name);
  std::wstring buf(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(n);  // n counts the terminating null here
  }
}

std::string join_path(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (!is_sep(out.back()) && out.back() != ':') out.push_back('\\');
  out.append(name);
  return out;
}

Status make_dirs(const std::string& path, unsigned mode) {
  if (path.empty()) return ok();
  std::wstring wpath = widen(path);
  DWORD attrs = ::GetFileAttributesW(wpath.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return ok();
    return Error(fmt::format("mkdir {}: not a directory", path));
  }
  size_t end = path.size();
  while (end > 0 && is_sep(path[end - 1])) --end;
  size_t sep = path.find_last_of("\\/", end == 0 ? 0 : end - 1);
  if (sep != std::string::npos && sep > 0) {
    std::string parent = path.substr(0, sep);
    // A drive ("C:") or the root of a share exists or it doesn't; it is never created.
    bool isDrive = parent.size() == 2 && parent[1] == ':';
    if (!isDrive) BV_TRY(make_dirs(parent, mode), "");
  }
  OwnerOnly sa(mode, true);
  if (!::CreateDirectoryW(wpath.c_str(), sa.get())) {
    DWORD err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return win_error("mkdir", path, err);
  }
  return ok();
}

Result<std::vector<DirEntry>> list_dir(const std::string& path) {
  WIN32_FIND_DATAW fd;
  std::wstring pattern = widen(join_path(path, "*"));
  HANDLE h =
      ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return std::vector<DirEntry>{};  // empty folder
    return win_error("open", path, err);
  }
  std::vector<DirEntry> out;
  do {
    std::string name = narrow(fd.cFileName);
    if (name == "." || name == "..") continue;
    out.push_back(DirEntry{std::move(name), (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (::FindNextFileW(h, &fd));
  DWORD err = ::GetLastError();
  ::FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return win_error("read", path, err);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

std::optional<FileInfo> stat_path(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!::GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &d)) return std::nullopt;
  uint64_t size = (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  return FileInfo{(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, size};
}

void advise_huge_pages(void*, size_t) {}

namespace {

// The agent's own files are opened as they are (FILE_FLAG_OPEN_REPARSE_POINT), not through
// a link; a link, a folder, a pipe or a device in their place is refused, named. Closes the
// handle when refusing.
Status check_state_handle(HANDLE h, const std::string& path) {
  const char* what = nullptr;
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    what = "a pipe or a device";
  } else if (::GetFileInformationByHandle(h, &info)) {
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      what = "a link, which is not followed";
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      what = "a folder";
    }
  }
  if (what == nullptr) return ok();
  ::CloseHandle(h);
  return Error(fmt::format("open {}: {}, not a regular file", path, what));
}

constexpr DWORD kStateFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;

// Reads the rest of an open file and closes it.
Result<std::string> read_handle(HANDLE h, const std::string& path) {
  std::string out;
  LARGE_INTEGER size;
  if (::GetFileSizeEx(h, &size) && size.QuadPart > 0) {
    out.reserve(static_cast<size_t>(size.QuadPart));
  }
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD err = ::GetLastError();
      ::CloseHandle(h);
      return win_error("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  ::CloseHandle(h);
  return out;
}

}  // namespace

Result<std::string> read_file(const std::string& path) {
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win_error("open", path, ::GetLastError());
  return read_handle(h, path);
}

Result<std::string> read_state_file(const std::string& path) {
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, kStateFlags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win_error("open", path, ::GetLastError());
  BV_TRY(check_state_handle(h, path), "");
  return read_handle(h, path);
}

Result<std::string> read_state_file_head(const std::string& path, size_t max) {
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, kStateFlags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win_error("open", path, ::GetLastError());
  BV_TRY(check_state_handle(h, path), "");
  std::string out(max, '\0');
  size_t got = 0;
  while (got < max) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(max - got, 1 << 20));
    DWORD n = 0;
    if (!::ReadFile(h, out.data() + got, want, &n, nullptr)) {
      DWORD err = ::GetLastError();
      ::CloseHandle(h);
      return win_error("read", path, err);
    }
    if (n == 0) break;
    got += n;
  }
  ::CloseHandle(h);
  out.resize(got);
  return out;
}

Status write_file(const std::string& path, std::string_view data, unsigned mode) {
  HANDLE h = create_for_write(path, CREATE_ALWAYS, mode);
  if (h == INVALID_HANDLE_VALUE) return win_error("open", path, ::GetLastError());
  Status st = write_all(h, data, path);
  if (!::CloseHandle(h) && st) st = win_error("close", path, ::GetLastError());
  return st;
}

namespace {

// A writer killed between creating its temporary file and the rename leaves the temporary
// behind, as large as the state it was writing. Those of processes that are gone are removed;
// a live process's may be a write in progress.
bool process_gone(DWORD pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  const bool gone = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return gone;
}

void remove_stale_temporaries(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp-";
  WIN32_FIND_DATAW fd;
  HANDLE f = ::FindFirstFileW(widen(dir + "\\" + prefix + "*").c_str(), &fd);
  if (f == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = narrow(fd.cFileName);
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    unsigned long long pid = 0;
    size_t i = 0;
    for (; i < rest.size() && i < 10 && rest[i] >= '0' && rest[i] <= '9'; ++i)
      pid = pid * 10 + static_cast<unsigned>(rest[i] - '0');
    if (i == 0 || i >= rest.size() || rest[i] != '-' || pid == 0 || pid > 0xFFFFFFFFull) continue;
    if (pid == ::GetCurrentProcessId() || !process_gone(static_cast<DWORD>(pid))) continue;
    ::DeleteFileW(widen(dir + "\\" + name).c_str());
  } while (::FindNextFileW(f, &fd));
  ::FindClose(f);
}

}  // namespace

Status write_file_atomic(const std::string& path, std::string_view data, unsigned mode) {
  static std::atomic<uint64_t> counter{0};
  std::string tmp = fmt::format("{}.tmp-{}-{}", path, ::GetCurrentProcessId(), counter++);
  HANDLE h = create_for_write(tmp, CREATE_NEW, mode);
  if (h == INVALID_HANDLE_VALUE) return win_error("open", tmp, ::GetLastError());
  Status st = write_all(h, data, tmp);
  // On disk before it takes the real name, so a crash never leaves an empty file there.
  if (st && !::FlushFileBuffers(h)) st = win_error("sync", tmp, ::GetLastError());
  if (!::CloseHandle(h) && st) st = win_error("close", tmp, ::GetLastError());
  std::wstring wtmp = widen(tmp);
  if (st) {
    if (DWORD err = move_replacing(wtmp, widen(path)); err != ERROR_SUCCESS) {
      st = win_error("rename", path, err);
    }
  }
  if (!st) {
    ::DeleteFileW(wtmp.c_str());
    return st;
  }
  remove_stale_temporaries(path);
  return st;
}

Status remove_file(const std::string& path) {
  if (!::DeleteFileW(widen(path).c_str())) return win_error("remove", path, ::GetLastError());
  return ok();
}

Status rename_file(const std::string& from, const std::string& to) {
  if (DWORD err = move_replacing(widen(from), widen(to)); err != ERROR_SUCCESS) {
    return win_error("rename", from, err);
  }
  return ok();
}

// The append file keeps a C runtime descriptor over a handle opened with FILE_APPEND_DATA
// (every write lands at the end) and shared for deletion, so the log can be rotated by a
// rename while it is open.
AppendFile::~AppendFile() {
  if (fd_ >= 0) ::_close(fd_);
}

AppendFile::AppendFile(AppendFile&& o) noexcept : fd_(o.fd_) {
  o.fd_ = -1;
}

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Result<AppendFile> AppendFile::open(const std::string& path, unsigned mode) {
  OwnerOnly sa(mode, false);
  HANDLE h = ::CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, sa.get(),
                           OPEN_ALWAYS, kStateFlags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win_error("open", path, ::GetLastError());
  BV_TRY(check_state_handle(h, path), "");
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return Error(fmt::format("open {}: no free file descriptor", path));
  }
  AppendFile f;
  f.fd_ = fd;
  return f;
}

Status AppendFile::write(std::string_view data) {
  if (fd_ < 0) return Error("write: file already closed");
  return write_all(reinterpret_cast<HANDLE>(::_get_osfhandle(fd_)), data, "log file");
}

Result<uint64_t> AppendFile::size() const {
  if (fd_ < 0) return Error("stat: file already closed");
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(reinterpret_cast<HANDLE>(::_get_osfhandle(fd_)), &size)) {
    return win_error("stat", "log file", ::GetLastError());
  }
  return static_cast<uint64_t>(size.QuadPart);
}

Status AppendFile::close() {
  if (fd_ < 0) return Error("close: file already closed");
  int rc = ::_close(fd_);
  fd_ = -1;
  if (rc != 0) return Error("close log file: the handle could not be closed");
  return ok();
}

int64_t process_id() {
  return static_cast<int64_t>(::GetCurrentProcessId());
}

std::string host_name() {
  char buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = sizeof buf;
  if (!::GetComputerNameA(buf, &n)) return {};
  return std::string(buf, n);
}

// Windows byte-range locks are mandatory: a lock over the content would keep other
// processes from reading who holds it. The lock covers one byte far past any content.
namespace {
constexpr DWORD kLockOffsetHigh = 0x40000000;

void close_lock(intptr_t h) {
  HANDLE fh = reinterpret_cast<HANDLE>(h);
  OVERLAPPED ov{};
  ov.OffsetHigh = kLockOffsetHigh;
  ::UnlockFileEx(fh, 0, 1, 0, &ov);
  ::CloseHandle(fh);
}
}  // namespace

FileLock::~FileLock() {
  if (handle_ >= 0) close_lock(handle_);
}

FileLock::FileLock(FileLock&& o) noexcept : handle_(o.handle_) {
  o.handle_ = -1;
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (handle_ >= 0) close_lock(handle_);
    handle_ = o.handle_;
    o.handle_ = -1;
  }
  return *this;
}

Result<FileLock> try_lock_file(const std::string& path, std::string_view owner) {
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, kStateFlags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win_error("open", path, ::GetLastError());
  BV_TRY(check_state_handle(h, path), "");
  FileLock lock;
  OVERLAPPED ov{};
  ov.OffsetHigh = kLockOffsetHigh;
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return lock;
    return win_error("lock", path, err);
  }
  lock.handle_ = reinterpret_cast<intptr_t>(h);
  if (::SetEndOfFile(h)) {
    DWORD n = 0;
    ::WriteFile(h, owner.data(), static_cast<DWORD>(owner.size()), &n, nullptr);
  }
  return lock;
}

std::string lock_owner(const std::string& path) {
  auto text = read_state_file(path);
  return text ? *text : std::string();
}

bool process_running(int64_t pid) {
  if (pid <= 0) return false;
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
}

}  // namespace brisvane::platform
