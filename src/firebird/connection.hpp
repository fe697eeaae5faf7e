#pragma once
// One company database over the official Firebird client, with character set NONE: text
// crosses the connection as the stored bytes. Every statement commits on its own: Exec and
// QueryRow run in a transaction of their own, a cursor from Query owns its transaction and
// commits it when closed; except while a Transaction from Begin is open: then they all run
// in it, and nothing is committed until it is. A Connection is used by one caller at a time.
// Exec and QueryRow keep their prepared statements for reuse (a few dozen, by SQL text) until
// Close or a DDL statement on this connection; meanwhile DDL of other connections on the
// tables those statements use waits for them (or fails with "object in use").

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/value.hpp"

namespace brisvane::firebird {

namespace detail {
struct ConnectionState;
class LocalClock;
class RowReader;
}  // namespace detail

class Rows;         // a cursor: owns its statement and transaction
class RowResult;    // the single-row result of QueryRow
class Transaction;  // statements that commit together

// A transaction prepared (first phase of a two-phase commit) and never finished: its
// attachment went away between prepare and commit.
struct LimboTransaction {
  int64_t id = 0;
  std::string Description;  // as given to Transaction::Prepare
};

struct ConnectOptions;

class Connection {
 public:
  explicit Connection(std::unique_ptr<detail::ConnectionState> state);
  ~Connection();  // closes if still open
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // SQL passed unchanged; positional '?' args: Value of kind null, bool, integer, float64,
  // text, bytes, timestamp (year 0 -> TIME, else TIMESTAMP). Text and bytes are the ERP's
  // Windows-1252 (text is UTF-8 under UseUtf8Text): sent unchanged to NONE and WIN1252
  // columns, converted into the set of any other text column.
  Result<std::unique_ptr<Rows>> Query(std::string_view sql, std::span<const Value> args = {});
  Status Exec(std::string_view sql, std::span<const Value> args = {});
  // Exec giving the number of rows the statement inserted, changed or deleted.
  Result<int64_t> ExecCount(std::string_view sql, std::span<const Value> args = {});
  RowResult QueryRow(std::string_view sql, std::span<const Value> args = {});

  // Starts a write transaction (read committed, waiting on locks) that every statement of
  // this connection runs in until it is committed or rolled back. One at a time; it must
  // end before the connection is closed.
  Result<std::unique_ptr<Transaction>> Begin();

  // Every transaction in limbo in this database that was prepared with a description.
  Result<std::vector<LimboTransaction>> LimboTransactions();
  // Commits or rolls back a transaction in limbo.
  Status SettleLimbo(int64_t id, bool commit);

  // Asks the server for an answer: fails once the link to it is lost.
  Status Ping();

  // On, a text argument is UTF-8 text and is written in the set of the column it goes to
  // (Windows-1252 for NONE and WIN1252 columns and for targets that are not text), so a
  // character that Windows-1252 lacks reaches a column that can hold it; byte strings stay the
  // ERP's bytes. Gives the setting it replaces.
  bool UseUtf8Text(bool on);

  // A server of a newer major version than the client library hands its newer types over as
  // text (or UTC instants); a table's columns get their declared kind back, the result of an
  // expression keeps that text.
  bool NewerTypesAsText() const;

  // Row counts for the dashboard; a failure gives the error (callers show 0).
  Result<int64_t> GetTableCount();
  Result<int64_t> GetClientCount();
  Result<int64_t> GetVesselCount();
  Result<int64_t> GetWorkOrderCount();
  Result<int64_t> GetTechnicianCount();
  Result<int64_t> GetArticleCount();

  // Detaches. Cursors still open must be closed first; a second Close does nothing.
  Status Close();

 private:
  friend Result<std::unique_ptr<Connection>> NewConnection(std::string_view, const ConnectOptions&);
  // Session settings for a server newer than the client library.
  Status adaptToServer(unsigned clientMajor);
  Status applyDeclared(detail::RowReader& reader);

