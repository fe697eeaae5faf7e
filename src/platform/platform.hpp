#pragma once
// Everything the operating system does for us. POSIX and Windows implementations live side
// by side; no other module includes an OS header.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace brisvane::platform {

// The user's home folder (HOME on POSIX; USERPROFILE on Windows).
Result<std::string> home_dir();
// An environment variable; nullopt when unset.
std::optional<std::string> get_env(std::string_view name);
// Folder joined with a name using the platform's separator.
std::string join_path(std::string_view dir, std::string_view name);

// Creates the folder and its missing parents; created folders get `mode`.
Status make_dirs(const std::string& path, unsigned mode);
struct DirEntry {
  std::string name;
  bool is_dir = false;
};
// Entries of a folder in byte order of their names. A missing folder fails with kind not_found.
Result<std::vector<DirEntry>> list_dir(const std::string& path);

// What a file-status query says; nullopt when the query fails.
struct FileInfo {
  bool is_dir = false;
  uint64_t size = 0;
};
std::optional<FileInfo> stat_path(const std::string& path);

// Asks for huge pages for the aligned part of a large buffer not yet touched, where the system
// offers them (a hint: nothing happens elsewhere).
void advise_huge_pages(void* p, size_t n);
// Whole-file read; a missing file fails with kind not_found.
Result<std::string> read_file(const std::string& path);
// read_file for one of the agent's own files: anything but a regular file in its place (a
// symbolic link, a FIFO, a device, a folder) is refused with an error naming the path,
// never followed or waited on.
Result<std::string> read_state_file(const std::string& path);
// The first `max` bytes of one of the agent's own files (all of a shorter one), refused as
// read_state_file refuses.
Result<std::string> read_state_file_head(const std::string& path, size_t max);
// Writes to a temporary file in the same folder and renames it over `path`, so readers see
// the old or the new content, never a part. The file gets `mode`. After a successful write,
// temporary files of the same file left by writers that died mid-write are removed.
Status write_file_atomic(const std::string& path, std::string_view data, unsigned mode);
// Plain create-or-truncate write (no atomicity), for files that may be cut.
Status write_file(const std::string& path, std::string_view data, unsigned mode);
Status remove_file(const std::string& path);
Status rename_file(const std::string& from, const std::string& to);

// A file opened for appending (the sync log). Movable, closes on destruction. As with
// read_state_file, only a regular file is opened: a link or a FIFO in its place is refused.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(AppendFile&& o) noexcept;
  AppendFile& operator=(AppendFile&& o) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  static Result<AppendFile> open(const std::string& path, unsigned mode);
  bool is_open() const { return fd_ >= 0; }
  // One write call for the whole buffer where the OS allows it.
  Status write(std::string_view data);
  Result<uint64_t> size() const;
  Status close();

 private:
  int fd_ = -1;
};

// What an interrupt or terminate request does once the handlers are installed. Windows
// counts Ctrl+C and Ctrl+Break as interrupts, closing the console, log-off and shut-down as
// terminates.
enum class StopAction {
  // Into a queue of one slot; a request that arrives while one is pending is dropped.
  queue,
  // The first into the queue, with `notice` (static text) written to standard output; another one
  // while
  // it is still pending ends the process as `exit` does.
  queue_then_exit,
  // Ends the process at once, status 128 + the signal number (130 interrupt, 143 terminate,
  // 129 hang-up). Libraries' own handlers never see the signal.
  exit,
};
// Installs the handlers (once; signals before that keep the default behaviour) and sets
// the action, which a later call may change. Install before loading libraries that start
// threads, so those threads inherit the blocked signals.
void install_stop_handlers(StopAction action = StopAction::queue, const char* notice = nullptr);
// Puts our handlers back in front after a library that installs its own has loaded (the
// database client does, when it connects), so a signal it lets through still does what the
// action says.
void reclaim_stop_signals();
// Takes a pending request without waiting.
bool take_stop_request();
// Waits up to `d` for a request; true when one arrived (and was taken).
bool wait_stop_request(std::chrono::milliseconds d);
// A stop request from inside the process (a service's stop control), queued exactly as an
// interrupt is. False when one was already pending and this one was dropped.
bool request_stop();

// Process id, for lock files and temporary names.
int64_t process_id();
// This machine's name; empty when it cannot be had.
std::string host_name();

// An exclusive lock on a file, held until destroyed. The operating system releases it when
// the process ends, so the lock of a process that died is simply taken over.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return handle_ >= 0; }

 private:
  friend Result<FileLock> try_lock_file(const std::string& path, std::string_view owner);
  friend std::string lock_owner(const std::string& path);
  intptr_t handle_ = -1;
};
// Takes the lock without waiting and writes `owner` into the file. A lock held by another
// process gives a FileLock that is not held; other failures are errors, a path that is not a
// regular file (a link, a FIFO) among them.
Result<FileLock> try_lock_file(const std::string& path, std::string_view owner);
// What the holder wrote into the lock file (empty when unreadable).
std::string lock_owner(const std::string& path);
// Whether a process with this id exists now; looking must not take a lock a sync may want.
bool process_running(int64_t pid);

}  // namespace brisvane::platform
