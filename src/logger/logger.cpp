/*
 * Appends sync results to a log file as JSON lines and keeps that file bounded by size. Log stamps
 * an entry, encodes it, rotates the file if it is full and then writes, holding the mutex
 * throughout so that no other Log or Close comes between these steps. New prepares the folder and
 * the open file that a Logger starts with.
 */
#include "logger/logger.hpp"

#include "core/json.hpp"
#include "core/time.hpp"

namespace brisvane::logger {

Result<std::string> EncodeEntry(const Entry& e) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.key("timestamp");
  w.String(e.Timestamp);
  w.key("tenant_id");
  w.String(e.TenantID);
  w.key("company");
  w.String(e.Company);
  w.key("direction");
  w.String(e.Direction);
  w.key("table");
  w.String(e.Table);
  w.key("status");
  w.String(e.Status);
  if (e.RowsTotal != 0) {
    w.key("rows_total");
    w.Integer(e.RowsTotal);
  }
  if (e.RowsOk != 0) {
    w.key("rows_ok");
    w.Integer(e.RowsOk);
  }
  if (e.RowsFailed != 0) {
    w.key("rows_failed");
    w.Integer(e.RowsFailed);
  }
  if (e.RowsRead != 0) {
    w.key("rows_read");
    w.Integer(e.RowsRead);
  }
  if (e.RowsUnchanged != 0) {
    w.key("rows_unchanged");
    w.Integer(e.RowsUnchanged);
  }
  if (!e.Errors.empty()) {
    w.key("errors");
    w.BeginArray();
    for (const auto& s : e.Errors) w.String(s);
    w.EndArray();
  }
  if (!e.RowErrors.empty()) {
    w.key("row_errors");
    w.BeginArray();
    // A row value without a JSON form ends the encoding here, and the partly built text is
    // dropped.
    for (const Row& r : e.RowErrors) BV_TRY(w.value(Value(r)), "");
    w.EndArray();
  }
  if (!e.Message.empty()) {
    w.key("message");
    w.String(e.Message);
  }
  w.EndObject();
  return out;
}

Status Logger::Log(Entry e) {
  MutexLock lock(mu_);
  if (e.Timestamp.empty()) e.Timestamp = FormatUtcSeconds(Now());
  // Encoding comes before rotation, so an entry that cannot be encoded leaves the files untouched.
  BV_TRY_ASSIGN(std::string line, EncodeEntry(e), "failed to marshal log entry");
  BV_TRY(rotateIfNeeded(), "");
  line.push_back('\n');
  BV_TRY(file_.write(line), "failed to write log entry");
  return ok();
}

Status Logger::rotateIfNeeded() {
  BV_TRY_ASSIGN(uint64_t size, file_.size(), "");
  // The size is tested without the coming line: at 10,485,759 bytes the default limit still admits
  // a whole line, and the next call rotates.
  if (static_cast<int64_t>(size) < maxSize_) return ok();
  if (file_.is_open()) (void)file_.close();
  // For example, sync.log becomes sync.log.1. The older copy is removed first to free the name; on
  // the first rotation there is none, so that result is ignored.
  const std::string old = path_ + ".1";
  (void)platform::remove_file(old);
  (void)platform::rename_file(path_, old);
  // On failure the closed file stays current, so later writes fail too.
  BV_TRY_ASSIGN(file_, platform::AppendFile::open(path_, 0644), "failed to rotate log file");
  return ok();
}

Status Logger::Close() {
  MutexLock lock(mu_);
  if (!file_.is_open()) return ok();
  return file_.close();
}

Result<std::unique_ptr<Logger>> New(const state::StateDir& dir, std::string_view fileName) {
  BV_TRY(dir.Create(), "failed to create log dir");
  const std::string path = dir.File(fileName);
  BV_TRY_ASSIGN(platform::AppendFile f, platform::AppendFile::open(path, 0644),
                "failed to open log file");
  return std::make_unique<Logger>(std::move(f), path);
}

Result<std::unique_ptr<Logger>> NewDefault(const state::StateDir& dir) {
  return New(dir, "sync.log");
}

}  // namespace brisvane::logger
