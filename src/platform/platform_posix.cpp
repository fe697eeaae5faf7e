// POSIX implementation of the platform layer.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace brisvane::platform {

namespace {

Error errno_error(std::string_view op, const std::string& path, int err) {
  ErrorKind kind = err == ENOENT ? ErrorKind::not_found : ErrorKind::other;
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)), kind);
}

Status write_all(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error("write", path, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return ok();
}

const char* file_kind(mode_t m) {
  if (S_ISLNK(m)) return "a symbolic link, which is not followed";
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISSOCK(m)) return "a socket";
  if (S_ISCHR(m) || S_ISBLK(m)) return "a device";
  if (S_ISDIR(m)) return "a folder";
  return "not a regular file";
}

Error not_regular(const std::string& path, mode_t m) {
  return Error(fmt::format("open {}: {}, not a regular file", path, file_kind(m)));
}

// The agent's own files are opened without following a link (which would make it read or
// write wherever the link points) and without waiting (a FIFO would hang it while it holds
// the sync lock); whatever is not a regular file is refused, named.
Result<int> open_state(const std::string& path, int flags, unsigned mode) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  struct stat st;
  if (fd < 0) {
    const int err = errno;
    // A link gives ELOOP, a FIFO without a reader ENXIO: say what is there instead.
    if (err != ENOENT && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return not_regular(path, st.st_mode);
    }
    return errno_error("open", path, err);
  }
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return errno_error("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return not_regular(path, st.st_mode);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Result<std::string> home_dir() {
  const char* h = std::getenv("HOME");
  if (h == nullptr || *h == '\0') return Error("$HOME is not defined");
  return std::string(h);
}

std::optional<std::string> get_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string join_path(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

Status make_dirs(const std::string& path, unsigned mode) {
  if (path.empty()) return ok();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return Error(fmt::format("mkdir {}: not a directory", path));
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    BV_TRY(make_dirs(path.substr(0, slash), mode), "");
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return errno_error("mkdir", path, errno);
  }
  ::chmod(path.c_str(), mode);
  return ok();
}

Result<std::vector<DirEntry>> list_dir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return errno_error("open", path, errno);
  std::vector<DirEntry> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry de{name, false};
    struct stat st;
    if (::stat(join_path(path, name).c_str(), &st) == 0) de.is_dir = S_ISDIR(st.st_mode);
    out.push_back(std::move(de));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

std::optional<FileInfo> stat_path(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileInfo{S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_size)};
}

