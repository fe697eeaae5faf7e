#include "api/client.hpp"

#include <fmt/format.h>

#include "auth/token.hpp"
#include "core/json.hpp"

namespace brisvane::api {
namespace {

Error status_error(const http::Response& resp) {
  return Error(fmt::format("backend returned status {}: {}", resp.status, resp.body),
               ErrorKind::http_status, resp.status);
}

Error not_object(const Value& v) {
  return Error(fmt::format("json: cannot unmarshal {} into an object", json::json_kind(v)),
               ErrorKind::parse);
}

// Reads the list under `key`; absent or null is empty, a null element a zero record.
template <class T, class ReadFn>
Status read_list(const Row& obj, std::string_view key, std::vector<T>& out, ReadFn read) {
  json::RecordReader r(obj);
  const Value* v = r.find(key);
  if (v == nullptr || v->is_null()) return ok();
  if (v->kind() != Value::Kind::list) return json::wrong_kind(key, *v, "array");
  for (const Value& item : v->as_list()) {
    T t{};
    if (!item.is_null()) {
      if (item.kind() != Value::Kind::row) return json::wrong_kind(key, item, "object");
      BV_TRY(read(item.as_row(), t), "");
    }
    out.push_back(std::move(t));
  }
  return ok();
}

Status read_field(const Row& o, SyncMappingField& f) {
  json::RecordReader r(o);
  BV_TRY(r.text("postgres_field", f.PostgresField), "");
  BV_TRY(r.text("firebird_field", f.FirebirdField), "");
  BV_TRY(r.boolean("is_primary_key", f.IsPrimaryKey), "");
  return ok();
}

Status read_mapping(const Row& o, SyncMapping& m) {
  json::RecordReader r(o);
  BV_TRY(r.text("postgres_table", m.PostgresTable), "");
  BV_TRY(r.text("firebird_table", m.FirebirdTable), "");
  return read_list(o, "fields", m.Fields, read_field);
}

Status read_task_status(const Row& o, SyncTaskStatus& s) {
  json::RecordReader r(o);
  BV_TRY(r.text("code", s.Code), "");
  BV_TRY(r.text("label", s.Label), "");
  BV_TRY(r.boolean("can_export", s.CanExport), "");
  return ok();
}

Status read_technician(const Row& o, AllowedTechnician& t) {
  json::RecordReader r(o);
  BV_TRY(r.text("firebird_id", t.FirebirdID), "");
  BV_TRY(r.text("user_id", t.UserID), "");
  return ok();
}

// The {"status":...,"data":[...]} envelope of the GET answers.
template <class T, class ReadFn>
Result<std::vector<T>> decode_envelope(std::string_view body, ReadFn read) {
  BV_TRY_ASSIGN(Value v, json::decode(body), "");
  std::vector<T> out;
  if (v.is_null()) return out;
  if (v.kind() != Value::Kind::row) return not_object(v);
  std::string status;  // read but never examined
  BV_TRY(json::RecordReader(v.as_row()).text("status", status), "");
  BV_TRY(read_list(v.as_row(), "data", out, read), "");
  return out;
}

template <class T, class ReadFn>
Result<std::vector<T>> fetch_list(const Client& c, std::string_view path, std::string_view what,
                                  ReadFn read) {
  BV_TRY_ASSIGN(http::Request req, c.authorizedRequest("GET", path, std::nullopt), "");
  auto resp = c.httpClient.Do(req);
  if (!resp) return std::move(resp.error()).wrap(fmt::format("network error fetching {}", what));
  if (resp->status != 200) return status_error(*resp);
  BV_TRY_ASSIGN(std::vector<T> list, decode_envelope<T>(resp->body, read), "error decoding json");
  return list;
}

}  // namespace

Client NewClient(std::string url, std::string tenant, state::StateDir state) {
  return Client(std::move(url), std::move(tenant), std::move(state));
}

Result<std::vector<SyncMapping>> DecodeSyncConfig(std::string_view body) {
  return decode_envelope<SyncMapping>(body, read_mapping);
}
Result<std::vector<SyncTaskStatus>> DecodeTaskStatuses(std::string_view body) {
  return decode_envelope<SyncTaskStatus>(body, read_task_status);
}
Result<std::vector<AllowedTechnician>> DecodeAllowedTechnicians(std::string_view body) {
  return decode_envelope<AllowedTechnician>(body, read_technician);
}

Result<http::Request> Client::authorizedRequest(std::string_view method, std::string_view path,
                                                std::optional<std::string> body) const {
  return auth::AuthorizedRequest(State, URL, TenantName, method, path, std::move(body));
}

Result<std::vector<SyncMapping>> Client::FetchSyncConfig() const {
  return fetch_list<SyncMapping>(*this, "/api/v1/sync/config", "config", read_mapping);
}

Result<std::vector<SyncTaskStatus>> Client::FetchSyncTaskStatuses() const {
  return fetch_list<SyncTaskStatus>(*this, "/api/v1/sync/task-statuses", "task statuses",
                                    read_task_status);
}

Result<std::vector<AllowedTechnician>> Client::FetchAllowedTechnicians() const {
  return fetch_list<AllowedTechnician>(*this, "/api/v1/sync/allowed-technicians",
                                       "allowed technicians", read_technician);
}

Status Client::SendHeartbeat(const HeartbeatPayload& p) const {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("company_name");
  w.string(p.CompanyName);
  w.key("cli_version");
  w.string(p.CLIVersion);
  w.key("last_inbound_status");
  w.string(p.LastInboundStatus);
  w.key("last_outbound_status");
  w.string(p.LastOutboundStatus);
  w.end_object();

  BV_TRY_ASSIGN(http::Request req,
                authorizedRequest("POST", "/api/v1/sync/heartbeat", std::move(body)), "");
  auto resp = httpClient.Do(req);
  if (!resp) return std::move(resp.error()).wrap("network error sending heartbeat");
  if (resp->status != 200) return status_error(*resp);
  return ok();
}

}  // namespace brisvane::api