  std::unique_ptr<detail::ConnectionState> state_;
};

// Parses the connection string ("user:password@host:port/database?charset=NONE") and
// attaches. "failed to connect to Firebird: %w" for a connection string that cannot be
// read, "failed to ping Firebird: %w" when attaching or pinging fails (the client's own
// message on one line; never the password).
struct ConnectOptions {
  // The attachment leaves the old record versions its reads meet to the server's own
  // collector instead of removing them as it goes: after many rows were updated, the first
  // scan of a table would otherwise write back every page it cleaned on the way.
  bool LeaveGarbage = false;
};
Result<std::unique_ptr<Connection>> NewConnection(std::string_view dsn,
                                                  const ConnectOptions& options = {});

// The parts of a connection string. The values are not escaped, so the password may hold
// ':', '@', '/' and '?'; the host part after the last fitting '@' decides.
struct DsnParts {
  std::string User;
  std::string Password;
  std::string Host;  // without brackets for an IPv6 literal
  int Port = 0;
  std::string database;
  std::string Charset;  // from "?charset=", empty when absent
};
Result<DsnParts> ParseDsn(std::string_view dsn);
// "host/port:database" as the client library takes it ("[v6]/port:..." for IPv6).
std::string ClientPath(const DsnParts& parts);

// One value of a row held in a RowStore, in the server's binary form. The bytes belong to
// the store.
struct PackedValue {
  enum class Kind : uint8_t {
    null,
    boolean,
    integer,  // 2, 4 or 8 bytes
    decimal,  // the unscaled integer, 2, 4 or 8 bytes; `scale` digits after the point
    float32,
    float64,
    text,   // CHAR (trailing blanks cut) and text blobs: Scan gives text
    bytes,  // VARCHAR, octets and binary blobs: Scan gives a byte string
    date,   // the server's day number
    time,   // the server's time of day
    timestamp,
    utf8,          // text of a column in another character set, already in UTF-8
    decimalText,   // plain decimal text (decimal floats, 128-bit decimals with a scale)
    integerText,   // plain integer text (128-bit integers)
    timestampUtc,  // a value with a time zone: the server's date and time of day in UTC
    timeUtc
  };
  Kind kind = Kind::null;
  uint8_t Scale = 0;
  uint32_t Size = 0;
  const unsigned char* data = nullptr;

  int64_t Integer() const;  // integer and decimal
  double Float64() const;   // float32 and float64
  bool Boolean() const { return data[0] != 0; }
  std::string_view Raw() const { return {reinterpret_cast<const char*>(data), Size}; }
};

// Rows of a cursor held as the server sent them: each value in its binary width, text as its
// bytes with a length, nulls as a bitmap, rows packed one after the other in blocks of a few
// MB. Filling one costs little more than the fetch itself; turning values into Values (or
// anything else) is left until they are read back. Rows::Pack fills it; one thread at a time.
class RowStore {
 public:
  RowStore();
  ~RowStore();
  RowStore(const RowStore&) = delete;
  RowStore& operator=(const RowStore&) = delete;

  size_t size() const { return rowStart_.size(); }
  bool empty() const { return rowStart_.empty(); }
  // The values of row i (i < size()), one per column in select-list order. The views stay
  // valid until Clear or destruction. Returns the row's packed size, which bounds every
  // value's bytes together.
  size_t Read(size_t i, std::vector<PackedValue>& out) const;
  // What column c holds when it is not null, and its scale; for rows of this statement only
  // once one is held.
  PackedValue::Kind ColumnKind(size_t c) const { return cols_[c].kind; }
  uint8_t ColumnScale(size_t c) const { return cols_[c].Scale; }
  size_t ColumnCount() const { return cols_.size(); }
  // A date, time or timestamp as Scan delivers it (local wall time in the local zone).
  Timestamp TimestampOf(const PackedValue& v);
  // Any value as Scan delivers it.
  Value ValueOf(const PackedValue& v);
  // The first row holding a float that is NaN or infinite; size() when there is none.
  size_t FirstNonFinite() const { return std::min(nonFinite_, size()); }
  size_t HeldBytes() const;
  // The packed bytes of row i (nulls bitmap and values): equal bytes, equal values.
  std::string_view RowBytes(size_t i) const;
  std::string_view LastRowBytes() const;
  // Forgets the last row, as if it had not been packed.
  void DropLast();
  // Forgets the rows from `from` on whose keep[row - from] is false; those kept move up in
  // order. None of those rows may hold a non-finite float.
  void DropRows(size_t from, const std::vector<bool>& keep);
  // Gives back the memory of the spare blocks and of those that hold only rows before `row`,
  // for a store read front to back once more before it goes: no row is packed any more, and
  // those rows are not read again.
  void ReleaseRowsBefore(size_t row);
  // Forgets the rows, keeping the blocks for the next ones.
  void Clear();

 private:
  friend class detail::RowReader;
  struct Column {
    PackedValue::Kind kind;
    uint8_t Scale;
    uint8_t width;  // bytes of a fixed-width value; 0: text, with its length in front
    bool LongText;  // blobs: a 4-byte length in front, else 2 bytes
  };
  struct Block {
    std::unique_ptr<unsigned char, void (*)(void*)> data{nullptr, nullptr};
    size_t Capacity = 0;
    size_t Used = 0;
    size_t FirstRow = 0;
  };
  // Room for a row of up to n bytes; the row is taken by commit().
  unsigned char* reserve(size_t n);
  unsigned char* nextBlock(size_t n);
  void commit(size_t n, bool nonFinite);
  size_t blockOf(size_t row) const;
  void allocate(Block& b, size_t n);
  void joinPrefault();

