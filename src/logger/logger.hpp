#pragma once
// The sync log: one compact JSON object per line in <state folder>/<name>, kept apart from the
// console messages. The file is rotated by size before a write: once it holds at least
// 10,485,760 bytes it becomes "<name>.1" (replacing an older one) and a new file is
// started, so at most two generations exist. Callers ignore the result of Log: writing the
// log never affects a sync.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/thread_annotations.hpp"
#include "core/value.hpp"
#include "platform/platform.hpp"
#include "state/state_dir.hpp"

namespace brisvane::logger {

using SyncDirection = std::string;  // "inbound"
using SyncStatus = std::string;     // "success", "partial", "failed"

// One line of the log. Keys are written in field order; the counts, Errors, RowErrors and
// Message are left out when zero or empty.
struct Entry {
  std::string Timestamp;  // filled with the current UTC time (2025-03-01T08:30:05Z) when empty
  std::string TenantID;
  std::string Company;
  SyncDirection Direction;
  std::string Table;
  SyncStatus Status;
  int64_t RowsTotal = 0;
  int64_t RowsOk = 0;
  int64_t RowsFailed = 0;
  // Only in changed-rows mode: rows read from the table, and of those, rows not pushed
  // because the backend already holds them as they are.
  int64_t RowsRead = 0;
  int64_t RowsUnchanged = 0;
  std::vector<std::string> Errors;
  std::vector<Row> RowErrors;
  std::string Message;
};

// The compact JSON line of an entry, without the line feed. Fails only on a value that has
// no JSON form (NaN, infinity) inside RowErrors.
Result<std::string> EncodeEntry(const Entry& e);

constexpr int64_t kMaxSize = 10485760;

class Logger {
 public:
  Logger(platform::AppendFile file, std::string path, int64_t maxSize = kMaxSize)
      : file_(std::move(file)), path_(std::move(path)), maxSize_(maxSize) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Appends the entry as one line, rotating first when needed. Safe from several threads:
  // the size check, the rotation and the write happen under one lock.
  Status Log(Entry e);
  // Closes the file; a second Close does nothing.
  Status Close();

  const std::string& Path() const { return path_; }

 private:
  Status rotateIfNeeded() BV_REQUIRES(mu_);

  Mutex mu_;  // guards file during Log (rotation included) and Close
  platform::AppendFile file_ BV_GUARDED_BY(mu_);
  std::string path_;
  int64_t maxSize_;
};

// Opens <state folder>/<fileName> for appending (0644), creating the folder (0755).
// Errors: "failed to create log dir: %w", "failed to open log file: %w".
Result<std::unique_ptr<Logger>> New(const state::StateDir& dir, std::string_view fileName);
// New(dir, "sync.log").
Result<std::unique_ptr<Logger>> NewDefault(const state::StateDir& dir);

}  // namespace brisvane::logger
