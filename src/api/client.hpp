#pragma once
// The inbound side's client of the backend: sync configuration, task statuses, allowed
// technicians, row pushes in batches and the per-company heartbeat. One Client per company
// and sync run; every request asks the token store for the company's bearer token just
// before it is sent, so a token that expires during a long push is refreshed between
// batches. Requests are sent one after the other and never retried here.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/encoded_rows.hpp"
#include "core/error.hpp"
#include "core/value.hpp"
#include "http/client.hpp"
#include "state/state_dir.hpp"

namespace brisvane::api {

struct SyncMappingField {
  std::string PostgresField;
  std::string FirebirdField;
  bool IsPrimaryKey = false;
};

// Which backend table is fed from which Firebird table, column by column.
struct SyncMapping {
  std::string PostgresTable;
  std::string FirebirdTable;
  std::vector<SyncMappingField> Fields;
};

struct SyncTaskStatus {
  std::string Code;
  std::string Label;
  bool CanExport = false;
};

struct AllowedTechnician {
  std::string FirebirdID;
  std::string UserID;
};

// The answer to one push, and the merged result of PushData. Each row error is the
// backend's object; its "row_index" (merged: an Int into the whole pushed list) points at
// the rejected row.
struct PushResult {
  std::string Status;
  std::string Table;
  int64_t Upserted = 0;
  int64_t Failed = 0;
  std::vector<Row> RowErrors;
  // Rows kept back by the agent are among RowErrors and Failed too: a row the backend refused
  // alone, or one above the body limit ("not_sent": true). Their count:
  int64_t Refused = 0;
  // Requests spent on the parts of refused batches.
  int64_t SplitRequests = 0;
  // Why an answer did not account for every row it was sent (empty: each one did).
  std::string Unaccounted;
};

// A part of a push that the backend answered with 200.
struct PushedPart {
  size_t Begin = 0;  // rows [Begin, End) of the whole pushed list
  size_t End = 0;
  std::vector<size_t> Rejected;  // sorted positions in the whole list that the answer names
  bool Accounted = true;         // upserted + failed = rows sent, each failed row named once
};

struct HeartbeatPayload {
  std::string CompanyName;
  std::string CLIVersion;
  std::string LastInboundStatus;
  std::string LastOutboundStatus;
};

constexpr size_t kPushBatchSize = 1000;

// A dry run's stand-in for the backend's writing endpoints: it gets each body the client would
// send, and the backend is taken to accept it whole (every row of a push upserted). Called on
// the thread that pushes.
class DryRunSink {
 public:
  virtual ~DryRunSink() = default;
  // One push request's body, holding `rows` rows of `table`.
  virtual Status Push(std::string_view table, size_t rows, std::string_view body) = 0;
  virtual Status Heartbeat(std::string_view body) = 0;
};

// Writes the whole request body of pushed rows [begin, end) into the empty `body`: the rows
// joined by ',' between AppendPushBodyStart and AppendPushBodyEnd.
using PushBody = std::function<Status(size_t begin, size_t end, std::string& body)>;
// The body of the batch that begins at `begin`: the source chooses its end, at most
// kPushBatchSize rows and, unless it holds one row, at most `maxBytes`.
using PushNextBody =
    std::function<Status(size_t begin, size_t maxBytes, size_t& end, std::string& body)>;
// The rows of a push as the caller lays them out: Range builds any part's body (the halves
// of a refused batch); Next, when given, cuts the batches by size itself, else Range's
// batches of kPushBatchSize are halved unsent while above the limit.
struct PushSource {
  PushBody Range;
  PushNextBody Next;
  // Given each body back once it is sent, so that its room can hold a later one.
  std::function<void(std::string&& body)> Recycle;
};
// {"table_name":"<table>","data":[ and ]}
void AppendPushBodyStart(std::string& out, std::string_view table);
void AppendPushBodyEnd(std::string& out);
constexpr std::chrono::milliseconds kDefaultTimeout{300000};
// A body is cut before kPushBatchSize rows when it would pass this (inbound.max_push_bytes).
constexpr size_t kDefaultMaxPushBytes = size_t{8} << 20;
// Requests one push may spend on the parts of refused batches; a table needing more goes on
// next cycle.
constexpr int64_t kDefaultMaxSplitRequests = 100;

struct Client {
  std::string URL;  // paths are appended as they stand
  std::string TenantName;
  state::StateDir State;  // where the tenant's token file is
  http::Client httpClient{kDefaultTimeout, http::kDefaultMaxAnswerBytes};
  // The company's API key from the environment, for logging in again when the token is gone
  // or refused; where it is looked for, named when it is not set (empty: a generic text).
  std::string APIKey;
  std::string APIKeyVariables;
  // Told after every batch a push got through: batches done, batches in all, body bytes
  // sent so far. Empty: nobody is told.
  std::function<void(size_t done, size_t total, size_t bytes)> OnBatchPushed;
  // Told of every part the backend answered, as it answers. Empty: nobody is told.
  std::function<void(const PushedPart&)> OnPartPushed;
  // Told when the backend refuses a push for now (429, 503) and says when to come back, in
  // seconds. Empty: nobody is told.
  std::function<void(int64_t seconds)> OnRetryAfter;
  size_t MaxPushBytes = kDefaultMaxPushBytes;
  int64_t MaxSplitRequests = kDefaultMaxSplitRequests;
  // Set: pushes and heartbeats go there instead of the backend (the GETs still go out).
  DryRunSink* DryRun = nullptr;

