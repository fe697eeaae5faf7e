/*
 * Turns the outcome of one company's sync cycle into JSON and back, and keeps it in a file. Saving
 * encodes the whole status in memory and then hands it to an atomic write. Loading reads the file
 * and decodes it, keeping "no file" apart from "unreadable" and "damaged". The decoder first
 * locates the three part objects, then reads the counters out of the inbound and outbound ones.
 */
#include "state/company_status.hpp"

#include <fmt/format.h>

#include "core/json.hpp"
#include "platform/platform.hpp"

namespace brisvane::state {

namespace {

void textOrNull(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.String(*v);
  } else {
    w.Null();
  }
}

void integer(json::Writer& w, std::string_view key, int64_t v) {
  w.key(key);
  w.Integer(v);
}

// The returned pointer refers into `top`, which must outlive it. A missing key and an explicit
// null give the same error.
Result<const Row*> object(const Row& top, std::string_view key) {
  auto it = top.find(key);
  if (it == top.end() || it->second.IsNull()) {
    return Error(fmt::format("field \"{}\" is missing", key), ErrorKind::parse);
  }
  if (it->second.kind() != Value::Kind::row) return json::WrongKind(key, it->second, "object");
  return &it->second.AsRow();
}

// An absent or null field succeeds and leaves `out` untouched, so the caller's initial nullopt
// stands for both.
Status optionalText(const json::RecordReader& r, std::string_view key,
                    std::optional<std::string>& out) {
  const Value* v = r.find(key);
  if (v == nullptr || v->IsNull()) return ok();
  std::string text;
  BV_TRY(r.Text(key, text), "");
  out = std::move(text);
  return ok();
}

// Reads the fields common to the three parts and hands the object back through `obj`, so the
// caller can read that part's own counters from it. `*obj` is usable only after success.
Status readPart(const Row& top, std::string_view key, StatusPart& p, const Row** obj) {
  BV_TRY_ASSIGN(*obj, object(top, key), "");
  json::RecordReader r(**obj);
  BV_TRY(r.Boolean("ok", p.Ok), key);
  BV_TRY(optionalText(r, "error", p.Error), key);
  return ok();
}

// Writes into an object the caller has opened and leaves it open, so counters can follow in the
// same object.
void writeStatusPart(json::Writer& w, const StatusPart& p) {
  w.key("ok");
  w.Boolean(p.Ok);
  textOrNull(w, "error", p.Error);
}

}  // namespace

void WriteCycleOutcome(json::Writer& w, const CompanyStatus& s) {
  w.key("ok");
  // Derived, not stored: a company with Skipped set gives false here even when its three parts all
  // have Ok true.
  w.Boolean(s.Ok());
  textOrNull(w, "skipped", s.Skipped);
  w.key("inbound");
  w.BeginObject();
  writeStatusPart(w, s.Inbound);
  integer(w, "tables", s.Tables);
  integer(w, "tables_done", s.TablesDone);
  integer(w, "rows_pushed", s.RowsPushed);
  integer(w, "rows_rejected", s.RowsRejected);
  integer(w, "rows_read", s.RowsRead);
  integer(w, "rows_unchanged", s.RowsUnchanged);
  w.EndObject();
  w.key("outbound");
  w.BeginObject();
  writeStatusPart(w, s.Outbound);
  integer(w, "applied", s.Applied);
  integer(w, "retry", s.Retry);
  w.EndObject();
  w.key("heartbeat");
  w.BeginObject();
  writeStatusPart(w, s.Heartbeat);
  w.EndObject();
}

std::string EncodeCompanyStatus(const CompanyStatus& s) {
  std::string out;
  json::Writer w(out, true);
  w.BeginObject();
  w.key("company");
  w.String(s.Company);
  w.key("tenant_id");
  w.String(s.TenantID);
  integer(w, "started", s.Started);
  integer(w, "finished", s.Finished);
  WriteCycleOutcome(w, s);
  w.EndObject();
  out.push_back('\n');
  return out;
}

Result<CompanyStatus> DecodeCompanyStatus(std::string_view data) {
  BV_TRY_ASSIGN(Value top, json::Decode(data), "");
  if (top.kind() != Value::Kind::row) {
    return Error(fmt::format("json: cannot unmarshal {} into the status", json::JsonKind(top)),
                 ErrorKind::parse);
  }
  // `row`, and later `in`, `out` and `hb`, point into `top`, so `top` has to stay alive and
  // unchanged until the last counter is read.
  const Row& row = top.AsRow();
  CompanyStatus s;
  json::RecordReader r(row);
  BV_TRY(r.Text("company", s.Company), "");
  BV_TRY(r.Text("tenant_id", s.TenantID), "");
  BV_TRY(r.Integer("started", s.Started), "");
  // Tested explicitly so that a file lacking the end time is rejected instead of yielding a status
  // whose Finished is 0.
  if (r.find("finished") == nullptr) {
    return Error("field \"finished\" is missing", ErrorKind::parse);
  }
  BV_TRY(r.Integer("finished", s.Finished), "");
  // The top-level "ok" is not read back, because Ok() recomputes it from Skipped and the parts.
  BV_TRY(optionalText(r, "skipped", s.Skipped), "");
  const Row* in = nullptr;
  const Row* out = nullptr;
  const Row* hb = nullptr;
  BV_TRY(readPart(row, "inbound", s.Inbound, &in), "");
  BV_TRY(readPart(row, "outbound", s.Outbound, &out), "");
  BV_TRY(readPart(row, "heartbeat", s.Heartbeat, &hb), "");
  // The part pointers are non-null from here on, since a failed readPart has already returned.
  json::RecordReader ri(*in);
  BV_TRY(ri.Integer("tables", s.Tables), "inbound");
  BV_TRY(ri.Integer("tables_done", s.TablesDone), "inbound");
  BV_TRY(ri.Integer("rows_pushed", s.RowsPushed), "inbound");
  BV_TRY(ri.Integer("rows_rejected", s.RowsRejected), "inbound");
  BV_TRY(ri.Integer("rows_read", s.RowsRead), "inbound");
  BV_TRY(ri.Integer("rows_unchanged", s.RowsUnchanged), "inbound");
  json::RecordReader ro(*out);
  BV_TRY(ro.Integer("applied", s.Applied), "outbound");
  BV_TRY(ro.Integer("retry", s.Retry), "outbound");
  return s;
}

Status SaveCompanyStatus(const std::string& path, const CompanyStatus& s) {
  BV_TRY(platform::write_file_atomic(path, EncodeCompanyStatus(s), 0644),
         "failed to write status file");
  return ok();
}

Result<std::optional<CompanyStatus>> LoadCompanyStatus(const std::string& path) {
  auto data = platform::read_file(path);
  if (!data) {
    // A missing file is a normal answer, an empty optional inside a successful result; other read
    // failures are returned as errors.
    if (data.error().kind() == ErrorKind::not_found) return std::optional<CompanyStatus>();
    return std::move(data.error()).wrap("failed to read status file");
  }
  BV_TRY_ASSIGN(CompanyStatus s, DecodeCompanyStatus(*data), "damaged status file");
  return std::optional<CompanyStatus>(std::move(s));
}

}  // namespace brisvane::state
