#include "firebird/connection.hpp"

#include <fmt/format.h>

#include "firebird/client.hpp"
#include "firebird/params.hpp"
#include "firebird/row_reader.hpp"
#include "firebird/statement_cache.hpp"

namespace brisvane::firebird {

using namespace Firebird;
using detail::CachedStatement;
using detail::ConnectionState;
using detail::FbStatus;
using detail::InputMessage;
using detail::Ref;
using detail::RowReader;
using detail::StatementCache;

namespace detail {

struct ConnectionState {
  FbStatus st;
  Ref<IAttachment> att;
  // The open Transaction from Begin, if any: statements run in it instead of their own.
  ITransaction* shared = nullptr;
  // Statements of Exec and QueryRow; declared after att so that they go before it.
  StatementCache cache;
};

}  // namespace detail

namespace {

constexpr unsigned kDialect = 3;
// A server that accepts the connection but never answers would hold the attach for minutes.
constexpr int kConnectTimeoutSeconds = 15;

Error noRow() {
  return Error("no rows in result set", ErrorKind::not_found);
}

// A statement with its arguments bound, in a transaction of its own. Whatever is still held
// when it goes away is rolled back, and the statement freed: one that failed is never reused.
struct Prepared {
  Ref<ITransaction> tra;           // owned: the statement's own transaction
  ITransaction* shared = nullptr;  // or the connection's open Transaction
  Ref<IStatement> stmt;
  InputMessage in;
  unsigned type = 0;
  unsigned flags = 0;
  bool writes = false;              // a SELECT refused in a read-only transaction before
  bool readOnly = false;            // the current transaction
  StatementCache* cache = nullptr;  // where the statement goes back after a successful run
  std::string_view sql;

  Prepared() = default;
  Prepared(Prepared&&) = default;
  ~Prepared() {
    stmt.reset();
    detail::rollback(tra);
  }

  bool hasCursor() const { return (flags & IStatement::FLAG_HAS_CURSOR) != 0; }
  ITransaction* t() const { return shared != nullptr ? shared : tra.get(); }

  // With `reuse`, a statement prepared earlier for the same text is taken from the cache, and
  // a cacheable one goes back to it in finish().
  Status prepare(ConnectionState& conn, std::string_view text, std::span<const Value> args,
                 FbStatus& st, bool reuse) {
    IAttachment* att = conn.att.get();
    if (reuse) {
      CachedStatement cached = conn.cache.take(text);
      if (cached) {
        stmt = std::move(cached.stmt);
        type = cached.type;
        flags = cached.flags;
        writes = cached.writes;
      }
    }
    // A SELECT from the cache runs in a read-only transaction: the server starts those as
    // already committed, so they skip the commit's write to disk that a write transaction pays
    // even when it changed nothing. One that writes after all (through a procedure) is run
    // again in a write transaction by run(). A fresh statement needs a transaction to be
    // prepared in before its kind is known, and keeps that one.
    shared = conn.shared;
    readOnly = shared == nullptr && stmt && type == isc_info_sql_stmt_select && !writes;
    if (shared == nullptr) {
      tra.reset(detail::startTransaction(att, st, readOnly));
      if (st.failed()) return st.error();
    }
    if (!stmt) {
      stmt.reset(att->prepare(st.get(), t(), static_cast<unsigned>(text.size()), text.data(),
                              kDialect, IStatement::PREPARE_PREFETCH_METADATA));
      if (st.failed()) return st.error();
      type = stmt->getType(st.get());
      if (st.failed()) return st.error();
      flags = stmt->getFlags(st.get());
      if (st.failed()) return st.error();
      // Kept statements lock their tables: DDL on them would fail with "object in use".
      if (!StatementCache::cacheable(type)) conn.cache.clear();
    }
    if (reuse && StatementCache::cacheable(type)) {
      cache = &conn.cache;
      sql = text;
    }
    // Described per call: the same text may get arguments of other kinds (NULL, longer text).
    return in.build(stmt.get(), args, att, t(), st);
  }

