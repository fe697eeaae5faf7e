#include "outbound/client.hpp"

#include <fmt/format.h>

#include "auth/token.hpp"
#include "core/json.hpp"

namespace brisvane::outbound {
namespace {

Error status_error(const http::Response& resp) {
  return Error(fmt::format("backend returned status {}: {}", resp.status, resp.body),
               ErrorKind::http_status, resp.status);
}

Status read_item(const Row& o, SyncItem& item) {
  json::RecordReader r(o);
  BV_TRY(r.text("id", item.ID), "");
  BV_TRY(r.text("table_name", item.TableName), "");
  BV_TRY(r.text("record_id", item.RecordID), "");
  BV_TRY(r.text("action", item.Action), "");
  if (const Value* p = r.find("payload"); p != nullptr && !p->is_null()) {
    if (p->kind() != Value::Kind::row) return json::wrong_kind("payload", *p, "object");
    item.Payload = p->as_row();
  }
  BV_TRY(r.integer("attempts", item.Attempts), "");
  return ok();
}

Result<std::vector<SyncItem>> decode_fetch(std::string_view body) {
  BV_TRY_ASSIGN(Value v, json::decode(body), "");
  std::vector<SyncItem> items;
  if (v.is_null()) return items;
  if (v.kind() != Value::Kind::row) {
    return Error(fmt::format("json: cannot unmarshal {} into an object", json::json_kind(v)),
                 ErrorKind::parse);
  }
  json::RecordReader r(v.as_row());
  std::string status;  // read but never examined
  BV_TRY(r.text("status", status), "");
  const Value* data = r.find("data");
  if (data == nullptr || data->is_null()) return items;
  if (data->kind() != Value::Kind::list) return json::wrong_kind("data", *data, "array");
  items.reserve(data->as_list().size());
  for (const Value& e : data->as_list()) {
    SyncItem item;
    if (!e.is_null()) {
      if (e.kind() != Value::Kind::row) return json::wrong_kind("data", e, "object");
      BV_TRY(read_item(e.as_row(), item), "");
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

Result<std::vector<SyncItem>> DecodeFetchResponse(std::string_view body) {
  return decode_fetch(body);
}

Client NewClient(std::string url, std::string tenant) {
  return Client(std::move(url), std::move(tenant));
}

Result<http::Request> Client::authorizedRequest(std::string_view method, std::string_view path,
                                                std::optional<std::string> body) const {
  return auth::AuthorizedRequest(URL, TenantName, method, path, std::move(body));
}

Result<std::vector<SyncItem>> Client::FetchPending(int limit) const {
  if (limit <= 0) limit = kDefaultFetchLimit;
  BV_TRY_ASSIGN(
      http::Request req,
      authorizedRequest("GET", fmt::format("/api/v1/sync/outbound?limit={}", limit), std::nullopt),
      "");
  auto resp = httpClient.Do(req);
  if (!resp) return std::move(resp.error()).wrap("network error fetching outbound sync");
  if (resp->status != 200) return status_error(*resp);
  BV_TRY_ASSIGN(std::vector<SyncItem> items, decode_fetch(resp->body),
                "error decoding outbound sync response");
  return items;
}

std::string EncodeAck(const std::vector<std::string>& done, const std::vector<std::string>& retry,
                      const std::vector<ResolvedFirebirdID>& resolved) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("done");
  w.string_list_or_null(done);
  w.key("retry");
  w.string_list_or_null(retry);
  w.key("resolved");
  if (resolved.empty()) {
    w.null();
  } else {
    w.begin_array();
    for (const ResolvedFirebirdID& r : resolved) {
      w.begin_object();
      w.key("queue_id");
      w.string(r.QueueID);
      w.key("table");
      w.string(r.Table);
      w.key("record_id");
      w.string(r.RecordID);
      w.key("firebird_id");
      w.string(r.FirebirdID);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  return body;
}

Status Client::Ack(const std::vector<std::string>& done, const std::vector<std::string>& retry,
                   const std::vector<ResolvedFirebirdID>& resolved) const {
  BV_TRY_ASSIGN(
      http::Request req,
      authorizedRequest("POST", "/api/v1/sync/outbound/ack", EncodeAck(done, retry, resolved)), "");
  auto resp = httpClient.Do(req);
  if (!resp) return std::move(resp.error()).wrap("network error acking outbound sync");
  if (resp->status != 200) return status_error(*resp);
  return ok();
}

}  // namespace brisvane::outbound