// Fresh memory is paid for page by page on first touch, which on some virtual machines
// costs more than reading the file itself; huge pages make that a handful of faults.
void advise_huge_pages(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (n < 2 * kHuge) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

namespace {

// Fills p[from, n) from the file until it ends; gives the bytes held, and errno in `err`.
size_t read_into(int fd, char* p, size_t from, size_t n, int& err) {
  size_t got = from;
  while (got < n) {
    ssize_t k = ::read(fd, p + got, n - got);
    if (k < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (k == 0) break;
    got += static_cast<size_t>(k);
  }
  return got;
}

// Reads the rest of an open file and closes it.
Result<std::string> read_fd(int fd, const std::string& path) {
  // Read straight into the result, neither zero-filled first nor copied a second time. One
  // byte more than the size lets the read that sees the end fit without growing.
  std::string out;
  struct stat st;
  size_t want =
      ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536;
  int err = 0;
  for (;;) {
    const size_t have = out.size();
    out.resize_and_overwrite(want, [&](char* p, size_t n) {
      if (have == 0) advise_huge_pages(p, n);
      return read_into(fd, p, have, n, err);
    });
    if (err != 0 || out.size() < want) break;
    want *= 2;  // grew since fstat
  }
  ::close(fd);
  if (err != 0) return errno_error("read", path, err);
  return out;
}

}  // namespace

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_error("open", path, errno);
  return read_fd(fd, path);
}

Result<std::string> read_state_file(const std::string& path) {
  BV_TRY_ASSIGN(int fd, open_state(path, O_RDONLY, 0), "");
  return read_fd(fd, path);
}

Result<std::string> read_state_file_head(const std::string& path, size_t max) {
  BV_TRY_ASSIGN(int fd, open_state(path, O_RDONLY, 0), "");
  std::string out;
  int err = 0;
  out.resize_and_overwrite(max, [&](char* p, size_t n) { return read_into(fd, p, 0, n, err); });
  ::close(fd);
  if (err != 0) return errno_error("read", path, err);
  return out;
}

Status write_file(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errno_error("open", path, errno);
  Status st = write_all(fd, data, path);
  if (::close(fd) != 0 && st) st = errno_error("close", path, errno);
  return st;
}

namespace {

// A writer killed between creating its temporary file and the rename leaves the temporary
// behind, as large as the state it was writing. Those of processes that are gone are removed;
// a live process's may be a write in progress.
void remove_stale_temporaries(const std::string& dir, const std::string& base) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const std::string prefix = base + ".tmp-";
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    long long pid = 0;
    size_t i = 0;
    for (; i < rest.size() && i < 10 && rest[i] >= '0' && rest[i] <= '9'; ++i)
      pid = pid * 10 + (rest[i] - '0');
    if (i == 0 || i >= rest.size() || rest[i] != '-' || pid <= 0 || pid > INT32_MAX) continue;
    if (pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

Status write_file_atomic(const std::string& path, std::string_view data, unsigned mode) {
  static std::atomic<uint64_t> counter{0};
  std::string tmp = fmt::format("{}.tmp-{}-{}", path, ::getpid(), counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return errno_error("open", tmp, errno);
  ::fchmod(fd, mode);
  Status st = write_all(fd, data, tmp);
  // The data must be on disk before the rename makes it the file, or a crash could leave
  // an empty file under the real name.
  if (st && ::fsync(fd) != 0) st = errno_error("sync", tmp, errno);
  if (::close(fd) != 0 && st) st = errno_error("close", tmp, errno);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = errno_error("rename", path, errno);
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  auto slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  remove_stale_temporaries(dir, slash == std::string::npos ? path : path.substr(slash + 1));
  return ok();
}

Status remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return errno_error("remove", path, errno);
  return ok();
}

Status rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_error("rename", from, errno);
  return ok();
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

AppendFile::AppendFile(AppendFile&& o) noexcept : fd_(o.fd_) {
  o.fd_ = -1;
}

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Result<AppendFile> AppendFile::open(const std::string& path, unsigned mode) {
  BV_TRY_ASSIGN(int fd, open_state(path, O_WRONLY | O_CREAT | O_APPEND, mode), "");
  AppendFile f;
  f.fd_ = fd;
  return f;
}

Status AppendFile::write(std::string_view data) {
  if (fd_ < 0) return Error("write: file already closed");
  return write_all(fd_, data, "log file");
}

Result<uint64_t> AppendFile::size() const {
  struct stat st;
  if (fd_ < 0) return Error("stat: file already closed");
  if (::fstat(fd_, &st) != 0) return errno_error("stat", "log file", errno);
  return static_cast<uint64_t>(st.st_size);
}

Status AppendFile::close() {
  if (fd_ < 0) return Error("close: file already closed");
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return errno_error("close", "log file", errno);
  return ok();
}

namespace {
// The one-slot queue: a flag the handler sets and a pipe that wakes the waiter.
std::atomic<bool> gStopPending{false};
int gStopPipe[2] = {-1, -1};
std::atomic<StopAction> gStopAction{StopAction::queue};
std::atomic<const char*> gStopNotice{nullptr};

// A request from inside the process (the service's stop control): queued like a signal, a
// second one while it waits is dropped.
bool push_stop() {
  bool expected = false;
  if (!gStopPending.compare_exchange_strong(expected, true)) return false;
  if (gStopPipe[1] >= 0) {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(gStopPipe[1], &c, 1);
  }
  return true;
}

[[noreturn]] void exit_for_signal(int sig) {
  ::_exit(128 + sig);
}

void write_notice() {
  const char* p = gStopNotice.load();
  if (p == nullptr) return;
  size_t left = std::strlen(p);
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Runs on the taking thread (or, before that exists, in the signal handler), so it keeps to
// calls that are safe in a handler.
void on_stop_signal(int sig) {
  const StopAction action = gStopAction.load();
  if (action == StopAction::exit) exit_for_signal(sig);
  bool expected = false;
  if (gStopPending.compare_exchange_strong(expected, true)) {
    if (action == StopAction::queue_then_exit) write_notice();
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(gStopPipe[1], &c, 1);
  } else if (action == StopAction::queue_then_exit) {
    exit_for_signal(sig);
  }
}

void drain_pipe() {
  char buf[16];
  while (::read(gStopPipe[0], buf, sizeof buf) > 0) {
  }
}
}  // namespace

void reclaim_stop_signals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
}

void install_stop_handlers(StopAction action, const char* notice) {
  gStopNotice.store(notice);
  gStopAction.store(action);
  if (gStopPipe[0] < 0) {
    if (::pipe(gStopPipe) != 0) return;
    for (int fd : gStopPipe) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  reclaim_stop_signals();

  // The signals are taken by one thread of ours and blocked everywhere else: a library's
  // thread (the database client's) interrupted by one crashed the process now and then, and
  // a handler the library installs when it loads would swallow them. Threads started from
  // here on inherit the blocked mask.
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    std::thread([set] {
      for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) == 0) on_stop_signal(sig);
      }
    }).detach();
  });
}

bool request_stop() {
  return push_stop();
}

bool take_stop_request() {
  if (gStopPending.exchange(false)) {
    if (gStopPipe[0] >= 0) drain_pipe();
    return true;
  }
  return false;
}

bool wait_stop_request(std::chrono::milliseconds d) {
  if (take_stop_request()) return true;
  if (gStopPipe[0] < 0) {
    std::this_thread::sleep_for(d);
    return take_stop_request();
  }
  auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return take_stop_request();
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(gStopPipe[0], &fds);
    struct timeval tv;
    tv.tv_sec = left.count() / 1000;
    tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000 * 1000);
    ::select(gStopPipe[0] + 1, &fds, nullptr, nullptr, &tv);
    if (take_stop_request()) return true;
  }
}

int64_t process_id() {
  return ::getpid();
}

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

FileLock::~FileLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

FileLock::FileLock(FileLock&& o) noexcept : handle_(o.handle_) {
  o.handle_ = -1;
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = o.handle_;
    o.handle_ = -1;
  }
  return *this;
}

Result<FileLock> try_lock_file(const std::string& path, std::string_view owner) {
  BV_TRY_ASSIGN(int fd, open_state(path, O_RDWR | O_CREAT, 0644), "");
  FileLock lock;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return lock;
    return errno_error("lock", path, err);
  }
  lock.handle_ = fd;
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] ssize_t n = ::pwrite(fd, owner.data(), owner.size(), 0);
  }
  return lock;
}

std::string lock_owner(const std::string& path) {
  auto text = read_state_file(path);
  return text ? *text : std::string();
}

bool process_running(int64_t pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace brisvane::platform
