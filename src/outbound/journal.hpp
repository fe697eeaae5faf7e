#pragma once
// The outbound journal: what this agent already did with each queue item, kept per tenant in
// <state folder>/outbound_journal_<tenant>.json until the backend has taken the acknowledgement.
// It makes applying effectively once:
//
// - Each item's outcome is written (atomically) right after the item is applied and before
//   the acknowledgement is sent. An item the backend hands out again because an
//   acknowledgement got lost is not applied again: it is acknowledged with the recorded
//   outcome. A recorded "retry" is applied again: the item failed, so its statement wrote
//   nothing.
// - The key an insert produced is kept by table and backend record id. A later item for the
//   same record that still carries no firebird_id (a line created and corrected before the
//   backend learned its key) is applied with that key, so it updates the row instead of
//   inserting a second one. A key stays until the backend has taken the acknowledgement that
//   reported it (until then any later item may lack it) and then for the redelivery window
//   after its last use: the longest time the backend may hand out an item queued before it
//   learned the key (kKeyLifetime unless configured).
//
// - A batch's writes are prepared (two-phase commit) before its outcomes are written, and
//   committed after. The outcomes go with the prepared transaction's name; a transaction
//   left in limbo by a crash is committed at the next start when its name was recorded, and
//   rolled back otherwise. So a statement is committed exactly once whenever the process dies.
//
// The file: {"items":{"<queue id>":{"outcome":"done"|"retry","table":..,"record_id":..,
// "firebird_id":..,"at":<unix s>}},"keys":{"<table>":{"<record id>":{"acked":<bool>,
// "firebird_id":..,"at":<unix s>}}},"prepared":{"<transaction name>":<unix s>}}, two-space
// indentation, keys in byte order; "prepared" only when it holds any. When the journal is
// loaded, items older than the window (their acknowledgement never came back) and
// acknowledged keys unused for longer than it are dropped; a key without "acked" (a file from
// before it was recorded) counts as acknowledged.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "state/state_dir.hpp"

namespace brisvane::outbound {

constexpr std::chrono::seconds kKeyLifetime{7 * 24 * 3600};

struct JournalItem {
  std::string Outcome;  // "done" or "retry"
  std::string Table;
  std::string RecordID;
  std::string FirebirdID;  // the key an insert produced, empty when none
  int64_t At = 0;          // Unix seconds when recorded
};

struct JournalKey {
  std::string FirebirdID;
  int64_t At = 0;      // Unix seconds of the last use
  bool Acked = false;  // the backend took an acknowledgement that reported it
};

class Journal {
 public:
  // A journal kept only in memory (for a batch applied without a file).
  Journal() = default;

  // Loads the file at `path`; a missing or empty file is an empty journal. A file that
  // cannot be read or decoded fails ("failed to read outbound journal %s: %w", "failed to
  // decode outbound journal %s: %w") and is left as it is: applying without it could insert
  // rows a second time.
  // `window` is how long entries are kept (see above).
  static Result<Journal> Open(std::string path, int64_t nowUnix,
                              std::chrono::seconds window = kKeyLifetime);

  const JournalItem* Find(std::string_view queueID) const;
  // The key an earlier insert produced for the backend record, if still kept; using it
  // renews it.
  std::optional<std::string> KeyFor(std::string_view table, std::string_view recordID,
                                    int64_t nowUnix);

  // Records one item's outcome (and its key by table and record id) and writes the file.
  Status Record(std::string_view queueID, JournalItem item);
  // Record without writing the file: Save writes what was put.
  void Put(std::string_view queueID, JournalItem item);
  Status Save() const { return save(); }
  // Drops the key of a record (its row is gone).
  void ForgetKey(std::string_view table, std::string_view recordID);

  // Names of prepared transactions whose outcomes are recorded: to commit, not roll back.
  void AddPrepared(std::string name, int64_t nowUnix) { prepared_[std::move(name)] = nowUnix; }
  bool IsPrepared(std::string_view name) const { return prepared_.contains(name); }
  // Forgets them all, once no transaction of theirs can be in limbo any more.
  void ClearPrepared() { prepared_.clear(); }
  // Drops the items an acknowledgement covered, marks the keys they reported as acknowledged
  // (used at `nowUnix` when given), and writes the file when anything changed.
  Status Acknowledged(const std::vector<std::string>& queueIDs, int64_t nowUnix = 0);

  const std::string& Path() const { return path_; }
  // A copy that is never written: a dry run reads the journal and leaves its file alone.
  Journal InMemory() const {
    Journal j = *this;
    j.path_.clear();
    return j;
  }
  // The file's content as it is written.
  std::string Encode() const;
  size_t ItemCount() const { return items_.size(); }

 private:
  Status save() const;

  std::string path_;  // empty: memory only
  std::map<std::string, JournalItem, std::less<>> items_;
  std::map<std::string, std::map<std::string, JournalKey, std::less<>>, std::less<>> keys_;
  std::map<std::string, int64_t, std::less<>> prepared_;
};

// <state folder>/outbound_journal_<tenant>.json, the tenant made safe as for token files
// (state::SafeFileName). Creates the state folder (0755).
Result<std::string> JournalPath(const state::StateDir& dir, std::string_view tenant);
// The file name alone: "outbound_journal_<tenant made safe>.json".
std::string JournalFileName(std::string_view tenant);

}  // namespace brisvane::outbound
