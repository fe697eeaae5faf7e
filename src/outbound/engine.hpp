#pragma once
// The outbound engine: turns queue items into INSERT, UPDATE and DELETE statements on a
// company database as the mapping files prescribe, after completing order lines, time
// entries and photos with values looked up in that database. Nothing about the target
// tables is built in; every backend table has a YAML mapping file.
//
// Items are applied one by one in one transaction, each behind a savepoint: a failing item is
// undone alone, reported for retry, and never stops the batch. The transaction is prepared
// (two-phase commit), the outcomes are journalled, then it is committed; see journal.hpp.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/value.hpp"
#include "outbound/client.hpp"
#include "outbound/journal.hpp"

namespace brisvane::firebird {
class Connection;
}

namespace brisvane::outbound {

// One mapping file.
struct MappingConfig {
  std::string PostgresTable;           // backend table, compared exactly with an item's table
  std::string FirebirdTable;           // written into the statements as it stands
  std::string Operation;               // insert, update or upsert, in any letter case
  std::string PrimaryKey;              // key column: generated with AutoIncrementQuery, reported
  std::string AutoIncrementQuery;      // yields the current highest key (null for an empty table)
  std::vector<std::string> Returning;  // RETURNING columns of inserts; the first value is read
  std::string Where;                   // condition of updates and deletes, with :key placeholders
  // Firebird column -> payload key, in file order.
  std::vector<std::pair<std::string, std::string>> Columns;
  // Payload key -> value used when the payload lacks the key. YAML scalars keep the kind a
  // core-schema reader gives them: integer, float, bool, null or text.
  std::map<std::string, Value, std::less<>> Defaults;
};

// The outcome of a batch: queue ids done or to retry, and the keys that inserts produced
// (each of those ids is also in done).
struct ApplyResult {
  std::vector<std::string> Done;
  std::vector<std::string> Retry;
  std::vector<ResolvedFirebirdID> Resolved;
  // Set when the outcomes could not be journalled (nothing was committed: the applied items
  // are to retry) or the commit after journalling failed (the applied items stay
  // unacknowledged until a later run has settled the batch).
  std::optional<Error> Halted;
  // Items without an id: neither done nor to retry, only logged.
  size_t Unanswered = 0;
};

// Photo downloads get their own limit: they run outside the queue client.
constexpr std::chrono::milliseconds kImageDownloadTimeout{60000};

struct Engine {
  firebird::Connection* fb = nullptr;  // borrowed; the company run opens and closes it
  std::map<std::string, MappingConfig, std::less<>> mappings;  // by PostgresTable
  // Backend tables whose mapping file was refused -> the file and why. Their items are
  // answered "retry", so nothing is lost while the file is wrong.
  std::map<std::string, std::string, std::less<>> Refused;
  std::chrono::milliseconds ImageTimeout = kImageDownloadTimeout;
  int64_t ImageMaxBytes = http::kDefaultMaxImageBytes;
  // Borrowed; RunSync opens the tenant's journal when none is set. Without one, Apply keeps
  // the keys of its own batch only.
  Journal* journal = nullptr;
  // Named in the description of prepared transactions; RunSync sets it when empty.
  std::string tenant;
  // The longest time the backend may hand out an item again: how long the journal RunSync
  // opens keeps what it needs to apply such an item only once.
  std::chrono::seconds RedeliveryWindow = kKeyLifetime;
  // A dry run: the batch is rolled back instead of prepared and committed, the journal is
  // not written (RunSync works on a copy of it), and the outcomes are those a commit gives.
  bool RollBack = false;
  // Told of every INSERT, UPDATE and DELETE an item runs, with the parameters before their
  // text is encoded for the database. Empty: nobody is told.
  std::function<void(const SyncItem& item, std::string_view sql, const std::vector<Value>& args)>
      OnStatement;

  // Applies the items in order, changing their payloads in place. Never fails as a whole.
  // An item the journal records as done is not applied again but acknowledged as recorded;
  // an item without firebird_id for a record an earlier item inserted gets that key (an
  // update, or a delete of that row) instead of becoming a second row. An insert-only
  // mapping cannot update, so such an item is acknowledged with the key and not applied.
  //
  // A queue id repeated in the batch is applied each time, in order, and acknowledged once,
  // with the outcome of its last occurrence.
  ApplyResult Apply(std::vector<SyncItem>& items);

  // Finds this agent's transactions (this machine, this journal) left in limbo by a crash
  // and commits those whose outcomes the journal recorded, rolling back the others. Must run
  // before Apply: rows in limbo stay locked. Fails when one cannot be settled.
  Status SettleLimbo();
};

// One mapping file as read and checked.
struct MappingFile {
  std::string Path;
  MappingConfig Mapping;
  // Why the file is refused ("" when it is used): an unknown key (with its line and the key
  // probably meant), no firebird_table, or an operation other than insert, update or upsert.
  std::string Problem;
};

// Every "*.yaml" file of the folder (exactly that lower-case ending) in name order, except
// files without postgres_table that have nothing else wrong. Fails when the folder is missing
// ("outbound mappings directory not found: <dir>", kind not_found) or cannot be listed, or a
// file cannot be read or parsed.
Result<std::vector<MappingFile>> ReadMappingFiles(std::string_view dir);

// The mappings of ReadMappingFiles; a later file with the same postgres_table replaces an
// earlier one, and a refused file's table goes to `refused`. Fails as ReadMappingFiles does,
// when a refused file names no postgres_table (its items could not be told apart), or when no
// mapping results ("no outbound mappings in <dir>"): an engine without mappings would
// acknowledge every queued change as done without writing it.
Result<Engine> NewEngine(firebird::Connection& fb, std::string_view mappingsDir);

// One outbound run: fetch up to 100 items, apply them, acknowledge them, with the tenant's
// journal (JournalPath(client.TenantName)) unless the engine has one. Fails when the journal
// cannot be loaded (nothing is fetched), when the fetch or the acknowledgement fails, or when
// an outcome could not be journalled (after acknowledging what was applied); item failures
// become retry entries.
// `counts`, when given, receives how many items were applied and how many are to be retried.
struct RunCounts {
  size_t Applied = 0;
  size_t Retry = 0;
};
Status RunSync(const Client& client, Engine& engine, RunCounts* counts = nullptr);

// Settles the tenant's batches left in limbo (Engine::SettleLimbo) as soon as the company's
// database is open: their rows stay locked until then, and the inbound read meets them first.
Status SettleInterrupted(firebird::Connection& fb, const state::StateDir& dir,
                         std::string_view tenant);

}  // namespace brisvane::outbound
