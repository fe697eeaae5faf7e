#include "logger/logger.hpp"

#include "core/json.hpp"
#include "core/time.hpp"

namespace brisvane::logger {

Result<std::string> EncodeEntry(const Entry& e) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("timestamp");
  w.string(e.Timestamp);
  w.key("tenant_id");
  w.string(e.TenantID);
  w.key("company");
  w.string(e.Company);
  w.key("direction");
  w.string(e.Direction);
  w.key("table");
  w.string(e.Table);
  w.key("status");
  w.string(e.Status);
  if (e.RowsTotal != 0) {
    w.key("rows_total");
    w.integer(e.RowsTotal);
  }
  if (e.RowsOk != 0) {
    w.key("rows_ok");
    w.integer(e.RowsOk);
  }
  if (e.RowsFailed != 0) {
    w.key("rows_failed");
    w.integer(e.RowsFailed);
  }
  if (!e.Errors.empty()) {
    w.key("errors");
    w.begin_array();
    for (const auto& s : e.Errors) w.string(s);
    w.end_array();
  }
  if (!e.RowErrors.empty()) {
    w.key("row_errors");
    w.begin_array();
    for (const Row& r : e.RowErrors) BV_TRY(w.value(Value(r)), "");
    w.end_array();
  }
  if (!e.Message.empty()) {
    w.key("message");
    w.string(e.Message);
  }
  w.end_object();
  return out;
}

Status Logger::Log(Entry e) {
  std::lock_guard lock(mu);
  if (e.Timestamp.empty()) e.Timestamp = format_utc_seconds(now());
  BV_TRY_ASSIGN(std::string line, EncodeEntry(e), "failed to marshal log entry");
  BV_TRY(rotateIfNeeded(), "");
  line.push_back('\n');
  BV_TRY(file.write(line), "failed to write log entry");
  return ok();
}

Status Logger::rotateIfNeeded() {
  BV_TRY_ASSIGN(uint64_t size, file.size(), "");
  if (static_cast<int64_t>(size) < maxSize) return ok();
  if (file.is_open()) (void)file.close();
  const std::string old = path + ".1";
  (void)platform::remove_file(old);
  (void)platform::rename_file(path, old);
  // On failure the closed file stays current, so later writes fail too.
  BV_TRY_ASSIGN(file, platform::AppendFile::open(path, 0644), "failed to rotate log file");
  return ok();
}

Status Logger::Close() {
  std::lock_guard lock(mu);
  if (!file.is_open()) return ok();
  return file.close();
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
