// Statements of Exec and QueryRow are prepared once per connection and reused. What the
// connection keeps is read from the server's monitoring tables: its idle statements.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "firebird/connection.hpp"
#include "firebird/statement_cache.hpp"
#include "support/fbtest.hpp"

namespace brisvane::firebird {
namespace {

using detail::kStatementCacheCapacity;

// Text columns come back as Bytes, so expected rows are built with this, while arguments are
// passed as plain strings.
Value bytes(std::string s) {
  return Value(Bytes{std::move(s)});
}

// Each test gets its own connection and so starts with nothing kept, which the exact comparisons
// against kept() rely on.
class StatementCache : public testsupport::FirebirdTest {
 protected:
  void SetUp() override {
    testsupport::FirebirdTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the code
    // below would still try to connect.
    if (IsSkipped()) return;
    auto c = NewConnection(dsn());
    ASSERT_TRUE(c.has_value()) << c.error().message();
    c_ = std::move(*c);
  }

  // ASSERT_TRUE returns from this helper only. The calling test is marked as failed but goes on
  // with its next line.
  void exec(std::string_view sql, std::vector<Value> args = {}) {
    auto st = c_->Exec(sql, args);
    ASSERT_TRUE(st.has_value()) << sql << ": " << st.error().message();
  }

  // The statements this connection holds prepared on the server, by text; the cursor asking
  // is running, so it is not among them.
  std::set<std::string> kept() {
    std::set<std::string> out;
    auto rows = c_->Query(
        "SELECT MON$SQL_TEXT FROM MON$STATEMENTS WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION "
        "AND MON$STATE = 0");
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    // EXPECT_TRUE does not stop the function, and ASSERT_TRUE cannot be used in one that returns a
    // value, so this keeps a failed result from being dereferenced.
    if (!rows) return out;
    std::vector<Value> row;
    while ((*rows)->Next()) {
      EXPECT_TRUE((*rows)->Scan(row).has_value());
      out.insert(ToText(row[0]));
    }
    EXPECT_TRUE((*rows)->Close().has_value());
    return out;
  }

