#pragma once
// The backend's outbound queue for one company: fetch a batch of pending changes and
// acknowledge each of them as done, to be retried, or resolved with the Firebird key an
// insert produced. Every request asks the token store for the company's bearer token just
// before it is sent. One Client per company run; requests go one at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/value.hpp"
#include "http/client.hpp"
#include "state/state_dir.hpp"

namespace brisvane::outbound {

// One pending change. The payload's numbers are doubles (they come from JSON); an item
// without a payload, or with null, has an empty one.
struct SyncItem {
  std::string ID;
  std::string TableName;  // backend table; selects the mapping
  std::string RecordID;
  std::string Action;  // "delete" is told apart in any letter case
  Row Payload;
  int64_t Attempts = 0;
  bool HasPayload = true;  // false when the queue gave none, or null
  // Why the item could not be read (then it is answered "retry" and not applied; without an
  // ID it cannot be answered at all).
  std::string DecodeError = {};
};

// The key an insert produced, reported back so the backend can link its record.
struct ResolvedFirebirdID {
  std::string QueueID;
  std::string Table;
  std::string RecordID;
  std::string FirebirdID;
};

constexpr std::chrono::milliseconds kQueueTimeout{120000};
constexpr int kDefaultFetchLimit = 100;

struct Client {
  std::string URL;  // paths are appended as they stand
  std::string TenantName;
  state::StateDir State;  // where the tenant's token file is
  http::Client httpClient{kQueueTimeout, http::kDefaultMaxAnswerBytes};
  // The company's API key from the environment, for logging in again when the token is gone
  // or refused; where it is looked for, named when it is not set (empty: a generic text).
  std::string APIKey;
  std::string APIKeyVariables;
  // A dry run: the acknowledgement's body goes here instead of the backend. Empty: it is sent.
  std::function<Status(const std::string& body)> RecordAck;

  Client(std::string url, std::string tenant, state::StateDir state,
         std::chrono::milliseconds timeout = kQueueTimeout)
      : URL(std::move(url)),
        TenantName(std::move(tenant)),
        State(std::move(state)),
        httpClient(timeout, http::kDefaultMaxAnswerBytes) {}

  // GET /api/v1/sync/outbound?limit=<limit> (100 when limit <= 0). An absent or null "data"
  // is an empty list. An item that cannot be read comes with its DecodeError (and its ID when
  // that can be read); only an answer that is no object with a "data" list fails. Items
  // beyond the limit are left out, with a warning.
  Result<std::vector<SyncItem>> FetchPending(int limit) const;

  // POST /api/v1/sync/outbound/ack with {"done":...,"retry":...,"resolved":...}, compact,
  // an empty list written as null.
  Status Ack(const std::vector<std::string>& done, const std::vector<std::string>& retry,
             const std::vector<ResolvedFirebirdID>& resolved) const;

  // A request for URL + path with "Authorization: Bearer <token>" and, with a body,
  // "Content-Type: application/json". "authentication required: <cause>" when no valid token
  // can be had; the request builder's error unchanged for an unusable address.
  Result<http::Request> authorizedRequest(std::string_view method, std::string_view path,
                                          std::optional<std::string> body) const;
  // Sends an authorized request; a 401 renews the token once and sends it again.
  Result<http::Response> Send(http::Request& req) const;
};

Client NewClient(std::string url, std::string tenant, state::StateDir state);

// The fetch answer's first `limit` items as FetchPending decodes them, each on its own;
// `excess` gets how many more the answer held.
Result<std::vector<SyncItem>> DecodeFetchResponse(std::string_view body, size_t limit = SIZE_MAX,
                                                  size_t* excess = nullptr);

// The acknowledgement body as sent (exposed for golden tests).
std::string EncodeAck(const std::vector<std::string>& done, const std::vector<std::string>& retry,
                      const std::vector<ResolvedFirebirdID>& resolved);

}  // namespace brisvane::outbound
