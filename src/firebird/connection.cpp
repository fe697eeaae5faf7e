#include "firebird/connection.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <map>
#include <utility>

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
  FbStatus St;
  Ref<IAttachment> Att;
  // The open Transaction from Begin, if any: statements run in it instead of their own.
  ITransaction* Shared = nullptr;
  // Statements of Exec and QueryRow; declared after att so that they go before it.
  StatementCache Cache;
  // A server newer than the client library hands its own types over in forms the client
  // knows (session settings sent on attaching); the declared types of the tables read tell
  // those columns apart, looked up once per table.
  bool Bound = false;
  bool LookingUp = false;
  std::map<std::string, std::map<std::string, RowReader::Declared>> Declared;
  bool TextUtf8 = false;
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
  Ref<ITransaction> Tra;           // owned: the statement's own transaction
  ITransaction* Shared = nullptr;  // or the connection's open Transaction
  Ref<IStatement> Stmt;
  InputMessage In;
  unsigned Type = 0;
  unsigned Flags = 0;
  bool Writes = false;              // a SELECT refused in a read-only transaction before
  bool ReadOnly = false;            // the current transaction
  StatementCache* Cache = nullptr;  // where the statement goes back after a successful run
  std::string_view Sql;

  Prepared() = default;
  Prepared(Prepared&&) = default;
  ~Prepared() {
    Stmt.Reset();
    detail::Rollback(Tra);
  }

  bool HasCursor() const { return (Flags & IStatement::FLAG_HAS_CURSOR) != 0; }
  ITransaction* t() const { return Shared != nullptr ? Shared : Tra.get(); }

  // With `reuse`, a statement prepared earlier for the same text is taken from the cache, and
  // a cacheable one goes back to it in finish().
  Status Prepare(ConnectionState& conn, std::string_view text, std::span<const Value> args,
                 FbStatus& st, bool reuse) {
    IAttachment* att = conn.Att.get();
    if (reuse) {
      CachedStatement cached = conn.Cache.Take(text);
      if (cached) {
        Stmt = std::move(cached.Stmt);
        Type = cached.Type;
        Flags = cached.Flags;
        Writes = cached.Writes;
      }
    }
    // A SELECT from the cache runs in a read-only transaction: the server starts those as
    // already committed, so they skip the commit's write to disk that a write transaction pays
    // even when it changed nothing. One that writes after all (through a procedure) is run
    // again in a write transaction by run(). A fresh statement needs a transaction to be
    // prepared in before its kind is known, and keeps that one.
    Shared = conn.Shared;
    ReadOnly = Shared == nullptr && Stmt && Type == isc_info_sql_stmt_select && !Writes;
    if (Shared == nullptr) {
      Tra.Reset(detail::StartTransaction(att, st, ReadOnly));
      if (st.failed()) return st.error();
    }
    if (!Stmt) {
      Stmt.Reset(att->prepare(st.get(), t(), static_cast<unsigned>(text.size()), text.data(),
                              kDialect, IStatement::PREPARE_PREFETCH_METADATA));
      if (st.failed()) return st.error();
      Type = Stmt->getType(st.get());
      if (st.failed()) return st.error();
      Flags = Stmt->getFlags(st.get());
      if (st.failed()) return st.error();
      // Kept statements lock their tables: DDL on them would fail with "object in use".
      if (!StatementCache::Cacheable(Type)) conn.Cache.clear();
    }
    if (reuse && StatementCache::Cacheable(Type)) {
      Cache = &conn.Cache;
      Sql = text;
    }
    // Described per call: the same text may get arguments of other kinds (NULL, longer text).
    In.NumbersAsText = conn.Bound;
    In.TextIsUtf8 = conn.TextUtf8;
    return In.Build(Stmt.get(), args, att, t(), st);
  }

  // Runs `body` (everything after prepare(), finish() included). When the server refused it
  // in a read-only transaction, it runs again in a write one, and the statement keeps that.
  template <class F>
  Status Run(IAttachment* att, std::span<const Value> args, FbStatus& st, F&& body) {
    Status s = body();
    // The status still holds the failed call: body returns right after it.
    if (s || !ReadOnly || !st.HasCode(isc_read_only_trans)) return s;
    detail::Rollback(Tra);
    ReadOnly = false;
    Writes = true;
    Tra.Reset(detail::StartTransaction(att, st));
    if (st.failed()) return st.error();
    BV_TRY(In.Build(Stmt.get(), args, att, Tra.get(), st), "");  // blobs of the new transaction
    return body();
  }

  Status InitReader(RowReader& reader, FbStatus& st) {
    Ref<IMessageMetadata> out(Stmt->getOutputMetadata(st.get()));
    if (st.failed()) return st.error();
    return reader.Init(out.get(), st);
  }

  // Runs a statement without a cursor; its output (RETURNING) lands in the reader's buffer.
  Status Execute(RowReader& reader, FbStatus& st) {
    bool out = reader.size() > 0;
    Stmt->execute(st.get(), t(), In.Metadata(), In.Buffer(), out ? reader.Metadata() : nullptr,
                  out ? reader.Buffer() : nullptr);
    if (st.failed()) return st.error();
    return ok();
  }

  // Any cursor must be closed by now. A statement stays valid after its transaction ends, so
  // a cached one is returned only once the commit succeeded.
  Status Finish(FbStatus& st) {
    if (Cache != nullptr) {
      if (Shared == nullptr) BV_TRY(detail::Commit(Tra, st), "");
      Cache->Put(Sql, CachedStatement{std::move(Stmt), Type, Flags, Writes});
      return ok();
    }
    BV_TRY(detail::FreeStatement(Stmt, st), "");
    if (Shared != nullptr) return ok();
    return detail::Commit(Tra, st);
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
  FbStatus St;
  IAttachment* Att = nullptr;  // borrowed from the Connection
  Prepared Prep;
  Ref<IResultSet> Rs;
  RowReader reader;
  std::optional<Error> err;
  bool Singleton = false;  // a statement without a cursor: its one output row is buffered
  bool Pending = false;
  bool OnRow = false;
  bool Done = false;
  bool Closed = false;
};