  std::unique_ptr<Connection> c_;
};

TEST_F(StatementCache, ReusedStatementsGiveWhatFreshOnesGive) {
  exec(
      "CREATE TABLE ITEMS (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20), PRICE "
      "NUMERIC(15,2), NOTE BLOB SUB_TYPE TEXT)");
  const std::string insert =
      "INSERT INTO ITEMS (ID, NAME, PRICE, NOTE) VALUES (?, ?, ?, ?) RETURNING ID, NAME, PRICE";
  const std::string select = "SELECT NAME, PRICE FROM ITEMS WHERE ID = ?";
  const std::string update = "UPDATE ITEMS SET NAME = ? WHERE ID = ? RETURNING NAME";
  const std::string byNote = "SELECT COUNT(*) FROM ITEMS WHERE NOTE = ?";
  // Longer than the 32,767 bytes a Firebird VARCHAR can hold.
  const std::string longNote(40'000, 'n');  // sent as a blob, made in the call's transaction
  struct Case {
    const std::string& Sql;
    std::vector<Value> Args;
    std::vector<Value> Want;
  } cases[] = {
      {insert,
       {Value(int64_t{1}), Value("uno"), Value(12.5), Value("corto")},
       {Value(Int{1, 32}), bytes("uno"), Value(Decimal{1250, 2})}},
      // The same text with arguments of other kinds: NULLs, a longer text, a number as text.
      {insert,
       {Value(int64_t{2}), Value(), Value(), Value()},
       {Value(Int{2, 32}), Value(), Value()}},
      {insert,
       {Value("3"), Value("tres, algo largo"), Value("7.25"), Value(longNote)},
       {Value(Int{3, 32}), bytes("tres, algo largo"), Value(Decimal{725, 2})}},
      {select, {Value(int64_t{1})}, {bytes("uno"), Value(Decimal{1250, 2})}},
      {select, {Value(int64_t{2})}, {Value(), Value()}},
      {select, {Value("3")}, {bytes("tres, algo largo"), Value(Decimal{725, 2})}},
      {update, {Value("x"), Value(int64_t{1})}, {bytes("x")}},
      {update, {Value(), Value(int64_t{1})}, {Value()}},
      {update, {Value("y"), Value(int64_t{99})}, {Value()}},  // no match: a row of NULLs
      {byNote, {Value(longNote)}, {Value(Int{1, 64})}},
      {byNote, {Value("corto")}, {Value(Int{1, 64})}},
      {byNote, {Value(longNote + "!")}, {Value(Int{0, 64})}},
  };
  for (const Case& c : cases) {
    RowResult r = c_->QueryRow(c.Sql, c.Args);
    ASSERT_FALSE(r.Err().has_value()) << c.Sql << ": " << r.Err()->message();
    EXPECT_EQ(r.Values(), c.Want) << c.Sql;
  }
  // Twelve runs leave four statements, one for each text. This has to come before the statements
  // below, which would add their own texts to the set.
  EXPECT_EQ(kept(), (std::set<std::string>{insert, select, update, byNote}));

  // A reused statement without a row still says so.
  RowResult none = c_->QueryRow(select, std::vector<Value>{Value(int64_t{42})});
  ASSERT_TRUE(none.Err().has_value());
  EXPECT_TRUE(none.Err()->Is(ErrorKind::not_found));
  exec("DELETE FROM ITEMS WHERE ID = ?", {Value(int64_t{1})});
  // Same text, new argument. If the reused statement still ran with ID 1, row 2 would survive and
  // the count below would be 2 instead of 1.
  exec("DELETE FROM ITEMS WHERE ID = ?", {Value(int64_t{2})});
  int64_t n = 0;
  ASSERT_TRUE(c_->QueryRow("SELECT COUNT(*) FROM ITEMS").Scan(n).has_value());
  EXPECT_EQ(n, 1);
}

// Firebird refuses to drop a table while a prepared statement still uses it, so the kept SELECT
// has to be freed before the DROP runs. Afterwards nothing at all is kept, not even the INSERT.
TEST_F(StatementCache, DdlOnTheSameConnectionIsNotBlockedByKeptStatements) {
  exec("CREATE TABLE DROPPED (ID INTEGER)");
  exec("INSERT INTO DROPPED VALUES (1)");
  const std::string select = "SELECT * FROM DROPPED";
  RowResult r = c_->QueryRow(select);
  ASSERT_FALSE(r.Err().has_value()) << r.Err()->message();
  // Makes sure the SELECT really is kept; otherwise the DROP below would prove nothing.
  EXPECT_EQ(kept().count(select), 1u);

  exec("DROP TABLE DROPPED");
  EXPECT_TRUE(kept().empty());
  // The new table has other columns under the same name, so the same SELECT text must be prepared
  // anew. A statement left from before would still describe a single INTEGER column.
  exec("CREATE TABLE DROPPED (NAME VARCHAR(10), ID INTEGER)");
  exec("INSERT INTO DROPPED VALUES ('nuevo', 2)");
  r = c_->QueryRow(select);
  ASSERT_FALSE(r.Err().has_value()) << r.Err()->message();
  EXPECT_EQ(r.Columns(), (std::vector<std::string>{"NAME", "ID"}));
  EXPECT_EQ(r.Values(), (std::vector<Value>{bytes("nuevo"), Value(Int{2, 32})}));
}

TEST_F(StatementCache, FailedStatementIsFreedAndTheTextRunsAgain) {
  exec("CREATE TABLE KEYS_ (ID INTEGER NOT NULL PRIMARY KEY)");
  const std::string insert = "INSERT INTO KEYS_ (ID) VALUES (?)";
  // Failing when prepared fresh, when reused, and then running fine.
  struct Step {
    Value Arg;
    bool ok;
  } steps[] = {{Value(), false},
               {Value(int64_t{1}), true},
               {Value(int64_t{1}), false},
               {Value(int64_t{2}), true},
               {Value(int64_t{3}), true}};
  // NULL breaks NOT NULL on a fresh statement, which is then freed. The first 1 prepares the text
  // again and is kept, the second 1 reuses it and breaks the primary key, 2 needs another prepare,
  // and 3 reuses that one.
  for (const Step& s : steps) {
    auto st = c_->Exec(insert, std::vector<Value>{s.Arg});
    EXPECT_EQ(st.has_value(), s.ok) << ToText(s.Arg) << (st ? "" : ": " + st.error().message());
    // A failed statement is never handed back.
    EXPECT_EQ(kept().count(insert), s.ok ? 1u : 0u) << ToText(s.Arg);
  }
  int64_t n = 0;
  ASSERT_TRUE(c_->QueryRow("SELECT COUNT(*) FROM KEYS_").Scan(n).has_value());
  // Rows 1, 2 and 3; the two failed inserts left nothing behind.
  EXPECT_EQ(n, 3);
}

TEST_F(StatementCache, KeepsTheMostRecentlyUsedWhenFull) {
  // The number is part of the SQL text, so each k is a statement of its own.
  auto text = [](size_t k) {
    return fmt::format("SELECT CAST(? AS INTEGER) + {} FROM RDB$DATABASE", k);
  };
  auto run = [&](size_t k) {
    int64_t got = 0;
    auto st = c_->QueryRow(text(k), std::vector<Value>{Value(int64_t{1000})}).Scan(got);
    ASSERT_TRUE(st.has_value()) << text(k) << ": " << st.error().message();
    // The argument is the same for every k, so running the wrong kept statement would show up as a
    // wrong sum.
    EXPECT_EQ(got, 1000 + static_cast<int64_t>(k));
  };
  // The steps below need a capacity of at least 2: with 1, statement 0 would be evicted instead of
  // statement 1.
  const size_t cap = kStatementCacheCapacity;
  for (size_t k = 0; k < cap; ++k) run(k);
  run(0);    // used again: now the most recent
  run(cap);  // one more evicts the least recently used, statement 1
  std::set<std::string> want;
  for (size_t k = 0; k <= cap; ++k) {
    if (k != 1) want.insert(text(k));
  }
  EXPECT_EQ(kept(), want);
  // An evicted statement is prepared again.
  for (size_t k = 0; k <= cap; ++k) run(k);
  // One text more than the capacity has just run, and the count still stops at the capacity.
  EXPECT_EQ(kept().size(), cap);
}

// The procedure inserts a row before it counts, so the results must be 1, 2 and 3. A repeated 1
// would mean that a call was not executed or that its insert was lost.
TEST_F(StatementCache, SelectThatWritesRunsEveryTime) {
  exec("CREATE TABLE CALLS (ID INTEGER)");
  exec(
      "CREATE PROCEDURE NEXT_CALL RETURNS (N INTEGER) AS BEGIN INSERT INTO CALLS VALUES (1); "
      "SELECT COUNT(*) FROM CALLS INTO :N; SUSPEND; END");
  for (int64_t i = 1; i <= 3; ++i) {
    int64_t n = 0;
    auto st = c_->QueryRow("SELECT N FROM NEXT_CALL").Scan(n);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(n, i);
  }
  // Another connection sees committed rows only, so a count of 3 shows that each QueryRow
  // committed its insert.
  auto other = NewConnection(dsn());
  ASSERT_TRUE(other.has_value());
  int64_t n = 0;
  ASSERT_TRUE((*other)->QueryRow("SELECT COUNT(*) FROM CALLS").Scan(n).has_value());
  EXPECT_EQ(n, 3);
  EXPECT_TRUE((*other)->Close().has_value());
}

}  // namespace
}  // namespace brisvane::firebird
