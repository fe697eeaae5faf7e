#pragma once
// An in-process stand-in for the backend: a real HTTP server on 127.0.0.1 (ephemeral port)
// running on its own threads, with every endpoint the agent calls built in and every
// request recorded byte for byte. Tests script it per path: fixed or one-shot answers,
// handlers that may hand a request on to the built-in endpoint, delays, token expiry, push
// rules that reject rows, queue items for the outbound endpoints.
//
// Built-in endpoints:
//   POST /api/v1/auth/login, /api/v1/auth/refresh      tokens (see issue_tokens)
//   GET  /api/v1/sync/config, /task-statuses, /allowed-technicians
//   POST /api/v1/sync/push, /api/v1/sync/heartbeat
//   GET  /api/v1/sync/outbound?limit=N, POST /api/v1/sync/outbound/ack
// The /api/v1/sync endpoints answer 401 unless the request carries a bearer token the fake
// issued and has not expired (set_require_auth(false) turns that off). Any other path is
// 404 unless scripted (image downloads, redirects, ...).
//
// All methods are thread-safe. Handlers run on the server's threads, without the fake's
// lock held, so they may call back into it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/value.hpp"

namespace brisvane::testsupport {

struct RecordedRequest {
  std::string Method;
  std::string target;  // path with query, as sent
  std::string path;    // without the query
  // As received, names as sent, ordered by name; headers with empty values are not seen.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string tenant;  // tenant of a known bearer token, empty otherwise

  // Value of a header (name compared without case), empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string Body;
  std::string ContentType = "application/json";
  std::vector<std::pair<std::string, std::string>> Headers;  // e.g. {"Location", "..."}
  std::chrono::milliseconds Delay{0};                        // before answering
  // When > 0: the body is sent over and over in chunks, without a length, until this many
  // bytes have gone or the client hangs up (an endless or huge answer, never held whole).
  int64_t Streamed = 0;
};

// A scripted handler: nullopt hands the request on to the built-in endpoint (404 for paths
// without one).
using Handler = std::function<std::optional<Reply>(const RecordedRequest&)>;

// Decides about one pushed row: a text rejects it with that error message. `index` is the
// row's position within its batch.
using PushRule =
    std::function<std::optional<std::string>(std::string_view table, const Row& row, size_t index)>;

struct IssuedTokens {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;
};

struct PushedBatch {
  std::string table;
  std::vector<Row> rows;  // decoded (numbers as 64-bit floats)
  std::string Body;       // as received
};

struct QueueAck {
  std::vector<std::string> Done;
  std::vector<std::string> Retry;
  std::vector<Row> Resolved;
  std::string Body;  // as received
};

class FakeBackend {
 public:
  FakeBackend();
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // "http://127.0.0.1:<port>", the api_url to configure.
  std::string Url() const;
  int Port() const { return port_; }

  // --- scripting (method and path without query, e.g. "GET", "/api/v1/sync/config") ---
  // Every such request gets this answer (replaces a previous script for the path).
  void On(std::string method, std::string path, Reply reply);
  void On(std::string method, std::string path, Handler handler);
  // One-shot answers, used in order before any other script or built-in endpoint.
  void once(std::string method, std::string path, Reply reply);
  // Removes the scripts and one-shot answers of the path.
  void ClearScript(const std::string& method, const std::string& path);
  // Waits this long before answering any request to the path (scripted or built in).
  void SetDelay(std::string method, std::string path, std::chrono::milliseconds delay);

  // --- recorded requests, in arrival order ---
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(std::string_view method, std::string_view path) const;
  size_t count(std::string_view method, std::string_view path) const;
  void ClearRequests();
  // Bytes sent so far by streamed answers (Reply::streamed), all together.
  int64_t StreamedBytes() const { return streamedBytes_.load(); }

  // --- tokens ---
  // Login for this tenant then demands this key; other tenants log in with any non-empty key.
  void SetApiKey(std::string tenant, std::string key);
  // Lifetime sent as expires_in (3600).
  void SetExpiresIn(int64_t seconds);
  void SetRequireAuth(bool require);
  // Issues a pair as a login would, for tests that write token files themselves.
  IssuedTokens IssueTokens(const std::string& tenant);
  // Every access token issued so far is refused from now on (refresh tokens stay valid).
  void ExpireAccessTokens();
  // Every refresh token issued so far is refused from now on.
  void RevokeRefreshTokens();

  // --- inbound sync ---
  // The JSON text of "data" in the GET answers ("[]" until set).
  void SetSyncConfig(std::string dataJson);
  void SetTaskStatuses(std::string dataJson);
  void SetAllowedTechnicians(std::string dataJson);
  void SetPushRule(PushRule rule);
  // A push whose body passes `bytes` is answered 413, as a proxy in front would (0: none).
  void SetPushBodyLimit(size_t bytes);
  // A push holding a row for which `poison` is true is refused whole with `status` (a
  // backend fault or a validation of the whole request); null: none.
  void SetPushRefusal(int status, std::function<bool(const Row&)> poison);
  std::vector<PushedBatch> Pushes() const;
  // Every row pushed for the table, accepted or not, in order.
  std::vector<Row> PushedRows(std::string_view table) const;
  std::vector<Row> Heartbeats() const;

  // --- outbound queue ---
  // A queue item object as the backend sends it (its "id" string is used to acknowledge
  // it). Items stay pending until acknowledged as done.
  void AddQueueItem(std::string itemJson);
  std::vector<std::string> PendingQueueIds() const;
  std::vector<QueueAck> Acks() const;

 private:
  struct Impl;

  Reply dispatch(RecordedRequest& rec);
  std::optional<Reply> builtin(const RecordedRequest& rec);
  std::optional<std::string> bearerTenant(const std::string& authorization) const;
  IssuedTokens issueLocked(const std::string& tenant);
  void sleepInterruptibly(std::chrono::milliseconds d);

  std::unique_ptr<Impl> impl_;
  std::atomic<int64_t> streamedBytes_{0};
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, std::deque<Reply>> once_;
  std::map<std::string, Handler> scripts_;
  std::map<std::string, std::chrono::milliseconds> delays_;

  std::map<std::string, std::string> apiKeys_;
  int64_t expiresIn_ = 3600;
  bool requireAuth_ = true;
  uint64_t tokenCounter_ = 0;
  std::map<std::string, std::string> accessTokens_;   // token -> tenant
  std::map<std::string, std::string> refreshTokens_;  // token -> tenant

  std::string syncConfig_ = "[]";
  std::string taskStatuses_ = "[]";
  std::string technicians_ = "[]";
  PushRule pushRule_;
  size_t pushBodyLimit_ = 0;
  int refusalStatus_ = 0;
  std::function<bool(const Row&)> poison_;
  std::vector<PushedBatch> pushes_;
  std::vector<Row> heartbeats_;

  struct QueueItem {
    std::string id;
    std::string Json;
    bool Done = false;
  };
  std::vector<QueueItem> queue_;
  std::vector<QueueAck> acks_;
};

}  // namespace brisvane::testsupport