  // Runs `body` (everything after prepare(), finish() included). When the server refused it
  // in a read-only transaction, it runs again in a write one, and the statement keeps that.
  template <class F>
  Status run(IAttachment* att, std::span<const Value> args, FbStatus& st, F&& body) {
    Status s = body();
    // The status still holds the failed call: body returns right after it.
    if (s || !readOnly || !st.hasCode(isc_read_only_trans)) return s;
    detail::rollback(tra);
    readOnly = false;
    writes = true;
    tra.reset(detail::startTransaction(att, st));
    if (st.failed()) return st.error();
    BV_TRY(in.build(stmt.get(), args, att, tra.get(), st), "");  // blobs of the new transaction
    return body();
  }

  Status initReader(RowReader& reader, FbStatus& st) {
    Ref<IMessageMetadata> out(stmt->getOutputMetadata(st.get()));
    if (st.failed()) return st.error();
    return reader.init(out.get(), st);
  }

  // Runs a statement without a cursor; its output (RETURNING) lands in the reader's buffer.
  Status execute(RowReader& reader, FbStatus& st) {
    bool out = reader.size() > 0;
    stmt->execute(st.get(), t(), in.metadata(), in.buffer(), out ? reader.metadata() : nullptr,
                  out ? reader.buffer() : nullptr);
    if (st.failed()) return st.error();
    return ok();
  }