  std::vector<Column> cols_;
  std::vector<Block> blocks_;  // [0, current_] in row order hold rows; the rest are spare
  size_t current_ = 0;
  std::vector<uint32_t> rowStart_;  // offset of each row in its block
  size_t nonFinite_ = SIZE_MAX;
  std::unique_ptr<detail::LocalClock> clock_;
  // Faults in the spare block after the current one, so the reading thread does not wait for
  // the kernel to clear its pages.
  std::thread prefault_;
};

// Ends with Commit or Rollback; destroyed before, it rolls back. While it is open, the
// connection's statements run in it.
class Transaction {
 public:
  struct State;
  explicit Transaction(std::unique_ptr<State> state);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Savepoints: a failed part is undone without losing what ran before it.
  Status Savepoint(std::string_view name);
  Status RollbackTo(std::string_view name);
  Status Release(std::string_view name);

  // First phase of a two-phase commit: from here the transaction survives the death of this
  // process (in limbo, found again through LimboTransactions by its description) until it is
  // committed or rolled back.
  Status Prepare(std::string_view description);
  Status Commit();
  Status Rollback();

 private:
  std::unique_ptr<State> state_;
};

// A cursor over the rows of a query. Closing commits its transaction; destroying an
// unclosed cursor closes it.
class Rows {
 public:
  struct State;
  explicit Rows(std::unique_ptr<State> state);
  ~Rows();
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  const std::vector<std::string>& Columns() const;  // names as the server reports (alias)
  // A column the agent cannot convert ("column QTY of ARR is an array, which cannot be sent;
  // leave it out of the mapping"): known before the first row is read.
  Status Convertible() const;
  bool Next();                           // false at the end or on an error (then Err())
  Status Scan(std::vector<Value>& out);  // one Value per column, reusing out's storage
  // Appends the current row to `out` without making Values. A store takes its column layout
  // from the first cursor that fills it (after Clear, from the next one).
  Status Pack(RowStore& out);
  Status Err() const;  // the error that ended iteration, if any
  Status Close();      // ends the cursor and commits its transaction

 private:
  std::unique_ptr<State> state_;
};

// Typed reads of one delivered value. Text targets take text and bytes as they are, numbers
// as their text, timestamps as RFC 3339; numeric targets take any number or a text holding a
// decimal number (an integer target needs a whole number). Null fails for plain targets and
// gives nullopt for optional ones.
Status ScanInto(const Value& v, std::string& out);
Status ScanInto(const Value& v, int64_t& out);
Status ScanInto(const Value& v, double& out);
Status ScanInto(const Value& v, std::optional<int64_t>& out);
Status ScanInto(const Value& v, std::optional<double>& out);
Status ScanInto(const Value& v, Value& out);

template <class T>
concept ValueScanner = requires(T& t, const Value& v) {
  { t.ScanValue(v) } -> std::same_as<Status>;
};

class RowResult {
 public:
  explicit RowResult(Error err) : err_(std::move(err)) {}
  RowResult(std::vector<std::string> columns, std::vector<Value> row)
      : columns_(std::move(columns)), row_(std::move(row)) {}

  // Reads the first row into the targets, column by column in select-list order. Targets:
  // std::string, int64_t, double, std::optional<int64_t>, std::optional<double>, Value, and
  // any type with a member `Status ScanValue(const Value&)` (its own reading rule; gets the
  // value exactly as delivered). No row -> error, targets untouched. Targets before a
  // failing column keep what they received.
  template <class... T>
  Status Scan(T&... targets) {
    if (err_) return *err_;
    if (sizeof...(T) > row_.size()) {
      return Error(countError(sizeof...(T), row_.size()));
    }
    size_t i = 0;
    Status st;
    (void)((st = scanOne(i, targets), ++i, st.has_value()) && ...);
    return st;
  }

  // The statement's error, if it failed or produced no row (kind not_found).
  const std::optional<Error>& Err() const { return err_; }
  const std::vector<std::string>& Columns() const { return columns_; }
  const std::vector<Value>& Values() const { return row_; }

 private:
  template <class T>
  Status scanOne(size_t i, T& target) {
    Status st;
    if constexpr (ValueScanner<T>) {
      st = target.ScanValue(row_[i]);
    } else {
      st = ScanInto(row_[i], target);
    }
    if (!st) return std::move(st.error()).wrap(scanContext(i));
    return st;
  }
  std::string scanContext(size_t i) const;
  static std::string countError(size_t want, size_t have);

  std::optional<Error> err_;
  std::vector<std::string> columns_;
  std::vector<Value> row_;
};

}  // namespace brisvane::firebird