Rows::Rows(std::unique_ptr<State> state) : state_(std::move(state)) {}

Rows::~Rows() {
  (void)Close();
}

const std::vector<std::string>& Rows::Columns() const {
  return state_->reader.columns();
}

Status Rows::Convertible() const {
  if (const auto& e = state_->reader.Unconvertible()) return *e;
  return ok();
}

bool Rows::Next() {
  State& s = *state_;
  s.OnRow = false;
  if (s.Done || s.Closed) return false;
  if (s.Singleton) {
    s.OnRow = s.Pending;
    s.Pending = false;
    s.Done = !s.OnRow;
    return s.OnRow;
  }
  int r = s.Rs->fetchNext(s.St.get(), s.reader.Buffer());
  // A fetch can report an error together with a normal return code.
  if (s.St.failed()) {
    s.err = s.St.error();
    s.Done = true;
    return false;
  }
  if (r != IStatus::RESULT_OK) {
    s.Done = true;
    return false;
  }
  s.OnRow = true;
  return true;
}

Status Rows::Scan(std::vector<Value>& out) {
  State& s = *state_;
  if (!s.OnRow) return Error("no current row");
  return s.reader.Read(out, s.Att, s.Prep.t(), s.St);
}

Status Rows::Pack(RowStore& out) {
  State& s = *state_;
  if (!s.OnRow) return Error("no current row");
  return s.reader.Pack(out, s.Att, s.Prep.Tra.get(), s.St);
}

Status Rows::Err() const {
  if (state_->err) return *state_->err;
  return ok();
}

Status Rows::Close() {
  State& s = *state_;
  if (s.Closed) return ok();
  s.Closed = true;
  s.OnRow = false;
  // The cursor is closed and the statement freed before the commit: committing under an open
  // cursor breaks its next fetch.
  Status st = detail::CloseCursor(s.Rs, s.St);
  if (!st) return st;
  return s.Prep.Finish(s.St);
}

// ---- Connection ----

Connection::Connection(std::unique_ptr<detail::ConnectionState> state) : state_(std::move(state)) {}

Connection::~Connection() {
  (void)Close();
}