  // Any cursor must be closed by now. A statement stays valid after its transaction ends, so
  // a cached one is returned only once the commit succeeded.
  Status finish(FbStatus& st) {
    if (cache != nullptr) {
      if (shared == nullptr) BV_TRY(detail::commit(tra, st), "");
      cache->put(sql, CachedStatement{std::move(stmt), type, flags, writes});
      return ok();
    }
    BV_TRY(detail::freeStatement(stmt, st), "");
    if (shared != nullptr) return ok();
    return detail::commit(tra, st);
  }
};

void redact(std::string& msg, std::string_view secret) {
  // Very short secrets would blank out ordinary letters; the client never prints the
  // password, this guards against a path that swallowed part of it.
  if (secret.size() < 3) return;
  for (size_t pos = msg.find(secret); pos != std::string::npos; pos = msg.find(secret, pos)) {
    msg.replace(pos, secret.size(), "****");
    pos += 4;
  }
}

}  // namespace

// ---- Rows ----

struct Rows::State {
  FbStatus st;
  IAttachment* att = nullptr;  // borrowed from the Connection
  Prepared prep;
  Ref<IResultSet> rs;
  RowReader reader;
  std::optional<Error> err;
  bool singleton = false;  // a statement without a cursor: its one output row is buffered
  bool pending = false;
  bool onRow = false;
  bool done = false;
  bool closed = false;
};

Rows::Rows(std::unique_ptr<State> state) : state_(std::move(state)) {}

Rows::~Rows() {
  (void)Close();
}

const std::vector<std::string>& Rows::Columns() const {
  return state_->reader.columns();
}

bool Rows::Next() {
  State& s = *state_;
  s.onRow = false;
  if (s.done || s.closed) return false;
  if (s.singleton) {
    s.onRow = s.pending;
    s.pending = false;
    s.done = !s.onRow;
    return s.onRow;
  }
  int r = s.rs->fetchNext(s.st.get(), s.reader.buffer());
  // A fetch can report an error together with a normal return code.
  if (s.st.failed()) {
    s.err = s.st.error();
    s.done = true;
    return false;
  }
  if (r != IStatus::RESULT_OK) {
    s.done = true;
    return false;
  }
  s.onRow = true;
  return true;
}

Status Rows::Scan(std::vector<Value>& out) {
  State& s = *state_;
  if (!s.onRow) return Error("no current row");
  return s.reader.read(out, s.att, s.prep.t(), s.st);
}

Status Rows::Pack(RowStore& out) {
  State& s = *state_;
  if (!s.onRow) return Error("no current row");
  return s.reader.pack(out, s.att, s.prep.tra.get(), s.st);
}

Status Rows::Err() const {
  if (state_->err) return *state_->err;
  return ok();
}

Status Rows::Close() {
  State& s = *state_;
  if (s.closed) return ok();
  s.closed = true;
  s.onRow = false;
  // The cursor is closed and the statement freed before the commit: committing under an open
  // cursor breaks its next fetch.
  Status st = detail::closeCursor(s.rs, s.st);
  if (!st) return st;
  return s.prep.finish(s.st);
}

// ---- Connection ----

Connection::Connection(std::unique_ptr<detail::ConnectionState> state) : state_(std::move(state)) {}

Connection::~Connection() {
  (void)Close();
}

Result<std::unique_ptr<Rows>> Connection::Query(std::string_view sql, std::span<const Value> args) {
  if (!state_ || !state_->att) return Error("connection is closed");
  auto s = std::make_unique<Rows::State>();
  s->att = state_->att.get();
  // A cursor may stay open for long: its statement is prepared for it alone.
  BV_TRY(s->prep.prepare(*state_, sql, args, s->st, /*reuse=*/false), "");
  BV_TRY(s->prep.initReader(s->reader, s->st), "");
  if (s->prep.hasCursor()) {
    s->rs.reset(s->prep.stmt->openCursor(s->st.get(), s->prep.t(), s->prep.in.metadata(),
                                         s->prep.in.buffer(), s->reader.metadata(), 0));
    if (s->st.failed()) return s->st.error();
  } else {
    BV_TRY(s->prep.execute(s->reader, s->st), "");
    s->singleton = true;
    s->pending = s->reader.size() > 0;
  }
  return std::make_unique<Rows>(std::move(s));
}

namespace {

Status execute(ConnectionState& conn, std::string_view sql, std::span<const Value> args,
               int64_t* affected) {
  if (!conn.att) return Error("connection is closed");
  FbStatus& st = conn.st;
  Prepared p;
  BV_TRY(p.prepare(conn, sql, args, st, /*reuse=*/true), "");
  return p.run(conn.att.get(), args, st, [&]() -> Status {
    if (p.hasCursor()) {
      Ref<IResultSet> rs(
          p.stmt->openCursor(st.get(), p.t(), p.in.metadata(), p.in.buffer(), nullptr, 0));
      if (st.failed()) return st.error();
      BV_TRY(detail::closeCursor(rs, st), "");
    } else {
      RowReader reader;
      BV_TRY(p.initReader(reader, st), "");
      BV_TRY(p.execute(reader, st), "");
    }
    if (affected != nullptr) {
      *affected = static_cast<int64_t>(p.stmt->getAffectedRecords(st.get()));
      if (st.failed()) return st.error();
    }
    return p.finish(st);
  });
}

}  // namespace

Status Connection::Exec(std::string_view sql, std::span<const Value> args) {
  if (!state_) return Error("connection is closed");
  return execute(*state_, sql, args, nullptr);
}

Result<int64_t> Connection::ExecCount(std::string_view sql, std::span<const Value> args) {
  if (!state_) return Error("connection is closed");
  int64_t n = 0;
  BV_TRY(execute(*state_, sql, args, &n), "");
  return n;
}

RowResult Connection::QueryRow(std::string_view sql, std::span<const Value> args) {
  if (!state_ || !state_->att) return RowResult(Error("connection is closed"));
  FbStatus& st = state_->st;
  IAttachment* att = state_->att.get();
  Prepared p;
  RowReader reader;
  std::vector<Value> row;
  bool haveRow = false;
  auto body = [&]() -> Status {
    haveRow = false;
    BV_TRY(p.initReader(reader, st), "");
    if (p.hasCursor()) {
      Ref<IResultSet> rs(p.stmt->openCursor(st.get(), p.t(), p.in.metadata(), p.in.buffer(),
                                            reader.metadata(), 0));
      if (st.failed()) return st.error();
      int r = rs->fetchNext(st.get(), reader.buffer());
      if (st.failed()) return st.error();
      if (r == IStatus::RESULT_OK) {
        BV_TRY(reader.read(row, att, p.t(), st), "");
        haveRow = true;
      }
      BV_TRY(detail::closeCursor(rs, st), "");
    } else {
      BV_TRY(p.execute(reader, st), "");
      if (reader.size() > 0) {
        BV_TRY(reader.read(row, att, p.t(), st), "");
        haveRow = true;
      }
    }
    return p.finish(st);
  };
  Status s = p.prepare(*state_, sql, args, st, /*reuse=*/true);
  if (s) s = p.run(att, args, st, body);
  if (!s) return RowResult(std::move(s.error()));
  if (!haveRow) return RowResult(noRow());
  return RowResult(reader.columns(), std::move(row));
}

namespace {

Result<int64_t> count(Connection& c, std::string_view sql) {
  int64_t n = 0;
  BV_TRY(c.QueryRow(sql).Scan(n), "");
  return n;
}

}  // namespace

Result<int64_t> Connection::GetTableCount() {
  return count(*this, "SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$VIEW_BLR IS NULL");
}
Result<int64_t> Connection::GetClientCount() {
  return count(*this, "SELECT COUNT(*) FROM Y0001");
}
Result<int64_t> Connection::GetVesselCount() {
  return count(*this, "SELECT COUNT(*) FROM Y0002");
}
Result<int64_t> Connection::GetWorkOrderCount() {
  return count(*this, "SELECT COUNT(*) FROM Y000O");
}
Result<int64_t> Connection::GetTechnicianCount() {
  return count(*this, "SELECT COUNT(*) FROM Y0010");
}
Result<int64_t> Connection::GetArticleCount() {
  return count(*this, "SELECT COUNT(*) FROM Y0003");
}

// ---- Transaction ----

struct Transaction::State {
  ConnectionState* conn = nullptr;  // borrowed; cleared when the transaction ends
  FbStatus st;
  Ref<ITransaction> tra;