  Client(std::string url, std::string tenant, state::StateDir state,
         std::chrono::milliseconds timeout = kDefaultTimeout)
      : URL(std::move(url)),
        TenantName(std::move(tenant)),
        State(std::move(state)),
        httpClient(timeout, http::kDefaultMaxAnswerBytes) {}

  // GET /api/v1/sync/config; an absent or null "data" is an empty list.
  Result<std::vector<SyncMapping>> FetchSyncConfig() const;
  // GET /api/v1/sync/task-statuses.
  Result<std::vector<SyncTaskStatus>> FetchSyncTaskStatuses() const;
  // GET /api/v1/sync/allowed-technicians.
  Result<std::vector<AllowedTechnician>> FetchAllowedTechnicians() const;

  // POST /api/v1/sync/push in batches of kPushBatchSize, body
  // {"table_name":"<table>","data":[<row>,...]}, cut earlier where a body would pass
  // MaxPushBytes. Returns the merged result with Status "success" or "partial" and an ok
  // status. A batch refused for what it holds (400, 413, 422, 500) is pushed again as two
  // halves, recursively, until each part is accepted or one row is refused alone: that row
  // becomes a row error, as does a row above MaxPushBytes (never sent). Any other failure,
  // or MaxSplitRequests spent, stops the push: the later batches are not sent and the error
  // comes back with the result as it stood (the accepted parts' counts and row errors,
  // empty Status). No rows: no request, "success".
  std::pair<PushResult, Status> PushData(std::string_view table, const EncodedRows& rows) const;
  // The same for rows held one compact JSON object per text.
  std::pair<PushResult, Status> PushData(std::string_view table,
                                         const std::vector<std::string>& rows) const;
  // The same for `rows` rows whose batch bodies the caller lays out; the batches are asked
  // for in order, each just before it is sent, and a failure stops the push with its error.
  std::pair<PushResult, Status> PushData(std::string_view table, size_t rows,
                                         const PushSource& source) const;
  std::pair<PushResult, Status> PushData(std::string_view table, size_t rows,
                                         const PushBody& body) const {
    return PushData(table, rows, PushSource{body, nullptr, nullptr});
  }

  // POST /api/v1/sync/heartbeat.
  Status SendHeartbeat(const HeartbeatPayload& payload) const;

  // A request for URL + path with "Authorization: Bearer <token>" and, with a body,
  // "Content-Type: application/json". Fails with "authentication required: <cause>" when no
  // valid token can be had, or with the request builder's error.
  Result<http::Request> authorizedRequest(std::string_view method, std::string_view path,
                                          std::optional<std::string> body) const;
  // Sends an authorized request; a 401 renews the token once and sends it again.
  Result<http::Response> Send(http::Request& req) const;
};

Client NewClient(std::string url, std::string tenant, state::StateDir state);

// The answers' bodies as the client decodes them (reached by the fuzz targets).
Result<std::vector<SyncMapping>> DecodeSyncConfig(std::string_view body);
Result<std::vector<SyncTaskStatus>> DecodeTaskStatuses(std::string_view body);
Result<std::vector<AllowedTechnician>> DecodeAllowedTechnicians(std::string_view body);
Result<PushResult> DecodePushResult(std::string_view body);

}  // namespace brisvane::api
