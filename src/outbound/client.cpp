/*
 * Fetches pending changes from the backend's queue over HTTP and reports their outcomes back.
 * FetchPending and Ack both build their request with authorizedRequest and pass it through Send,
 * and both treat a status other than 200 as an error. In a dry run Ack hands its body to RecordAck
 * instead.
 */
#include "outbound/client.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "auth/token.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace brisvane::outbound {
namespace {

// Status 503 with body "busy" reads "backend returned status 503: busy"; the number also travels
// in the error itself, so callers need not parse the text.
Error statusError(const http::Response& resp) {
  return Error(fmt::format("backend returned status {}: {}", resp.status, resp.Body),
               ErrorKind::http_status, resp.status);
}

}  // namespace

Client NewClient(std::string url, std::string tenant, state::StateDir state) {
  return Client(std::move(url), std::move(tenant), std::move(state));
}

Result<http::Request> Client::authorizedRequest(std::string_view method, std::string_view path,
                                                std::optional<std::string> body) const {
  return auth::AuthorizedRequest(State, URL, TenantName, method, path, std::move(body),
                                 {APIKey, APIKeyVariables});
}

// Takes the same credentials as authorizedRequest, because a 401 makes it renew the token before
// sending again.
Result<http::Response> Client::Send(http::Request& req) const {
  return auth::SendAuthorized(State, URL, TenantName, {APIKey, APIKeyVariables}, httpClient, req);
}

Result<std::vector<SyncItem>> Client::FetchPending(int limit) const {
  // Also keeps the later cast to size_t sound: a negative limit would turn into a huge one.
  if (limit <= 0) limit = kDefaultFetchLimit;
  BV_TRY_ASSIGN(
      http::Request req,
      authorizedRequest("GET", fmt::format("/api/v1/sync/outbound?limit={}", limit), std::nullopt),
      "");
  auto resp = Send(req);
  if (!resp) return std::move(resp.error()).wrap("network error fetching outbound sync");
  if (resp->status != 200) return statusError(*resp);
  size_t excess = 0;
  BV_TRY_ASSIGN(std::vector<SyncItem> items,
                DecodeFetchResponse(resp->Body, static_cast<size_t>(limit), &excess),
                "error decoding outbound sync response");
  // With limit 100 and 130 items answered, items holds 100 and excess is 30, so the warning names
  // 130, 100 and 30.
  if (excess > 0) {
    Plog(
        "⚠ The outbound queue answered {} items where at most {} were asked; the {} beyond "
        "them are left in the queue",
        items.size() + excess, limit, excess);
  }
  return items;
}

// With only "a" done, the body is {"done":["a"],"retry":null,"resolved":null}; all three keys are
// written even when their lists are empty.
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
  std::string body = EncodeAck(done, retry, resolved);
  // The body is encoded before this branch, so a dry run records what would be sent, and it
  // returns before a token is needed.
  if (RecordAck) return RecordAck(body);
  BV_TRY_ASSIGN(http::Request req,
                authorizedRequest("POST", "/api/v1/sync/outbound/ack", std::move(body)), "");
  auto resp = Send(req);
  if (!resp) return std::move(resp.error()).wrap("network error acking outbound sync");
  if (resp->status != 200) return statusError(*resp);
  return ok();
}

}  // namespace brisvane::outbound