Result<std::unique_ptr<Rows>> Connection::Query(std::string_view sql, std::span<const Value> args) {
  if (!state_ || !state_->Att) return Error("connection is closed");
  auto s = std::make_unique<Rows::State>();
  s->Att = state_->Att.get();
  // A cursor may stay open for long: its statement is prepared for it alone.
  BV_TRY(s->Prep.Prepare(*state_, sql, args, s->St, /*reuse=*/false), "");
  BV_TRY(s->Prep.InitReader(s->reader, s->St), "");
  if (state_->Bound && !state_->LookingUp) BV_TRY(applyDeclared(s->reader), "");
  if (s->Prep.HasCursor()) {
    s->Rs.Reset(s->Prep.Stmt->openCursor(s->St.get(), s->Prep.t(), s->Prep.In.Metadata(),
                                         s->Prep.In.Buffer(), s->reader.Metadata(), 0));
    if (s->St.failed()) return s->St.error();
  } else {
    BV_TRY(s->Prep.Execute(s->reader, s->St), "");
    s->Singleton = true;
    s->Pending = s->reader.size() > 0;
  }
  return std::make_unique<Rows>(std::move(s));
}

Status Connection::applyDeclared(RowReader& reader) {
  std::vector<std::string> relations = reader.BoundRelations();
  if (relations.empty()) return ok();
  for (const std::string& rel : relations) {
    if (state_->Declared.contains(rel)) continue;
    state_->LookingUp = true;
    const Value arg(rel);
    auto rows = Query(
        "SELECT RF.RDB$FIELD_NAME, F.RDB$FIELD_TYPE, F.RDB$FIELD_SCALE "
        "FROM RDB$RELATION_FIELDS RF JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE "
        "WHERE RF.RDB$RELATION_NAME = ? AND F.RDB$FIELD_TYPE IN (24, 25, 26, 28, 29, 30, 31)",
        std::span<const Value>(&arg, 1));
    state_->LookingUp = false;
    if (!rows) return std::move(rows.error()).wrap("reading the declared column types");
    std::map<std::string, RowReader::Declared> fields;
    std::vector<Value> v;
    while ((*rows)->Next()) {
      BV_TRY((*rows)->Scan(v), "reading the declared column types");
      std::string name;
      int64_t type = 0, scale = 0;
      BV_TRY(ScanInto(v.at(0), name), "");
      BV_TRY(ScanInto(v.at(1), type), "");
      if (!v.at(2).IsNull()) BV_TRY(ScanInto(v.at(2), scale), "");
      while (!name.empty() && name.back() == ' ') name.pop_back();
      fields[name] = RowReader::Declared{static_cast<int>(type), static_cast<int>(scale)};
    }
    BV_TRY((*rows)->Err(), "reading the declared column types");
    BV_TRY((*rows)->Close(), "");
    state_->Declared.emplace(rel, std::move(fields));
  }
  reader.ApplyDeclared(state_->Declared);
  return ok();
}