  // Detaches from the connection: its statements commit on their own again.
  void end() {
    if (conn != nullptr && conn->shared == tra.get()) conn->shared = nullptr;
    conn = nullptr;
  }
  Status ended() const {
    if (!tra || conn == nullptr) return Error("transaction already ended");
    return ok();
  }
  Status run(std::string_view sql) {
    BV_TRY(ended(), "");
    IAttachment* att = conn->att.get();
    att->execute(st.get(), tra.get(), static_cast<unsigned>(sql.size()), sql.data(), kDialect,
                 nullptr, nullptr, nullptr, nullptr);
    if (st.failed()) return st.error();
    return ok();
  }
};

Transaction::Transaction(std::unique_ptr<State> state) : state_(std::move(state)) {}

Transaction::~Transaction() {
  (void)Rollback();
}

// Savepoint names are ours, never outside input; still, only plain names are sent.
static Status checkName(std::string_view name) {
  if (name.empty()) return Error("empty savepoint name");
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      return Error(fmt::format("invalid savepoint name {}", name));
  }
  return ok();
}

Status Transaction::Savepoint(std::string_view name) {
  BV_TRY(checkName(name), "");
  return state_->run(fmt::format("SAVEPOINT {}", name));
}

Status Transaction::RollbackTo(std::string_view name) {
  BV_TRY(checkName(name), "");
  return state_->run(fmt::format("ROLLBACK TO SAVEPOINT {}", name));
}

Status Transaction::Release(std::string_view name) {
  BV_TRY(checkName(name), "");
  return state_->run(fmt::format("RELEASE SAVEPOINT {} ONLY", name));
}

Status Transaction::Prepare(std::string_view description) {
  State& s = *state_;
  BV_TRY(s.ended(), "");
  s.tra->prepare(s.st.get(), static_cast<unsigned>(description.size()),
                 reinterpret_cast<const unsigned char*>(description.data()));
  if (s.st.failed()) return s.st.error();
  return ok();
}

Status Transaction::Commit() {
  State& s = *state_;
  BV_TRY(s.ended(), "");
  s.end();
  return detail::commit(s.tra, s.st);
}

Status Transaction::Rollback() {
  State& s = *state_;
  if (!s.tra) return ok();
  s.end();
  s.tra->rollback(s.st.get());
  if (s.st.failed()) {
    Error e = s.st.error();
    s.tra.reset();
    return e;
  }
  s.tra.take();
  return ok();
}

Result<std::unique_ptr<Transaction>> Connection::Begin() {
  if (!state_ || !state_->att) return Error("connection is closed");
  if (state_->shared != nullptr) return Error("a transaction is already open");
  auto s = std::make_unique<Transaction::State>();
  s->tra.reset(detail::startTransaction(state_->att.get(), s->st));
  if (s->st.failed()) return s->st.error();
  s->conn = state_.get();
  state_->shared = s->tra.get();
  return std::make_unique<Transaction>(std::move(s));
}

