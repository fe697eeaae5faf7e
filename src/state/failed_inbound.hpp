#pragma once
// The failed-row store: rows that the backend rejected, kept in a JSON file under the state
// folder until a later run pushes them again successfully. The file maps backend table names
// to {"rejections": [...], "rows": [...]}, each row exactly in its pushed JSON form and beside
// it, at the same position, what is known of its rejections ({"cycles", "error", "first",
// "last"}, null when unknown: files of older versions have no "rejections"); read back,
// integers keep every digit (within int64), other numbers are 64-bit floats and timestamps
// and decimals are text, which is how they are pushed again.
// It is written whole on every change (two-space indentation, keys in byte order, no line
// feed at the end) and replaced atomically, so a crash never leaves half a file.
//
// Kept rows are held as their compact JSON text, not as Rows: a store of 100,000 wide rows is
// then a few tens of megabytes read in one pass instead of millions of map nodes.
//
// A store object holds its path and which rows it has counted; the lock makes each read and
// each write of the file exclusive. AddRows and RemoveRows are a Load, a change and a Save,
// not atomic as a whole: one thread changes a store at a time.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "core/thread_annotations.hpp"
#include "core/value.hpp"
#include "state/state_dir.hpp"

namespace brisvane::state {

// What is known of a kept row's rejections; Cycles 0: nothing (kept by an older version).
struct RowRejection {
  std::string Error;   // the backend's text from the last answer that rejected it
  int64_t Cycles = 0;  // cycles in which it was rejected
  int64_t First = 0;   // Unix seconds of the first and the last rejection
  int64_t Last = 0;
  friend bool operator==(const RowRejection&, const RowRejection&) = default;
};

struct TableFailed {
  // Each row as one compact JSON object, the form it is pushed in (json::Writer's compact
  // form of decode's exact value: integers with every digit, other numbers as 64-bit floats,
  // timestamps and decimals as text).
  std::vector<std::string> Rows;
  // Position by position with Rows; shorter (to empty) where nothing is known.
  std::vector<RowRejection> Rejections;

  const RowRejection& RejectionAt(size_t i) const;
};

// Backend table name -> its kept rows.
using FailedCollection = std::map<std::string, TableFailed, std::less<>>;

class FailedInbound {
 public:
  explicit FailedInbound(std::string path) : path_(std::move(path)) {}
  FailedInbound(const FailedInbound&) = delete;
  FailedInbound& operator=(const FailedInbound&) = delete;

  // The whole collection. A missing or empty file, a top-level null and a null table entry
  // read as empty. "failed to read failed inbound state: %w" (the cause names the file; a
  // link, FIFO or folder in its place is refused), "failed to decode failed inbound state
  // <path>: %w".
  Result<FailedCollection> Load();
  // Replaces the file (0644). "failed to encode failed inbound state: %w",
  // "failed to write failed inbound state: %w".
  Status Save(const FailedCollection& c);
  // Appends the rows (JSON objects) to the table's list, leaving out rows equal (mapsEqual)
  // to one already kept or to an earlier row of the same call. A file that cannot be read or
  // decoded is left as it is and its error returned, as is a row that is not a JSON object
  // ("row %d is not a JSON object: %w").
  // Each row given counts as rejected now with errors[i] (missing or empty: no new text):
  // a kept row's count goes up once per store object, which lives for one cycle, however
  // often the cycle rejects it.
  Status AddRows(std::string_view table, const std::vector<std::string>& rows,
                 const std::vector<std::string>& errors = {});
  // Removes every kept row of the table equal (mapsEqual) to one of `rows`; the table's
  // entry goes when its last row does. No rows, or no entry for the table: nothing is read
  // or written.
  Status RemoveRows(std::string_view table, const std::vector<std::string>& rows);

  const std::string& Path() const { return path_; }
  // A dry run: the file is read as usual, and every change is taken as made but not written.
  void SetReadOnly() { readOnly_ = true; }

 private:
  Mutex mu_;  // held by every read and write of the file
  std::string path_;
  bool readOnly_ = false;
  // Table and identity of the rows counted by this object's AddRows.
  std::unordered_set<std::string> counted_;
};

// A store for <state folder>/<fileName>, creating the folder (0755); the file is not touched.
// "failed to create state dir: %w".
Result<std::unique_ptr<FailedInbound>> NewFailedInbound(const StateDir& dir,
                                                        std::string_view fileName);
// NewFailedInbound(dir, "failed_inbound.json").
Result<std::unique_ptr<FailedInbound>> NewDefaultFailedInbound(const StateDir& dir);

// The file of one company's store: "failed_inbound.json" when one company is configured, so
// a single-company installation keeps the usual file; with several, the tenant made safe
// for a file name (SafeFileName) goes into
// the name, "failed_inbound_<tenant>.json", so rows are retried only through the company
// whose export rejected them.
std::string FailedInboundFileName(std::string_view tenantID, bool severalCompanies);

// Same number of fields, and every field of a present in b with the same text form ("%v");
// null equals only null. So the text 5, the integer 5 and the float 5.0 are equal.
bool mapsEqual(const Row& a, const Row& b);
bool containsRow(const std::vector<Row>& rows, const Row& row);
// A text equal for two rows exactly when mapsEqual holds, so equal rows can be found by
// hashing instead of comparing every pair.
std::string RowIdentity(const Row& r);

// The file's content for a collection (exposed for tests of the format).
Result<std::string> EncodeFailedCollection(const FailedCollection& c);
// A file's content read back: in one pass when it is of the usual shape, else through a full
// decode whose errors say what is wrong. Both give the same collection for the same text.
Result<FailedCollection> DecodeFailedCollection(std::string_view data);
Result<FailedCollection> DecodeFailedCollectionInFull(std::string_view data);

}  // namespace brisvane::state