namespace {

Status execute(ConnectionState& conn, std::string_view sql, std::span<const Value> args,
               int64_t* affected) {
  if (!conn.Att) return Error("connection is closed");
  FbStatus& st = conn.St;
  Prepared p;
  BV_TRY(p.Prepare(conn, sql, args, st, /*reuse=*/true), "");
  return p.Run(conn.Att.get(), args, st, [&]() -> Status {
    if (p.HasCursor()) {
      Ref<IResultSet> rs(
          p.Stmt->openCursor(st.get(), p.t(), p.In.Metadata(), p.In.Buffer(), nullptr, 0));
      if (st.failed()) return st.error();
      BV_TRY(detail::CloseCursor(rs, st), "");
    } else {
      RowReader reader;
      BV_TRY(p.InitReader(reader, st), "");
      BV_TRY(p.Execute(reader, st), "");
    }
    if (affected != nullptr) {
      *affected = static_cast<int64_t>(p.Stmt->getAffectedRecords(st.get()));
      if (st.failed()) return st.error();
    }
    return p.Finish(st);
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
  if (!state_ || !state_->Att) return RowResult(Error("connection is closed"));
  FbStatus& st = state_->St;
  IAttachment* att = state_->Att.get();
  Prepared p;
  RowReader reader;
  std::vector<Value> row;
  bool haveRow = false;
  auto body = [&]() -> Status {
    haveRow = false;
    BV_TRY(p.InitReader(reader, st), "");
    if (p.HasCursor()) {
      Ref<IResultSet> rs(p.Stmt->openCursor(st.get(), p.t(), p.In.Metadata(), p.In.Buffer(),
                                            reader.Metadata(), 0));
      if (st.failed()) return st.error();
      int r = rs->fetchNext(st.get(), reader.Buffer());
      if (st.failed()) return st.error();
      if (r == IStatus::RESULT_OK) {
        BV_TRY(reader.Read(row, att, p.t(), st), "");
        haveRow = true;
      }
      BV_TRY(detail::CloseCursor(rs, st), "");
    } else {
      BV_TRY(p.Execute(reader, st), "");
      if (reader.size() > 0) {
        BV_TRY(reader.Read(row, att, p.t(), st), "");
        haveRow = true;
      }
    }
    return p.Finish(st);
  };
  Status s = p.Prepare(*state_, sql, args, st, /*reuse=*/true);
  if (s) s = p.Run(att, args, st, body);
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
  ConnectionState* Conn = nullptr;  // borrowed; cleared when the transaction ends
  FbStatus St;
  Ref<ITransaction> Tra;

  // Detaches from the connection: its statements commit on their own again.
  void end() {
    if (Conn != nullptr && Conn->Shared == Tra.get()) Conn->Shared = nullptr;
    Conn = nullptr;
  }
  Status Ended() const {
    if (!Tra || Conn == nullptr) return Error("transaction already ended");
    return ok();
  }
  Status Run(std::string_view sql) {
    BV_TRY(Ended(), "");
    IAttachment* att = Conn->Att.get();
    att->execute(St.get(), Tra.get(), static_cast<unsigned>(sql.size()), sql.data(), kDialect,
                 nullptr, nullptr, nullptr, nullptr);
    if (St.failed()) return St.error();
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
  return state_->Run(fmt::format("SAVEPOINT {}", name));
}

Status Transaction::RollbackTo(std::string_view name) {
  BV_TRY(checkName(name), "");
  return state_->Run(fmt::format("ROLLBACK TO SAVEPOINT {}", name));
}

Status Transaction::Release(std::string_view name) {
  BV_TRY(checkName(name), "");
  return state_->Run(fmt::format("RELEASE SAVEPOINT {} ONLY", name));
}

Status Transaction::Prepare(std::string_view description) {
  State& s = *state_;
  BV_TRY(s.Ended(), "");
  s.Tra->prepare(s.St.get(), static_cast<unsigned>(description.size()),
                 reinterpret_cast<const unsigned char*>(description.data()));
  if (s.St.failed()) return s.St.error();
  return ok();
}

Status Transaction::Commit() {
  State& s = *state_;
  BV_TRY(s.Ended(), "");
  s.end();
  return detail::Commit(s.Tra, s.St);
}

Status Transaction::Rollback() {
  State& s = *state_;
  if (!s.Tra) return ok();
  s.end();
  s.Tra->rollback(s.St.get());
  if (s.St.failed()) {
    Error e = s.St.error();
    s.Tra.Reset();
    return e;
  }
  s.Tra.Take();
  return ok();
}

Result<std::unique_ptr<Transaction>> Connection::Begin() {
  if (!state_ || !state_->Att) return Error("connection is closed");
  if (state_->Shared != nullptr) return Error("a transaction is already open");
  auto s = std::make_unique<Transaction::State>();
  s->Tra.Reset(detail::StartTransaction(state_->Att.get(), s->St));
  if (s->St.failed()) return s->St.error();
  s->Conn = state_.get();
  state_->Shared = s->Tra.get();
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
    if (!vals.at(1).IsNull()) BV_TRY(ScanInto(vals.at(1), t.Description), "");
    out.push_back(std::move(t));
  }
  BV_TRY(rows->Err(), "failed to list transactions in limbo");
  BV_TRY(rows->Close(), "");
  return out;
}

Status Connection::SettleLimbo(int64_t id, bool commit) {
  if (!state_ || !state_->Att) return Error("connection is closed");
  FbStatus& st = state_->St;
  // The server reads the number as a little-endian integer of the given length.
  unsigned char raw[8];
  unsigned len = 0;
  for (uint64_t v = static_cast<uint64_t>(id); len < 4 || v != 0; v >>= 8) {
    raw[len++] = static_cast<unsigned char>(v & 0xFF);
    if (len == sizeof raw) break;
  }
  Ref<ITransaction> tra(state_->Att->reconnectTransaction(st.get(), len, raw));
  if (st.failed()) return st.error().wrap(fmt::format("failed to reconnect transaction {}", id));
  if (commit) return detail::Commit(tra, st);
  tra->rollback(st.get());
  if (st.failed()) return st.error();
  tra.Take();
  return ok();
}

Status Connection::Ping() {
  if (!state_ || !state_->Att) return Error("connection is closed");
  FbStatus& st = state_->St;
  state_->Att->ping(st.get());
  if (st.failed()) return st.error();
  return ok();
}

Status Connection::Close() {
  if (!state_ || !state_->Att) return ok();
  FbStatus& st = state_->St;
  state_->Cache.clear();
  state_->Att->detach(st.get());
  if (st.failed()) {
    Error e = st.error();
    state_->Att.Reset();
    return e;
  }
  state_->Att.Take();
  return ok();
}

// ---- Opening ----

Result<std::unique_ptr<Connection>> NewConnection(std::string_view dsn,
                                                  const ConnectOptions& options) {
  auto parts = ParseDsn(dsn);
  if (!parts) return std::move(parts.error()).wrap("failed to connect to Firebird");
  BV_TRY_ASSIGN(const detail::Api* api, detail::LoadApi(), "failed to connect to Firebird");
  const detail::Api& fb = *api;
  auto state = std::make_unique<detail::ConnectionState>();
  FbStatus& st = state->St;

  IXpbBuilder* dpb = fb.Util->getXpbBuilder(st.get(), IXpbBuilder::DPB, nullptr, 0);
  if (st.failed()) return st.error().wrap("failed to connect to Firebird");
  std::string charset = parts->Charset.empty() ? "NONE" : parts->Charset;
  dpb->insertString(st.get(), isc_dpb_user_name, parts->User.c_str());
  if (!st.failed()) dpb->insertString(st.get(), isc_dpb_password, parts->Password.c_str());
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
    state->Att.Reset(fb.Provider->attachDatabase(st.get(), path.c_str(), len, buf));
  }
  dpb->dispose();
  if (st.failed() || !state->Att) {
    std::string msg = st.error().message();
    redact(msg, parts->Password);
    return Error(std::move(msg)).wrap("failed to ping Firebird");
  }
  state->Att->ping(st.get());
  if (st.failed()) {
    std::string msg = st.error().message();
    redact(msg, parts->Password);
    FbStatus dropSt;
    state->Att->detach(dropSt.get());
    if (!dropSt.failed()) state->Att.Take();
    return Error(std::move(msg)).wrap("failed to ping Firebird");
  }
  const unsigned clientMajor = fb.Util->getClientVersion() >> 8;
  auto conn = std::make_unique<Connection>(std::move(state));
  BV_TRY(conn->adaptToServer(clientMajor), "failed to connect to Firebird");
  return conn;
}

bool Connection::UseUtf8Text(bool on) {
  return std::exchange(state_->TextUtf8, on);
}

bool Connection::NewerTypesAsText() const {
  return state_->Bound;
}

Status Connection::adaptToServer(unsigned clientMajor) {
  // Known to every server since long before 3.0.
  std::string version;
  BV_TRY(QueryRow("SELECT RDB$GET_CONTEXT('SYSTEM', 'ENGINE_VERSION') FROM RDB$DATABASE")
             .Scan(version),
         "reading the server version");
  int serverMajor = 0;
  std::from_chars(version.data(), version.data() + version.size(), serverMajor);
  if (serverMajor < 4 || clientMajor >= 4) return ok();
  // Decimal floats and 128-bit integers as their text, values with a time zone as the UTC
  // instant: no digit and no instant lost, in types an older client reads. A 3.0 server
  // knows none of these statements.
  static constexpr const char* kSession[] = {
      "SET BIND OF DECFLOAT TO VARCHAR",
      "SET BIND OF INT128 TO VARCHAR",
      "SET TIME ZONE '+00:00'",
      "SET BIND OF TIME ZONE TO LEGACY",
  };
  FbStatus& st = state_->St;
  for (const char* sql : kSession) {
    state_->Att->execute(st.get(), nullptr, static_cast<unsigned>(std::strlen(sql)), sql, kDialect,
                         nullptr, nullptr, nullptr, nullptr);
    if (st.failed()) return st.error().wrap(fmt::format("{} (server {})", sql, version));
  }
  state_->Bound = true;
  return ok();
}

}  // namespace brisvane::firebird