Result<std::vector<LimboTransaction>> Connection::LimboTransactions() {
  // State 1 is limbo; only a transaction prepared with a description has a row here.
  BV_TRY_ASSIGN(std::unique_ptr<Rows> rows,
                Query("SELECT RDB$TRANSACTION_ID, RDB$TRANSACTION_DESCRIPTION "
                      "FROM RDB$TRANSACTIONS WHERE RDB$TRANSACTION_STATE = 1"),
                "failed to list transactions in limbo");
  std::vector<LimboTransaction> out;
  std::vector<Value> vals;
  while (rows->Next()) {
    BV_TRY(rows->Scan(vals), "");
    LimboTransaction t;
    BV_TRY(ScanInto(vals.at(0), t.id), "");
    if (!vals.at(1).is_null()) BV_TRY(ScanInto(vals.at(1), t.description), "");
    out.push_back(std::move(t));
  }
  BV_TRY(rows->Err(), "failed to list transactions in limbo");
  BV_TRY(rows->Close(), "");
  return out;
}

Status Connection::SettleLimbo(int64_t id, bool commit) {
  if (!state_ || !state_->att) return Error("connection is closed");
  FbStatus& st = state_->st;
  // The server reads the number as a little-endian integer of the given length.
  unsigned char raw[8];
  unsigned len = 0;
  for (uint64_t v = static_cast<uint64_t>(id); len < 4 || v != 0; v >>= 8) {
    raw[len++] = static_cast<unsigned char>(v & 0xFF);
    if (len == sizeof raw) break;
  }
  Ref<ITransaction> tra(state_->att->reconnectTransaction(st.get(), len, raw));
  if (st.failed()) return st.error().wrap(fmt::format("failed to reconnect transaction {}", id));
  if (commit) return detail::commit(tra, st);
  tra->rollback(st.get());
  if (st.failed()) return st.error();
  tra.take();
  return ok();
}

Status Connection::Close() {
  if (!state_ || !state_->att) return ok();
  FbStatus& st = state_->st;
  state_->cache.clear();
  state_->att->detach(st.get());
  if (st.failed()) {
    Error e = st.error();
    state_->att.reset();
    return e;
  }
  state_->att.take();
  return ok();
}

// ---- Opening ----

Result<std::unique_ptr<Connection>> NewConnection(std::string_view dsn,
                                                  const ConnectOptions& options) {
  auto parts = ParseDsn(dsn);
  if (!parts) return std::move(parts.error()).wrap("failed to connect to Firebird");
  BV_TRY_ASSIGN(const detail::Api* api, detail::loadApi(), "failed to connect to Firebird");
  const detail::Api& fb = *api;
  auto state = std::make_unique<detail::ConnectionState>();
  FbStatus& st = state->st;

  IXpbBuilder* dpb = fb.util->getXpbBuilder(st.get(), IXpbBuilder::DPB, nullptr, 0);
  if (st.failed()) return st.error().wrap("failed to connect to Firebird");
  std::string charset = parts->charset.empty() ? "NONE" : parts->charset;
  dpb->insertString(st.get(), isc_dpb_user_name, parts->user.c_str());
  if (!st.failed()) dpb->insertString(st.get(), isc_dpb_password, parts->password.c_str());
  if (!st.failed()) dpb->insertString(st.get(), isc_dpb_lc_ctype, charset.c_str());
  if (!st.failed()) dpb->insertInt(st.get(), isc_dpb_connect_timeout, kConnectTimeoutSeconds);
  if (!st.failed() && options.LeaveGarbage) {
    dpb->insertInt(st.get(), isc_dpb_no_garbage_collect, 1);
  }
  if (st.failed()) {
    Error e = st.error();
    dpb->dispose();
    return e.wrap("failed to connect to Firebird");
  }
  std::string path = ClientPath(*parts);
  unsigned len = dpb->getBufferLength(st.get());
  const unsigned char* buf = dpb->getBuffer(st.get());
  if (!st.failed()) {
    state->att.reset(fb.provider->attachDatabase(st.get(), path.c_str(), len, buf));
  }
  dpb->dispose();
  if (st.failed() || !state->att) {
    std::string msg = st.error().message();
    redact(msg, parts->password);
    return Error(std::move(msg)).wrap("failed to ping Firebird");
  }
  state->att->ping(st.get());
  if (st.failed()) {
    std::string msg = st.error().message();
    redact(msg, parts->password);
    FbStatus dropSt;
    state->att->detach(dropSt.get());
    if (!dropSt.failed()) state->att.take();
    return Error(std::move(msg)).wrap("failed to ping Firebird");
  }
  return std::make_unique<Connection>(std::move(state));
}

}  // namespace brisvane::firebird
