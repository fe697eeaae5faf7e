/*
 * Runs the connection layer against a live Firebird server and checks what goes in, what comes out
 * and how failures are worded. The tests open connections through the fixture's connect(), change
 * data with exec() and read it with all() or with a cursor of their own. Values are compared by
 * kind as well as content, so an Int of the wrong width or text in place of Bytes fails. Expected
 * times depend on the process time zone, which is set before the first test runs.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>

#include "core/time.hpp"
#include "firebird/connection.hpp"
#include "support/fbtest.hpp"

namespace brisvane::firebird {
namespace {

// A zone with summer time, so that dates on either side of a change show their own offset.
const bool kZoneSet = [] {
  // Madrid is an hour ahead of UTC in winter and two in summer, hence the offsets 3600 and 7200 in
  // the expected values. This runs while globals are initialised, before a test asks for local
  // time.
  setenv("TZ", "Europe/Madrid", 1);
  tzset();
  return true;
}();

// The offset is in seconds east of UTC, and nanos is the fraction of the second: .1234 is
// 123400000.
Value ts(int y, int mo, int d, int h, int mi, int s, int32_t nanos, int32_t offset) {
  return Timestamp::FromFields({y, mo, d, h, mi, s}, nanos, offset);
}

// A plain literal ends at its first zero byte, so callers with such bytes pass a std::string built
// with an explicit length.
Value bytes(std::string s) {
  return Value(Bytes{std::move(s)});
}

// The i * 7 part repeats every 256 bytes; i / 251 shifts it, so that a piece stored at the wrong
// place shows. Byte 0 is 0, while byte 256 is (1792 + 1) & 0xFF = 1.
std::string repeatPattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

class FirebirdConnection : public testsupport::FirebirdTest {
 protected:
  // Gives null after recording the failure, so each test asserts the pointer before using it.
  std::unique_ptr<Connection> connect() {
    auto c = NewConnection(dsn());
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
  }

  // A failed ASSERT leaves only this helper; the calling test is marked failed but goes on.
  void exec(Connection& c, std::string_view sql, std::vector<Value> args = {}) {
    auto st = c.Exec(sql, args);
    ASSERT_TRUE(st.has_value()) << sql << ": " << st.error().message();
  }

  // Every row of a query.
  std::vector<std::vector<Value>> all(Connection& c, std::string_view sql,
                                      std::vector<Value> args = {}) {
    std::vector<std::vector<Value>> out;
    auto rows = c.Query(sql, args);
    EXPECT_TRUE(rows.has_value()) << sql << ": " << (rows ? "" : rows.error().message());
    if (!rows) return out;
    // One vector serves every Scan, and push_back copies it, so the rows kept do not change with
    // the next fetch.
    std::vector<Value> row;
    while ((*rows)->Next()) {
      auto st = (*rows)->Scan(row);
      EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
      out.push_back(row);
    }
    // Next() is false both at the end and on a failed fetch; only Err() tells them apart.
    EXPECT_TRUE((*rows)->Err().has_value());
    EXPECT_TRUE((*rows)->Close().has_value());
    return out;
  }
};

// Reads three rows through one cursor: a full one, one of NULLs and one with the seasons of its
// dates swapped. Each step down the cursor reuses the same vector.
TEST_F(FirebirdConnection, ReadsEveryColumnTypeAsItsKind) {
  auto c = connect();
  ASSERT_TRUE(c);
  exec(*c,
       "CREATE TABLE ALLTYPES (ID INTEGER NOT NULL, C_CHAR CHAR(10), C_OCT CHAR(4) CHARACTER SET "
       "OCTETS, C_VAR VARCHAR(20), C_WIN VARCHAR(20) CHARACTER SET WIN1252, C_BTXT BLOB SUB_TYPE "
       "TEXT, C_BBIN BLOB SUB_TYPE BINARY, C_SMALL SMALLINT, C_INT INTEGER, C_BIG BIGINT, C_N152 "
       "NUMERIC(15,2), C_N184 NUMERIC(18,4), C_N42 NUMERIC(4,2), C_FLOAT FLOAT, C_DOUBLE DOUBLE "
       "PRECISION, C_DATE DATE, C_TIME TIME, C_TS TIMESTAMP, C_BOOL BOOLEAN)");
  // The SQL text crosses the connection as bytes: 0xF1 is ñ and 0x80 the euro sign in
  // Windows-1252.
  exec(*c,
       "INSERT INTO ALLTYPES VALUES (1, 'AB', x'4142', 'Espa\xF1"
       "a  ', 'caf\xE9 \x80', "
       "'l\xEDnea uno', x'00FF10', -7, 2000000000, 9007199254740993, 12.50, -1234.5678, 12.34, "
       "1.1, 0.1, '2024-02-29', '13:45:56.1234', '2024-07-01 13:45:56.1234', TRUE)");
  // Every column but ID is NULL in this row.
  exec(*c, "INSERT INTO ALLTYPES (ID) VALUES (2)");
  // The first row has a winter date and a summer timestamp; this one has the reverse, so each
  // column is seen with both offsets.
  exec(*c,
       "INSERT INTO ALLTYPES (ID, C_DATE, C_TS, C_BOOL) VALUES (3, '2024-07-15', "
       "'2024-01-15 08:00:00', FALSE)");

  auto rows =
      c->Query("SELECT a.*, C_N152 * 2 AS twice, C_INT AS \"lower\" FROM ALLTYPES a ORDER BY ID");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  // Names come back as the server gives them: the unquoted alias twice in capitals, the quoted
  // "lower" as written.
  std::vector<std::string> names = {"ID",     "C_CHAR",  "C_OCT",    "C_VAR",  "C_WIN",  "C_BTXT",
                                    "C_BBIN", "C_SMALL", "C_INT",    "C_BIG",  "C_N152", "C_N184",
                                    "C_N42",  "C_FLOAT", "C_DOUBLE", "C_DATE", "C_TIME", "C_TS",
                                    "C_BOOL", "TWICE",   "lower"};
  EXPECT_EQ((*rows)->Columns(), names);

  std::vector<Value> row;
  ASSERT_TRUE((*rows)->Next());
  ASSERT_TRUE((*rows)->Scan(row).has_value());
  ASSERT_EQ(row.size(), names.size());
  // A TIME has no date to take an offset from, so it is expected with the offset in force now, on
  // the date 0000-01-01.
  int32_t nowOffset = LocalOffset(Now());
  // CHAR and text blobs come as text, with the padding of CHAR removed. VARCHAR and binary data
  // come as Bytes and keep trailing spaces, and the OCTETS column keeps its zero padding up to 4
  // bytes. NUMERIC is an integer with a scale: 12.50 in NUMERIC(15,2) is 1250 with scale 2.
  std::vector<Value> want = {
      Value(Int{1, 32}),
      Value("AB"),
      bytes(std::string("AB\0\0", 4)),
      bytes("Espa\xF1"
            "a  "),
      bytes("caf\xE9 \x80"),
      Value("l\xEDnea uno"),
      bytes(std::string("\x00\xFF\x10", 3)),
      Value(Int{-7, 16}),
      Value(Int{2000000000, 32}),
      Value(Int{9007199254740993, 64}),
      Value(Decimal{1250, 2}),
      Value(Decimal{-12345678, 4}),
      Value(Decimal{1234, 2}),
      Value(Float32{1.1f}),
      Value(0.1),
      ts(2024, 2, 29, 0, 0, 0, 0, 3600),
      ts(0, 1, 1, 13, 45, 56, 123400000, nowOffset),
      ts(2024, 7, 1, 13, 45, 56, 123400000, 7200),
      Value(true),
      // Firebird 4 widens this product to 128 bits: through an older client library it keeps
      // its exact text.
      c->NewerTypesAsText() ? bytes("25.00") : Value(Decimal{2500, 2}),
      Value(Int{2000000000, 32}),
  };
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(row[i], want[i]) << names[i];
  // The text form drops trailing zeros, though the value holds 1250 with scale 2.
  EXPECT_EQ(ToText(row[10]), "12.5");
  EXPECT_EQ(row[17].AsTimestamp().Rfc3339(), "2024-07-01T13:45:56.1234+02:00");

  // The same vector again: every column of the NULL row changes kind.
  ASSERT_TRUE((*rows)->Next());
  ASSERT_TRUE((*rows)->Scan(row).has_value());
  EXPECT_EQ(row[0], Value(Int{2, 32}));
  // Starts at 1 because ID is NOT NULL. A value left in the vector from the first row would show
  // here.
  for (size_t i = 1; i < row.size(); ++i) EXPECT_TRUE(row[i].IsNull()) << names[i];

  ASSERT_TRUE((*rows)->Next());
  ASSERT_TRUE((*rows)->Scan(row).has_value());
  EXPECT_EQ(row[15], ts(2024, 7, 15, 0, 0, 0, 0, 7200));  // summer date: its own offset
  EXPECT_EQ(row[17], ts(2024, 1, 15, 8, 0, 0, 0, 3600));
  EXPECT_EQ(row[18], Value(false));

  // The end of the rows is no error, and closing a second time succeeds.
  EXPECT_FALSE((*rows)->Next());
  EXPECT_TRUE((*rows)->Err().has_value());
  EXPECT_FALSE((*rows)->Scan(row).has_value());  // no current row
  EXPECT_TRUE((*rows)->Close().has_value());
  EXPECT_TRUE((*rows)->Close().has_value());
}

// A packed row reads back as the Values that Scan gives for it: every kind and null, rows
// across several blocks, a row larger than a block, and a store refilled after Clear.
TEST_F(FirebirdConnection, PackedRowsReadBackAsScanned) {
  // all() reads through Scan and serves as the reference; the same SQL is then read through Pack
  // and compared cell by cell.
  auto c = connect();
  ASSERT_TRUE(c);
  exec(*c,
       "CREATE TABLE PACKED (ID INTEGER NOT NULL, C_CHAR CHAR(10), C_OCT CHAR(4) CHARACTER SET "
       "OCTETS, C_VAR VARCHAR(300), C_BTXT BLOB SUB_TYPE TEXT, C_BBIN BLOB SUB_TYPE BINARY, "
       "C_SMALL SMALLINT, C_INT INTEGER, C_BIG BIGINT, C_N42 NUMERIC(4,2), C_N92 NUMERIC(9,2), "
       "C_N184 NUMERIC(18,4), C_FLOAT FLOAT, C_DOUBLE DOUBLE PRECISION, C_DATE DATE, C_TIME "
       "TIME, C_TS TIMESTAMP, C_BOOL BOOLEAN)");
  // The ids of the hand-written rows are negative, so ORDER BY ID puts them before the generated
  // ones: -3, -2, -1, then 0 to 11999. The 5 MiB row, -3, is therefore row 0 of the store.
  exec(*c,
       "INSERT INTO PACKED VALUES (-1, ' Ab\xF1', x'4142', 'Espa\xF1"
       "a  ', 'l\xEDnea', x'00FF10', -7, 2000000000, -9007199254740993, -12.34, 1234567.89, "
       "-1234.5678, 1.1, 0.1, '2024-02-29', '13:45:56.1234', '2024-07-01 13:45:56.1234', TRUE)");
  exec(*c, "INSERT INTO PACKED (ID) VALUES (-2)");
  exec(*c, "INSERT INTO PACKED (ID, C_CHAR, C_VAR, C_BBIN) VALUES (-3, '', '', ?)",
       {bytes(repeatPattern(5 * 1024 * 1024 + 3))});
  // Rows over more than one block, with nulls in many patterns.
  exec(*c,
       "EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < 12000) DO BEGIN "
       "INSERT INTO PACKED (ID, C_CHAR, C_VAR, C_SMALL, C_N92, C_DATE, C_TS, C_BOOL) VALUES (:i, "
       "IIF(MOD(:i, 2) = 0, NULL, 'c' || MOD(:i, 97)), IIF(MOD(:i, 3) = 0, NULL, LPAD('', MOD(:i, "
       "290), 'v') || :i), IIF(MOD(:i, 5) = 0, NULL, MOD(:i, 3000)), :i * 1.25, "
       "DATEADD(MOD(:i, 800) DAY TO DATE '2023-01-01'), DATEADD(:i MINUTE TO TIMESTAMP "
       "'2024-03-30 20:00:00'), MOD(:i, 2) = 1); i = i + 1; END END");

  // Both are used again for the second query, which has two columns in place of eighteen. Nothing
  // of the first layout may survive Clear.
  RowStore store;
  std::vector<PackedValue> packed;
  for (const char* sql : {"SELECT * FROM PACKED ORDER BY ID", "SELECT C_VAR, ID FROM PACKED"}) {
    SCOPED_TRACE(sql);
    const auto want = all(*c, sql);
    // 3 rows written by hand and 12,000 by the block.
    ASSERT_EQ(want.size(), 12003u);
    store.Clear();
    auto rows = c->Query(sql);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    // The refused call must also leave the store empty, or the size compared below would be one
    // too high.
    EXPECT_FALSE((*rows)->Pack(store).has_value());  // no current row
    while ((*rows)->Next()) ASSERT_TRUE((*rows)->Pack(store).has_value());
    ASSERT_TRUE((*rows)->Close().has_value());
    ASSERT_EQ(store.size(), want.size());
    // All floats in the table are finite, so the index found is one past the last row.
    EXPECT_EQ(store.FirstNonFinite(), store.size());
    for (size_t i = 0; i < want.size(); ++i) {
      // Read fills packed with the row's cells, and ValueOf turns a cell into a Value through the
      // store that holds its data.
      store.Read(i, packed);
      ASSERT_EQ(packed.size(), want[i].size());
      for (size_t k = 0; k < packed.size(); ++k) {
        ASSERT_EQ(store.ValueOf(packed[k]), want[i][k]) << "row " << i << ", column " << k;
      }
    }
  }

  // Rows dropped from the middle on, across the blocks and the row larger than a block: the
  // rest move up in order, read back whole, and the store goes on filling after them.
  const char* sql = "SELECT * FROM PACKED ORDER BY ID";
  const auto want = all(*c, sql);
  // DropRows changes the store, so each case starts from a full one.
  auto fill = [&] {
    store.Clear();
    auto rows = c->Query(sql);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    while ((*rows)->Next()) ASSERT_TRUE((*rows)->Pack(store).has_value());
    ASSERT_TRUE((*rows)->Close().has_value());
  };
  // Rows before From stay whatever Keep says. Keep is asked with the row's index in the full
  // store, not with its distance from From.
  struct Case {
    const char* name;
    size_t From;
    std::function<bool(size_t)> Keep;
  };
  // The first case keeps the large row 0 and then 3, 6, 9 and so on. The second drops nearly all:
  // row 0 and 7, 1007, up to 11007 remain, 13 rows. The third keeps just rows 0 to 4.
  const Case cases[] = {
      {"every third", 1, [](size_t i) { return i % 3 == 0; }},
      {"the large row and a few", 0, [](size_t i) { return i == 0 || i % 1000 == 7; }},
      {"none", 5, [](size_t) { return false; }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fill();
    ASSERT_EQ(store.size(), want.size());
    // keep starts at row From, so with From = 1 keep[0] speaks for row 1. kept lists the surviving
    // rows by their old index and maps new positions back to want.
    std::vector<bool> keep;
    std::vector<size_t> kept;
    for (size_t i = 0; i < want.size(); ++i) {
      if (i < tc.From) {
        kept.push_back(i);
      } else {
        keep.push_back(tc.Keep(i));
        if (keep.back()) kept.push_back(i);
      }
    }
    // Copied before the drop, because the rows move in the store afterwards.
    std::vector<std::string> bytes;
    for (size_t i : kept) bytes.emplace_back(store.RowBytes(i));
    store.DropRows(tc.From, keep);
    ASSERT_EQ(store.size(), kept.size());
    // Row j of the store was row kept[j] before. With every third row kept, row 2 must equal the
    // old row 6, both in its raw bytes and in its values.
    for (size_t j = 0; j < kept.size(); ++j) {
      ASSERT_EQ(store.RowBytes(j), bytes[j]) << "row " << j;
      store.Read(j, packed);
      for (size_t k = 0; k < packed.size(); ++k) {
        ASSERT_EQ(store.ValueOf(packed[k]), want[kept[j]][k]) << "row " << j << ", column " << k;
      }
    }
    // The last row must now be the last one kept, not the last one packed.
    ASSERT_EQ(store.LastRowBytes(), bytes.back());
    // Packing goes on after the rows kept.
    auto rows = c->Query("SELECT * FROM PACKED WHERE ID BETWEEN 0 AND 99 ORDER BY ID");
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    while ((*rows)->Next()) ASSERT_TRUE((*rows)->Pack(store).has_value());
    ASSERT_TRUE((*rows)->Close().has_value());
    // BETWEEN includes both ends, so ids 0 to 99 add 100 rows.
    ASSERT_EQ(store.size(), kept.size() + 100);
    for (size_t i = 0; i < 100; ++i) {
      store.Read(kept.size() + i, packed);
      // These rows sit behind the kept ones, and their first column is the ID, which here equals
      // i.
      ASSERT_EQ(store.ValueOf(packed[0]), Value(Int{static_cast<int64_t>(i), 32})) << "row " << i;
    }
  }

  // Read front to back once more, giving the blocks back behind it.
  fill();
  // Taken while the store is full, as the mark to measure the release against.
  const size_t held = store.HeldBytes();
  for (size_t i = 0; i < want.size(); ++i) {
    // Only rows before i may go; row i itself has to be readable right after.
    store.ReleaseRowsBefore(i);
    store.Read(i, packed);
    ASSERT_EQ(store.ValueOf(packed[0]), want[i][0]) << "row " << i;
  }
  // The block of the row larger than a block went first.
  EXPECT_LE(store.HeldBytes() + (size_t{5} << 20), held);
}

// An attachment may leave old record versions to the server's collector; by default it
// removes those its reads meet, as every client does.
TEST_F(FirebirdConnection, GarbageCollectionIsTheAttachmentsChoice) {
  // false stands for the default, true for leaving garbage to the server.
  for (bool leave : {false, true}) {
    ConnectOptions o;
    o.LeaveGarbage = leave;
    auto c = NewConnection(dsn(), o);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    // Starts at a value that is neither answer, so a read that sets nothing cannot pass.
    int64_t collects = -1;
    // The server's monitoring table is asked about this very attachment, so the test sees the
    // setting that took effect and not just the one requested.
    ASSERT_TRUE((*c)->QueryRow("SELECT MON$GARBAGE_COLLECTION FROM MON$ATTACHMENTS "
                               "WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION")
                    .Scan(collects));
    EXPECT_EQ(collects, leave ? 0 : 1) << leave;
    (void)(*c)->Close();
  }
}

// Three inserts use one statement: the first with mostly matching kinds, the second with kinds the
// server must convert, the third with NULLs. Reading them back shows what the conversions did.
TEST_F(FirebirdConnection, ParametersOfEveryKindRoundTrip) {
  auto c = connect();
  ASSERT_TRUE(c);
  exec(*c,
       "CREATE TABLE PARAMS (ID BIGINT, C_VAR VARCHAR(40), C_CHAR CHAR(8), C_WIN VARCHAR(10) "
       "CHARACTER SET WIN1252, C_BIN BLOB SUB_TYPE BINARY, C_TXT BLOB SUB_TYPE TEXT, C_DBL DOUBLE "
       "PRECISION, C_NUM NUMERIC(15,2), C_INT INTEGER, C_BOOL BOOLEAN, C_TS TIMESTAMP, C_TIME "
       "TIME, C_DATE DATE)");
  const char* insert =
      "INSERT INTO PARAMS (ID, C_VAR, C_CHAR, C_WIN, C_BIN, C_TXT, C_DBL, C_NUM, C_INT, C_BOOL, "
      "C_TS, C_TIME, C_DATE) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  // Several values do not fit their column exactly. The text 12.345 goes into two decimals and
  // Decimal{35, 1}, which is 3.5, into an INTEGER. The DATE gets a time of day it cannot keep.
  exec(*c, insert,
       {Value(int64_t{1}),
        Value("Espa\xF1"
              "a"),
        Value("ñ"), bytes("\x80\x81\xF1"), bytes(std::string("\0\1\2", 3)), Value("texto \xF1"),
        Value(0.1), Value("12.345"), Value(Decimal{35, 1}), Value(true),
        ts(2024, 7, 1, 13, 45, 56, 123400000, 7200), ts(0, 1, 1, 8, 30, 15, 500000000, 0),
        ts(2024, 2, 29, 23, 59, 0, 0, 0)});
  // Clock fields are sent as the timestamp shows them in its own zone; numbers and text are
  // converted by the server.
  exec(*c, insert,
       {Value(Int{2, 16}), Value(""), Value(""), Value(""), bytes(""), Value(""), Value(Int{3, 32}),
        Value(-12.345), Value("41"), Value("true"), ts(2024, 1, 15, 10, 0, 0, 0, 0),
        ts(2024, 1, 15, 23, 0, 1, 0, -18000), ts(2024, 7, 15, 12, 0, 0, 0, 7200)});
  exec(*c, insert,
       {Value(int64_t{3}), Value(), Value(), Value(), Value(), Value(), Value(), Value(), Value(),
        Value(), Value(), Value(), Value()});

  int32_t nowOffset = LocalOffset(Now());
  auto rows = all(*c, "SELECT * FROM PARAMS ORDER BY ID");
  ASSERT_EQ(rows.size(), 3u);
  // 12.345 is rounded to 12.35 and 3.5 to 4. The TIME was sent with offset 0 and returns with the
  // current one, while 23:59 is gone from the DATE.
  std::vector<Value> want1 = {Value(Int{1, 64}),
                              bytes("Espa\xF1"
                                    "a"),
                              Value("ñ"),
                              bytes("\x80\x81\xF1"),
                              bytes(std::string("\0\1\2", 3)),
                              Value("texto \xF1"),
                              Value(0.1),
                              Value(Decimal{1235, 2}),
                              Value(Int{4, 32}),
                              Value(true),
                              ts(2024, 7, 1, 13, 45, 56, 123400000, 7200),
                              ts(0, 1, 1, 8, 30, 15, 500000000, nowOffset),
                              ts(2024, 2, 29, 0, 0, 0, 0, 3600)};
  // The clock reading survives, not the instant: 10:00 sent with offset 0 returns as 10:00 with
  // offset 3600, and 23:00:01 sent at -18000 is still 23:00:01. The negative number is rounded
  // away from zero, -12.345 to -12.35.
  std::vector<Value> want2 = {Value(Int{2, 64}),
                              bytes(""),
                              Value(""),
                              bytes(""),
                              bytes(""),
                              Value(""),
                              Value(3.0),
                              Value(Decimal{-1235, 2}),
                              Value(Int{41, 32}),
                              Value(true),
                              ts(2024, 1, 15, 10, 0, 0, 0, 3600),
                              ts(0, 1, 1, 23, 0, 1, 0, nowOffset),
                              ts(2024, 7, 15, 0, 0, 0, 0, 7200)};
  EXPECT_EQ(rows[0], want1);
  EXPECT_EQ(rows[1], want2);
  for (size_t i = 1; i < rows[2].size(); ++i) EXPECT_TRUE(rows[2][i].IsNull()) << i;

  // Parameters in a WHERE clause: text compared with CHAR ignores its padding.
  int64_t id = 0;
  // Only the first row matches: its C_NUM is 12.35, the second row's is -12.35 and the third's is
  // NULL.
  ASSERT_TRUE(c->QueryRow("SELECT ID FROM PARAMS WHERE C_CHAR = ? AND C_NUM > ?",
                          std::vector<Value>{Value("ñ"), Value(12.0)})
                  .Scan(id)
                  .has_value());
  EXPECT_EQ(id, 1);

  // A list has no SQL counterpart, so it is refused by kind. Parameters are numbered from 1 in the
  // message.
  auto st = c->Exec("INSERT INTO PARAMS (ID) VALUES (?)", std::vector<Value>{Value(List{})});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            fmt::format("parameter 1: unsupported argument kind {}", KindName(Value::Kind::list)));
  // Too few arguments are an error of their own; the missing one is not taken as NULL.
  st = c->Exec("INSERT INTO PARAMS (ID) VALUES (?)");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "statement has 1 parameters but 0 arguments were given");
}

TEST_F(FirebirdConnection, LargeByteStringsAreStoredWhole) {
  auto c = connect();
  ASSERT_TRUE(c);
  exec(*c, "CREATE TABLE PHOTOS (ID INTEGER, DATA BLOB SUB_TYPE BINARY, NOTE BLOB SUB_TYPE TEXT)");
  // All three sizes are above 65,535, the most a 16-bit length can hold, so a length cut to 16
  // bits would show.
  const std::string small = repeatPattern(100'000);
  const std::string large = repeatPattern(5 * 1024 * 1024 + 17);
  const std::string text(70'000, 'x');
  exec(*c, "INSERT INTO PHOTOS VALUES (1, ?, ?)", {bytes(small), Value(text)});
  exec(*c, "INSERT INTO PHOTOS VALUES (2, ?, NULL)", {bytes(large)});

  std::string got;
  int64_t len = 0;
  // The server's own count checks what was stored apart from what was read back.
  ASSERT_TRUE(c->QueryRow("SELECT DATA, OCTET_LENGTH(DATA) FROM PHOTOS WHERE ID = 1")
                  .Scan(got, len)
                  .has_value());
  EXPECT_EQ(len, 100'000);
  // Compared inside EXPECT_TRUE because a failed EXPECT_EQ would print both strings in full.
  EXPECT_TRUE(got == small);
  auto rows = all(*c, "SELECT DATA, NOTE FROM PHOTOS ORDER BY ID");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0][1] == Value(text));
  ASSERT_TRUE(rows[1][0].IsBytes());
  EXPECT_EQ(rows[1][0].AsBytes().data.size(), large.size());
  EXPECT_TRUE(rows[1][0].AsBytes().data == large);

  // Longer than a VARCHAR parameter can carry, compared with a blob.
  ASSERT_TRUE(c->QueryRow("SELECT ID FROM PHOTOS WHERE NOTE = ?", std::vector<Value>{Value(text)})
                  .Scan(len)
                  .has_value());
  // len serves again here as the target for the ID.
  EXPECT_EQ(len, 1);
}

// Covers statements that both change and return data, and the rules Scan follows for a missing
// row, for NULL and for conversions. The steps build on each other: order 1 has a price, order 2
// has none.
TEST_F(FirebirdConnection, ReturningAndSingleRowReads) {
  auto c = connect();
  ASSERT_TRUE(c);
  exec(*c, "CREATE SEQUENCE ORDERS_SEQ");
  exec(*c, "CREATE TABLE ORDERS (ID INTEGER, NAME VARCHAR(20), PRICE NUMERIC(15,2))");

  int64_t id = 0;
  std::string name;
  auto st =
      c->QueryRow("INSERT INTO ORDERS VALUES (NEXT VALUE FOR ORDERS_SEQ, ?, ?) RETURNING ID, NAME",
                  std::vector<Value>{Value("first"), Value(12.5)})
          .Scan(id, name);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(id, 1);
  EXPECT_EQ(name, "first");

  // Run as a cursor, the same kind of INSERT gives its one row and then ends.
  auto rows = c->Query(
      "INSERT INTO ORDERS VALUES (NEXT VALUE FOR ORDERS_SEQ, 'second', NULL) RETURNING ID");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  std::vector<Value> row;
  ASSERT_TRUE((*rows)->Next());
  ASSERT_TRUE((*rows)->Scan(row).has_value());
  EXPECT_EQ(row, std::vector<Value>{Value(Int{2, 32})});
  EXPECT_FALSE((*rows)->Next());
  ASSERT_TRUE((*rows)->Close().has_value());

  // UPDATE ... RETURNING without a match gives a row of NULLs.
  std::optional<int64_t> none = 5;
  ASSERT_TRUE(c->QueryRow("UPDATE ORDERS SET NAME = 'x' WHERE ID = 99 RETURNING ID")
                  .Scan(none)
                  .has_value());
  // The optional started at 5, so being empty now shows that the NULL was written to it.
  EXPECT_FALSE(none.has_value());

  // A query without a row fails and leaves the targets alone.
  name = "keep";
  id = 42;
  st = c->QueryRow("SELECT ID, NAME FROM ORDERS WHERE ID = 99").Scan(id, name);
  ASSERT_FALSE(st.has_value());
  // A missing row has an error kind of its own, so callers can tell it from a failed query.
  EXPECT_TRUE(st.error().Is(ErrorKind::not_found));
  EXPECT_EQ(id, 42);
  EXPECT_EQ(name, "keep");

  // NULL into optional and plain floats; a decimal into a float and into text.
  std::optional<double> maybe = 1;
  double price = 0;
  std::string priceText;
  // One column read three times, into three target types.
  ASSERT_TRUE(c->QueryRow("SELECT PRICE, PRICE, PRICE FROM ORDERS WHERE ID = 1")
                  .Scan(maybe, price, priceText)
                  .has_value());
  EXPECT_EQ(maybe, 12.5);
  EXPECT_EQ(price, 12.5);
  EXPECT_EQ(priceText, "12.5");
  ASSERT_TRUE(c->QueryRow("SELECT PRICE FROM ORDERS WHERE ID = 2").Scan(maybe).has_value());
  EXPECT_FALSE(maybe.has_value());
  price = 7;
  // A plain double cannot hold NULL: the read fails and the 7 stays, where the optional above was
  // emptied.
  st = c->QueryRow("SELECT PRICE FROM ORDERS WHERE ID = 2").Scan(price);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(price, 7);

  // An aggregate over no rows is one row holding NULL.
  st = c->QueryRow("SELECT MAX(ID) FROM ORDERS WHERE ID > 99").Scan(id);
  // Unlike the query for ID 99, this one has a row, so the error is about converting NULL and
  // names the column.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "column \"MAX\": converting NULL to int64 is unsupported");
}

// A second connection acts as the witness, since it sees only what the first has committed.
TEST_F(FirebirdConnection, EveryStatementCommitsOnItsOwn) {
  auto c = connect();
  auto other = connect();
  ASSERT_TRUE(c && other);
  exec(*c, "CREATE TABLE AUTO (ID INTEGER NOT NULL PRIMARY KEY)");
  exec(*c, "INSERT INTO AUTO VALUES (1)");
  exec(*c, "SELECT ID FROM AUTO");                       // a query run for nothing is harmless
  auto failed = c->Exec("INSERT INTO AUTO VALUES (1)");  // duplicate key
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("PRIMARY"), std::string::npos)
      << failed.error().message();
  // The server reports in several lines; the message must join them into one.
  EXPECT_EQ(failed.error().message().find('\n'), std::string::npos);

  // Seen at once by another connection: the first insert stayed committed.
  int64_t n = 0;
  ASSERT_TRUE(other->QueryRow("SELECT COUNT(*) FROM AUTO").Scan(n).has_value());
  EXPECT_EQ(n, 1);

  // Statements run while a cursor of the same connection is open.
  auto rows = c->Query("SELECT ID FROM AUTO");
  ASSERT_TRUE(rows.has_value());
  ASSERT_TRUE((*rows)->Next());
  // The open cursor must neither hold back this insert nor be needed to commit it.
  exec(*c, "INSERT INTO AUTO VALUES (2)");
  ASSERT_TRUE(other->QueryRow("SELECT COUNT(*) FROM AUTO").Scan(n).has_value());
  // Checked before the cursor is closed, so the commit cannot have come from the close.
  EXPECT_EQ(n, 2);
  ASSERT_TRUE((*rows)->Close().has_value());

  EXPECT_TRUE(other->Close().has_value());
  // Closing twice is allowed; using the connection afterwards is an error.
  EXPECT_TRUE(other->Close().has_value());
  EXPECT_FALSE(other->Exec("SELECT 1 FROM RDB$DATABASE").has_value());
}

TEST_F(FirebirdConnection, DashboardCounts) {
  auto c = connect();
  ASSERT_TRUE(c);
  // Four of the counted tables exist here. Y0003 is left out to see how a missing table is
  // reported.
  for (const char* t : {"Y0001", "Y0002", "Y000O", "Y0010"}) {
    exec(*c, fmt::format("CREATE TABLE {} (ID INTEGER)", t));
  }
  exec(*c, "INSERT INTO Y0001 VALUES (1)");
  exec(*c, "INSERT INTO Y0001 VALUES (2)");
  exec(*c, "INSERT INTO Y000O VALUES (1)");

  auto tables = c->GetTableCount();
  ASSERT_TRUE(tables.has_value());
  EXPECT_GT(*tables, 4);  // system tables count too
  // An error becomes -1, so it cannot be mistaken for an empty table's 0.
  EXPECT_EQ(c->GetClientCount().value_or(-1), 2);
  EXPECT_EQ(c->GetVesselCount().value_or(-1), 0);
  EXPECT_EQ(c->GetWorkOrderCount().value_or(-1), 1);
  EXPECT_EQ(c->GetTechnicianCount().value_or(-1), 0);
  auto articles = c->GetArticleCount();  // no such table here
  ASSERT_FALSE(articles.has_value());
  EXPECT_NE(articles.error().message().find("Y0003"), std::string::npos)
      << articles.error().message();
}

TEST_F(FirebirdConnection, SqlErrorsPassThroughOnOneLine) {
  auto c = connect();
  ASSERT_TRUE(c);
  auto st = c->Exec("SELEC 1 FROM RDB$DATABASE");
  ASSERT_FALSE(st.has_value());
  // The server's lines appear in order, joined by a colon and a space.
  EXPECT_EQ(st.error().message(),
            "Dynamic SQL Error: SQL error code = -104: Token unknown - line 1, column 1: SELEC");
  auto rows = c->Query("SELECT NOPE FROM RDB$DATABASE");
  ASSERT_FALSE(rows.has_value());
  EXPECT_NE(rows.error().message().find("Column unknown: NOPE"), std::string::npos)
      << rows.error().message();
  // A conversion failing in a WHERE clause shows at the first fetch.
  rows = c->Query("SELECT 1 FROM RDB$DATABASE WHERE 1 = ?", std::vector<Value>{Value("2,5")});
  // Opening succeeds because the parameter is not converted until a row is fetched.
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  // The failure looks like an empty result until Err() is asked, so callers have to check it after
  // the last Next().
  EXPECT_FALSE((*rows)->Next());
  auto err = (*rows)->Err();
  ASSERT_FALSE(err.has_value());
  EXPECT_NE(err.error().message().find("conversion error from string \"2,5\""), std::string::npos)
      << err.error().message();
  // A failed fetch still leaves a cursor that closes without error.
  EXPECT_TRUE((*rows)->Close().has_value());
}

TEST_F(FirebirdConnection, OpeningFailuresAreReportedAsPingFailures) {
  const auto& s = server();
  // Stands as the password in the first and last case, so finding it in a message means the DSN
  // leaked. The missing database needs the real password, or the login would fail first.
  const std::string secret = "Wr0ng-S3cret";
  // Only the start of each message is compared, because the rest may hold paths, hosts or ports
  // that differ between machines.
  struct Case {
    const char* name;
    std::string Dsn;
    std::string WantPrefix;
  } cases[] = {
      {"wrong password",
       fmt::format("{}:{}@{}:{}/{}", s.User, secret, s.Host, s.Port, database().path()),
       "failed to ping Firebird: Your user name and password are not defined."},
      {"missing database",
       fmt::format("{}:{}@{}:{}/{}/missing.fdb?charset=NONE", s.User, s.Password, s.Host, s.Port,
                   s.Datadir),
       "failed to ping Firebird: I/O error during \"open\" operation for file"},
      {"nothing listening",
       fmt::format("{}:{}@{}:{}/x.fdb", s.User, secret, s.Host, testsupport::FreeLoopbackPort()),
       "failed to ping Firebird: Unable to complete network request to host"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto conn = NewConnection(c.Dsn);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn.has_value()) << c.name;
    const std::string& msg = conn.error().message();
    EXPECT_TRUE(msg.starts_with(c.WantPrefix)) << c.name << ": " << msg;
    EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
    // Bounds the wait as well: each failure has to be reported within 5 seconds, including the
    // port where nothing listens.
    EXPECT_LT(took, std::chrono::seconds(5)) << c.name;
  }
}

}  // namespace
}  // namespace brisvane::firebird
