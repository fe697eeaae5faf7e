/*
 * Fetches the backend's sync lists and posts heartbeats, turning JSON answers into typed records
 * and failures into errors. A GET runs through fetchList, which builds the request, sends it,
 * accepts status 200 alone and hands the body to decodeEnvelope, where readList applies a record
 * reader to each element. The public Decode functions enter at decodeEnvelope with the same
 * readers, so a body decodes alike with or without a request. Nothing is kept between calls here:
 * address, tenant, token state and API key come from the Client.
 */
#include "api/client.hpp"

#include <fmt/format.h>

#include "auth/token.hpp"
#include "core/json.hpp"

namespace brisvane::api {
namespace {

// Carries the status as a number besides the text, so a caller can decide by code without parsing
// the message, which holds the whole answer body.
Error statusError(const http::Response& resp) {
  return Error(fmt::format("backend returned status {}: {}", resp.status, resp.Body),
               ErrorKind::http_status, resp.status);
}

// Reads the list `v` found under `key`; absent or null is empty, a null element a zero record.
template <class T, class ReadFn>
Status readList(const Value* v, std::string_view key, std::vector<T>& out, ReadFn read) {
  if (v == nullptr || v->IsNull()) return ok();
  if (v->kind() != Value::Kind::list) return json::WrongKind(key, *v, "array");
  for (const Value& item : v->AsList()) {
    // Value-initialised, so a null element still adds a record with empty texts and false flags:
    // [null, {...}] gives two records, and positions match the answer's.
    T t{};
    if (!item.IsNull()) {
      // One element of the wrong kind fails the whole list. The records read before it stay in
      // `out`, but decodeEnvelope returns the error instead of them.
      if (item.kind() != Value::Kind::row) return json::WrongKind(key, item, "object");
      BV_TRY(read(item.AsRow(), t), "");
    }
    out.push_back(std::move(t));
  }
  return ok();
}

Status readField(const Row& o, SyncMappingField& f) {
  json::RecordReader r(o);
  BV_TRY(r.Text("postgres_field", f.PostgresField), "");
  BV_TRY(r.Text("firebird_field", f.FirebirdField), "");
  BV_TRY(r.Boolean("is_primary_key", f.IsPrimaryKey), "");
  return ok();
}

Status readMapping(const Row& o, SyncMapping& m) {
  json::RecordReader r(o);
  BV_TRY(r.Text("postgres_table", m.PostgresTable), "");
  BV_TRY(r.Text("firebird_table", m.FirebirdTable), "");
  // The nested list follows readList's rules too, so a mapping without "fields" is accepted with
  // no columns.
  return readList(r.find("fields"), "fields", m.Fields, readField);
}

Status readTaskStatus(const Row& o, SyncTaskStatus& s) {
  json::RecordReader r(o);
  BV_TRY(r.Text("code", s.Code), "");
  BV_TRY(r.Text("label", s.Label), "");
  BV_TRY(r.Boolean("can_export", s.CanExport), "");
  return ok();
}

Status readTechnician(const Row& o, AllowedTechnician& t) {
  json::RecordReader r(o);
  BV_TRY(r.Text("firebird_id", t.FirebirdID), "");
  BV_TRY(r.Text("user_id", t.UserID), "");
  return ok();
}

// The {"status":...,"data":[...]} envelope of the GET answers.
template <class T, class ReadFn>
Result<std::vector<T>> decodeEnvelope(std::string_view body, ReadFn read) {
  // The parsed tree stays in a local because `data` below is a pointer obtained from it and is
  // read until readList returns.
  BV_TRY_ASSIGN(Value v, json::Decode(body), "");
  std::vector<T> out;
  BV_TRY_ASSIGN(const Value* data, json::EnvelopeData(v), "");
  BV_TRY(readList(data, "data", out, read), "");
  return out;
}

// `what` only names the list in the network error, as in "network error fetching config"; T and
// `read` must belong together, since `read` fills a T.
template <class T, class ReadFn>
Result<std::vector<T>> fetchList(const Client& c, std::string_view path, std::string_view what,
                                 ReadFn read) {
  BV_TRY_ASSIGN(http::Request req, c.authorizedRequest("GET", path, std::nullopt), "");
  auto resp = c.Send(req);
  if (!resp) return std::move(resp.error()).wrap(fmt::format("network error fetching {}", what));
  // Send has already used its one token renewal on a 401, so a 401 arriving here is final and is
  // reported like any other status. Other 2xx codes count as errors as well.
  if (resp->status != 200) return statusError(*resp);
  BV_TRY_ASSIGN(std::vector<T> list, decodeEnvelope<T>(resp->Body, read), "error decoding json");
  return list;
}

}  // namespace

Client NewClient(std::string url, std::string tenant, state::StateDir state) {
  return Client(std::move(url), std::move(tenant), std::move(state));
}

Result<std::vector<SyncMapping>> DecodeSyncConfig(std::string_view body) {
  return decodeEnvelope<SyncMapping>(body, readMapping);
}
Result<std::vector<SyncTaskStatus>> DecodeTaskStatuses(std::string_view body) {
  return decodeEnvelope<SyncTaskStatus>(body, readTaskStatus);
}
Result<std::vector<AllowedTechnician>> DecodeAllowedTechnicians(std::string_view body) {
  return decodeEnvelope<AllowedTechnician>(body, readTechnician);
}

// Passes the same state, URL, tenant and key pair as Send, so a request's first token and its
// renewal concern the same account. Change the two together.
Result<http::Request> Client::authorizedRequest(std::string_view method, std::string_view path,
                                                std::optional<std::string> body) const {
  return auth::AuthorizedRequest(State, URL, TenantName, method, path, std::move(body),
                                 {APIKey, APIKeyVariables});
}

Result<http::Response> Client::Send(http::Request& req) const {
  return auth::SendAuthorized(State, URL, TenantName, {APIKey, APIKeyVariables}, httpClient, req);
}

Result<std::vector<SyncMapping>> Client::FetchSyncConfig() const {
  return fetchList<SyncMapping>(*this, "/api/v1/sync/config", "config", readMapping);
}

Result<std::vector<SyncTaskStatus>> Client::FetchSyncTaskStatuses() const {
  return fetchList<SyncTaskStatus>(*this, "/api/v1/sync/task-statuses", "task statuses",
                                   readTaskStatus);
}

Result<std::vector<AllowedTechnician>> Client::FetchAllowedTechnicians() const {
  return fetchList<AllowedTechnician>(*this, "/api/v1/sync/allowed-technicians",
                                      "allowed technicians", readTechnician);
}

// The body is written before the dry-run test, so a sink receives exactly the text that would be
// posted.
Status Client::SendHeartbeat(const HeartbeatPayload& p) const {
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.key("company_name");
  w.String(p.CompanyName);
  w.key("cli_version");
  w.String(p.CLIVersion);
  w.key("last_inbound_status");
  w.String(p.LastInboundStatus);
  w.key("last_outbound_status");
  w.String(p.LastOutboundStatus);
  w.EndObject();
  // Returns ahead of authorizedRequest, so a dry-run heartbeat asks for no token and sends
  // nothing.
  if (DryRun != nullptr) return DryRun->Heartbeat(body);

  BV_TRY_ASSIGN(http::Request req,
                authorizedRequest("POST", "/api/v1/sync/heartbeat", std::move(body)), "");
  auto resp = Send(req);
  if (!resp) return std::move(resp.error()).wrap("network error sending heartbeat");
  // The answer's body matters only for the error text; with status 200 it isn't read.
  if (resp->status != 200) return statusError(*resp);
  return ok();
}

}  // namespace brisvane::api
