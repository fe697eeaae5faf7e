#include "outbound/client.hpp"

#include <fmt/format.h>

#include <cctype>
#include <optional>
#include <utility>

#include "auth/token.hpp"
#include "core/json.hpp"

namespace brisvane::outbound {
namespace {

Error statusError(const http::Response& resp) {
  return Error(fmt::format("backend returned status {}: {}", resp.status, resp.Body),
               ErrorKind::http_status, resp.status);
}

Status readItem(const Row& o, SyncItem& item) {
  json::RecordReader r(o);
  BV_TRY(r.Text("id", item.ID), "");
  BV_TRY(r.Text("table_name", item.TableName), "");
  BV_TRY(r.Text("record_id", item.RecordID), "");
  BV_TRY(r.Text("action", item.Action), "");
  if (const Value* p = r.find("payload"); p != nullptr && !p->IsNull()) {
    if (p->kind() != Value::Kind::row) return json::WrongKind("payload", *p, "object");
    item.Payload = p->AsRow();
  }
  BV_TRY(r.Integer("attempts", item.Attempts), "");
  return ok();
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// A body whose invalid UTF-8 bytes are each replaced by `mark`, a private-use character the
// body does not hold in any form; nullopt when every candidate occurs.
std::optional<std::pair<std::string, std::string>> markInvalidUtf8(std::string_view body) {
  std::string lower(body);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (uint32_t cp = 0xE000; cp < 0xE010; ++cp) {
    const std::string mark = {static_cast<char>(0xE0 | (cp >> 12)),
                              static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                              static_cast<char>(0x80 | (cp & 0x3F))};
    if (body.find(mark) != std::string_view::npos ||
        lower.find(fmt::format("\\u{:04x}", cp)) != std::string::npos) {
      continue;
    }
    std::string out;
    out.reserve(body.size());
    size_t i = 0;
    while (i < body.size()) {
      size_t n = 1;
      const auto c = static_cast<unsigned char>(body[i]);
      if (c >= 0x80) {
        n = 0;
        for (size_t len = 2; len <= 4 && i + len <= body.size(); ++len) {
          if (validUtf8(body.substr(i, len))) {
            n = len;
            break;
          }
        }
      }
      if (n == 0) {
        out += mark;
        ++i;
      } else {
        out.append(body.substr(i, n));
        i += n;
      }
    }
    return std::pair{std::move(out), mark};
  }
  return std::nullopt;
}

bool holds(const Value& v, std::string_view mark) {
  switch (v.kind()) {
    case Value::Kind::text:
      return v.AsText().find(mark) != std::string::npos;
    case Value::Kind::list:
      for (const Value& e : v.AsList()) {
        if (holds(e, mark)) return true;
      }
      return false;
    case Value::Kind::row:
      for (const auto& [k, e] : v.AsRow()) {
        if (k.find(mark) != std::string::npos || holds(e, mark)) return true;
      }
      return false;
    default:
      return false;
  }
}

Result<std::vector<SyncItem>> decodeFetch(std::string_view body) {
  // Invalid UTF-8 inside one item fails that item alone: the others are still applied.
  std::string mark;
  auto decoded = json::Decode(body);
  if (!decoded && !validUtf8(body)) {
    if (auto marked = markInvalidUtf8(body)) {
      if (auto again = json::Decode(marked->first)) {
        decoded = std::move(again);
        mark = std::move(marked->second);
      }
    }
  }
  BV_TRY_ASSIGN(Value v, std::move(decoded), "");
  std::vector<SyncItem> items;
  BV_TRY_ASSIGN(const Value* data, json::EnvelopeData(v), "");
  if (data == nullptr) return items;
  if (data->kind() != Value::Kind::list) return json::WrongKind("data", *data, "array");
  items.reserve(data->AsList().size());
  for (const Value& e : data->AsList()) {
    SyncItem item;
    if (!e.IsNull()) {
      if (e.kind() != Value::Kind::row) return json::WrongKind("data", e, "object");
      // An item with a readable id is answered on its own; without one it cannot be.
      json::RecordReader r(e.AsRow());
      BV_TRY(r.Text("id", item.ID), "");
      if (!mark.empty() && item.ID.find(mark) != std::string::npos) {
        return Error("invalid UTF-8 in an item's id", ErrorKind::parse);
      }
      if (!mark.empty() && holds(e, mark)) {
        item.DecodeError = "invalid UTF-8 in the item";
      } else if (Status st = readItem(e.AsRow(), item); !st) {
        item.DecodeError = st.error().message();
      }
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

Result<std::vector<SyncItem>> DecodeFetchResponse(std::string_view body) {
  return decodeFetch(body);
}

Client NewClient(std::string url, std::string tenant, state::StateDir state) {
  return Client(std::move(url), std::move(tenant), std::move(state));
}

Result<http::Request> Client::authorizedRequest(std::string_view method, std::string_view path,
                                                std::optional<std::string> body) const {
  return auth::AuthorizedRequest(State, URL, TenantName, method, path, std::move(body),
                                 {APIKey, APIKeyVariables});
}

Result<http::Response> Client::Send(http::Request& req) const {
  return auth::SendAuthorized(State, URL, TenantName, {APIKey, APIKeyVariables}, httpClient, req);
}

Result<std::vector<SyncItem>> Client::FetchPending(int limit) const {
  if (limit <= 0) limit = kDefaultFetchLimit;
  BV_TRY_ASSIGN(
      http::Request req,
      authorizedRequest("GET", fmt::format("/api/v1/sync/outbound?limit={}", limit), std::nullopt),
      "");
  auto resp = Send(req);
  if (!resp) return std::move(resp.error()).wrap("network error fetching outbound sync");
  if (resp->status != 200) return statusError(*resp);
  BV_TRY_ASSIGN(std::vector<SyncItem> items, decodeFetch(resp->Body),
                "error decoding outbound sync response");
  return items;
}

std::string EncodeAck(const std::vector<std::string>& done, const std::vector<std::string>& retry,
                      const std::vector<ResolvedFirebirdID>& resolved) {
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.key("done");
  w.StringListOrNull(done);
  w.key("retry");
  w.StringListOrNull(retry);
  w.key("resolved");
  if (resolved.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const ResolvedFirebirdID& r : resolved) {
      w.BeginObject();
      w.key("queue_id");
      w.String(r.QueueID);
      w.key("table");
      w.String(r.Table);
      w.key("record_id");
      w.String(r.RecordID);
      w.key("firebird_id");
      w.String(r.FirebirdID);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return body;
}

Status Client::Ack(const std::vector<std::string>& done, const std::vector<std::string>& retry,
                   const std::vector<ResolvedFirebirdID>& resolved) const {
  BV_TRY_ASSIGN(
      http::Request req,
      authorizedRequest("POST", "/api/v1/sync/outbound/ack", EncodeAck(done, retry, resolved)), "");
  auto resp = Send(req);
  if (!resp) return std::move(resp.error()).wrap("network error acking outbound sync");
  if (resp->status != 200) return statusError(*resp);
  return ok();
}

}  // namespace brisvane::outbound
