#pragma once
// The inbound engine: one company's Firebird tables to the backend. The company run builds
// one Engine per company and cycle and calls Run once: the retry of rows kept in the
// failed-row store, the sync configuration, the allowed task statuses and technicians, then
// one table export per mapping in a fixed table order. A failing table does not stop the
// others.
//
// The engine owns none of its collaborators: the client, the connection, the sync log and
// the failed-row store belong to the company run (the last two may be absent: null), and
// must outlive the engine. Single-threaded.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "core/error.hpp"
#include "firebird/connection.hpp"
#include "logger/logger.hpp"
#include "state/failed_inbound.hpp"
#include "sync/transforms.hpp"

namespace brisvane::sync {

// What one run did, for the cycle's summary.
struct InboundStats {
  int Tables = 0;                         // mapped tables the run was to export
  int TablesDone = 0;                     // of those, exported (or found empty) without an error
  int TablesNotTried = 0;                 // of those, left for the next cycle after a time-out
  int64_t RowsPushed = 0;                 // rows sent in completed pushes
  int64_t RowsRejected = 0;               // of those, rows the backend rejected (kept for a retry)
  int64_t RowsNotKept = 0;                // of the rejected, rows the failed-row file did not take
  int64_t RowsRead = 0;                   // changed-rows mode: rows read
  int64_t RowsUnchanged = 0;              // changed-rows mode: rows read the backend already holds
  int64_t RowsSkipped = 0;                // rows left out on scan errors
  std::optional<std::string> FirstError;  // the run's first failure, if any

  void Fail(const Error& err) {
    if (!FirstError) FirstError = err.message();
  }
};

// Live progress of a table export, drawn by the caller (on a terminal). Called on the
// engine's thread, often: implementations keep their own pace.
class TableProgress {
 public:
  virtual ~TableProgress() = default;
  virtual void Reading(std::string_view table, size_t rows) = 0;
  virtual void Pushing(std::string_view table, size_t batchesDone, size_t batches,
                       size_t bytes) = 0;
  // The table's reading or pushing has ended; whatever is drawn is taken away.
  virtual void Clear() = 0;
};

// Changed-rows mode: a table is read from its watermark on and only rows whose hash differs
// from the pushed-row index are pushed; see state/pushed_index.hpp.
struct ChangedRowsOptions {
  std::string IndexDir;          // the company's index folder (created when missing)
  std::string APIURL;            // an index written for another backend is not trusted
  int FullPushHours = 24;        // every row is read at least this often; 0: only when needed
  std::function<int64_t()> Now;  // Unix seconds; null: the system clock
  // A dry run: the index is read as usual but neither written nor its folder created, so
  // the next cycle reads from the same watermark.
  bool ReadOnly = false;
};

// Changed-rows mode: the database header, read once per company cycle before the first
// table's read and used by every table of the cycle.
struct ChangedRowsCycle {
  bool Ready = false;
  int64_t OldestActive = 0;
  int64_t NextTransaction = 0;
  std::string DatabaseID;  // the creation time, as text
};

namespace detail {
struct TableRead;
struct ChangedTable;
}  // namespace detail

struct Engine {
  api::Client& APIClient;
  firebird::Connection& FBDriver;
  logger::Logger* Logger;             // the sync log; null: no records are written
  state::FailedInbound* FailedState;  // null: rejected rows are neither kept nor retried
  std::string TenantID;
  std::string CompanyName;
  InboundStats Stats;
  TableProgress* Progress = nullptr;                // null: no live progress
  const ChangedRowsOptions* ChangedRows = nullptr;  // null: every row is read and pushed
  ChangedRowsCycle ChangedCycle{};                  // filled by the cycle's first table

  // Retry, configuration, filter sets, every mapped table. Fails only with
  // "failed to fetch sync config: %w"; table failures are logged and the run goes on.
  Status Run();
  // Pushes the kept rows again, table by table, and removes those the backend now accepts.
  // Fails only with "failed to load failed inbound state: %w".
  Status RetryFailedInbound();
  // Codes of the task statuses that may be exported.
  Result<StringSet> loadAllowedTaskStatuses();
  // Non-empty Firebird keys of the allowed technicians.
  Result<StringSet> loadAllowedTechnicians();

  // Exports one mapped table: reads it whole, converts, applies the table's step, pushes it,
  // writes one sync log record and keeps the rejected rows. An empty table, or one emptied
  // by its filter, is a success without a push. A plain table is held as the server sent it
  // (a RowStore) and each batch is encoded while the one before it is sent; a table with a
  // step is held as the JSON rows the step produced.
  //   - a mapping name that is not a plain identifier: "invalid identifier in mapping for
  //     firebird table %q: ..." (no statement is sent);
  //   - the statement fails: "error querying firebird table %s: %w";
  //   - reading stops on an error: "error reading firebird table %s: %w" (nothing pushed);
  //   - the push fails: "backend rejected data for %s: %w" (no row kept).
  // Each of these also writes a "failed" record with the error text to the sync log.
  Status syncTable(const api::SyncMapping& mapping, const StringSet* allowedTaskStatuses,
                   const StringSet* allowedTechnicians);

 private:
  // The two halves of syncTable: the table into `read` (its rows held for the push), then
  // the push of what is held, with the sync log record and the rejected rows.
  Status readTable(const api::SyncMapping& mapping, const TableStep& step,
                   detail::ChangedTable* changed, detail::TableRead& read);
  Status pushTable(const api::SyncMapping& mapping, const StringSet* allowedTechnicians,
                   detail::ChangedTable* changed, detail::TableRead& read);
  // Loads the table's index and decides between a read from its watermark and a full read.
  Status prepareChanged(const api::SyncMapping& mapping, const StringSet* allowedTaskStatuses,
                        const StringSet* allowedTechnicians, detail::ChangedTable& changed);
  void logFailure(std::string_view table, const Error& err);
  // The sync log record of one push (table export or retry), without errors or message.
  logger::Entry pushRecord(std::string_view table, size_t rowsTotal, const api::PushResult& result,
                           const Status& pushErr) const;
};

Engine NewEngine(api::Client& apiClient, firebird::Connection& fb, logger::Logger* lg,
                 state::FailedInbound* failed, std::string tenantID, std::string companyName);

}  // namespace brisvane::sync
