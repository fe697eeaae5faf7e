// Columns by their kind: text of other character sets, and columns the agent cannot convert.

#include <fmt/format.h>

#include "sync_fixture.hpp"

namespace brisvane::sync {
namespace {

class ColumnKindsTest : public SyncTest {
 protected:
  // The one row of `source`, pushed through a plain mapping and through a table with a step
  // (technicians), arrives as `want` both times (its id aside).
  void expectPushedBothWays(const char* plain, const char* source,
                            const std::vector<std::pair<std::string, std::string>>& fields,
                            const Row& want) {
    Engine e = engine();
    for (const char* table : {plain, "technicians"}) {
      auto st = e.syncTable(Mapping(table, source, fields), nullptr, nullptr);
      ASSERT_TRUE(st) << table << ": " << st.error().message();
      auto rows = fake_.PushedRows(table);
      ASSERT_EQ(rows.size(), 1u) << table;
      rows[0].erase("id");
      EXPECT_EQ(rows[0], want) << table;
    }
  }
};

// The same names in a database of the ERP's kind (NONE, read as Windows-1252) and in one made
// with UTF8: written as the outbound sync writes (Windows-1252 bytes), they reach the backend
// identical, are stored readable in each set, and read back as they were written.
TEST_F(ColumnKindsTest, TextOfEachCharacterSetReachesTheBackendIdentical) {
  auto utf8Db = testsupport::FbDatabase::Create(server(), "utf8 names", "UTF8");
  ASSERT_TRUE(utf8Db) << utf8Db.error().message();
  auto utf8Conn = firebird::NewConnection((*utf8Db)->Dsn());
  ASSERT_TRUE(utf8Conn) << utf8Conn.error().message();
  firebird::Connection& u = **utf8Conn;

  const std::string name1252 =
      "N\xE1utica Pe\xF1"
      "a S.L. 12\x80";
  const std::string nameUtf8 =
      "N\xC3\xA1utica Pe\xC3\xB1"
      "a S.L. 12\xE2\x82\xAC";
  const char* ddl =
      "CREATE TABLE T_NAMES (ID INTEGER, NAME VARCHAR(40), CODE CHAR(8), MEMO BLOB SUB_TYPE 1, "
      "LATIN VARCHAR(20) CHARACTER SET ISO8859_1, WIN VARCHAR(30) CHARACTER SET WIN1252)";
  const char* insert = "INSERT INTO T_NAMES VALUES (1, ?, ?, ?, ?, ?)";
  const std::vector<Value> args = {Value(Bytes{name1252}),
                                   Value(Bytes{"Pe\xF1"
                                               "a"}),
                                   Value(Bytes{name1252}),
                                   Value(Bytes{"Pe\xF1"
                                               "a \x80"}),
                                   Value(Bytes{name1252})};
  exec(ddl);
  exec(insert, args);
  for (const char* sql : {ddl, insert}) {
    auto st = u.Exec(sql, sql == insert ? std::span<const Value>(args) : std::span<const Value>());
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }
  // A character outside Windows-1252 that only the UTF-8 database can hold.
  ASSERT_TRUE(
      u.Exec("INSERT INTO T_NAMES (ID, NAME) VALUES (2, _UTF8 '\xC5\x81\xC3\xB3"
             "d\xC5\xBA')"));

  // Stored as real text of the set, not as the bytes given: 21 characters in UTF-8's bytes.
  int64_t octets = 0, chars = 0;
  auto st = u.QueryRow("SELECT OCTET_LENGTH(NAME), CHAR_LENGTH(NAME) FROM T_NAMES WHERE ID = 1")
                .Scan(octets, chars);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(octets, static_cast<int64_t>(nameUtf8.size()));
  EXPECT_EQ(chars, 21);

  auto m = Mapping("names", "T_NAMES",
                   {{"id", "ID"},
                    {"name", "NAME"},
                    {"code", "CODE"},
                    {"memo", "MEMO"},
                    {"latin", "LATIN"},
                    {"win", "WIN"}});
  Engine none = engine();
  ASSERT_TRUE(none.syncTable(m, nullptr, nullptr));
  Engine utf8 = NewEngine(client_, u, logger_.get(), failed_.get(), "t-1", "Acme");
  ASSERT_TRUE(utf8.syncTable(m, nullptr, nullptr));

  auto rows = fake_.PushedRows("names");
  ASSERT_EQ(rows.size(), 3u);
  const Row expected = {{"name", Value(nameUtf8)},
                        {"code", Value("Pe\xC3\xB1"
                                       "a")},
                        {"memo", Value(nameUtf8)},
                        // ISO8859_1 has no euro sign: it was stored as '?'.
                        {"latin", Value("Pe\xC3\xB1"
                                        "a ?")},
                        {"win", Value(nameUtf8)}};
  for (size_t i : {0u, 1u}) {
    rows[i].erase("id");
    EXPECT_EQ(rows[i], expected) << i;
  }
  EXPECT_EQ(rows[2].at("name"), Value("\xC5\x81\xC3\xB3"
                                      "d\xC5\xBA"));

  // Read back as the outbound sync reads: the Windows-1252 bytes it wrote.
  for (firebird::Connection* c : {conn_.get(), &u}) {
    Value name, memo;
    ASSERT_TRUE(c->QueryRow("SELECT NAME, MEMO FROM T_NAMES WHERE ID = 1").Scan(name, memo));
    EXPECT_EQ(name, Value(Bytes{name1252}));
    EXPECT_EQ(memo, Value(name1252));
  }
  (void)u.Close();
}

// Single-byte sets other than Windows-1252, written as the outbound sync writes (UTF-8 text
// into each column's own set) and read back: the server reads the bytes as the agent does, a
// character the set cannot hold is '?', and a table with a step reads them as a plain one.
TEST_F(ColumnKindsTest, SingleByteSetsRoundTrip) {
  exec(
      "CREATE TABLE T_SETS (ID INTEGER, PL VARCHAR(20) CHARACTER SET WIN1250, "
      "RU VARCHAR(20) CHARACTER SET WIN1251, KO VARCHAR(20) CHARACTER SET KOI8R, "
      "GR VARCHAR(20) CHARACTER SET ISO8859_7, DOS CHAR(8) CHARACTER SET DOS850, "
      "U VARCHAR(20) CHARACTER SET UTF8)");
  struct Case {
    const char* Column;
    const char* Written;
    const char* Read;
  };
  const Case cases[] = {
      {"PL",
       "\xC5\x81\xC3\xB3"
       "d\xC5\xBA \xE2\x82\xAC",
       nullptr},  // Łódź €
      {"RU", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x82\xAC", nullptr},
      // KOI8-R has no euro sign.
      {"KO", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x82\xAC",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 ?"},
      {"GR", "\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1", nullptr},  // Ωμέγα
      {"DOS",
       "\xC3\x91"
       "and\xC3\xBA",
       nullptr},  // Ñandú
      {"U",
       "\xC5\x81\xC3\xB3"
       "d\xC5\xBA \xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1",
       nullptr},
  };
  std::vector<Value> args = {Value(1)};
  for (const Case& c : cases) args.emplace_back(c.Written);
  EXPECT_FALSE(conn_->UseUtf8Text(true));
  exec("INSERT INTO T_SETS VALUES (?, ?, ?, ?, ?, ?, ?)", args);
  conn_->UseUtf8Text(false);

  Row want;
  std::vector<std::pair<std::string, std::string>> fields = {{"id", "ID"}};
  for (const Case& c : cases) {
    const std::string read = c.Read != nullptr ? c.Read : c.Written;
    // The server's own reading of the stored bytes, handed over as UTF-8.
    Value server;
    auto st =
        conn_
            ->QueryRow(fmt::format("SELECT CAST(CAST(TRIM({}) AS VARCHAR(20) CHARACTER SET UTF8) "
                                   "AS VARCHAR(80) CHARACTER SET OCTETS) FROM T_SETS",
                                   c.Column))
            .Scan(server);
    ASSERT_TRUE(st) << c.Column << ": " << st.error().message();
    EXPECT_EQ(server, Value(Bytes{read})) << c.Column;
    std::string name = c.Column;
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    want.insert_or_assign(name, Value(read));
    fields.emplace_back(name, c.Column);
  }

  expectPushedBothWays("sets", "T_SETS", fields, want);
}

// Multi-byte sets have no table of ours: the server hands their text over in UTF-8 and takes
// it in UTF-8, for plain tables and tables with a step alike.
TEST_F(ColumnKindsTest, MultiByteSetsGoThroughTheServer) {
  exec(
      "CREATE TABLE T_WIDE (ID INTEGER, ZH VARCHAR(10) CHARACTER SET GBK, "
      "JA CHAR(5) CHARACTER SET SJIS_0208, TW VARCHAR(10) CHARACTER SET BIG_5, "
      "KO VARCHAR(10) CHARACTER SET KSC_5601, GB VARCHAR(10) CHARACTER SET GB18030)");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ZH", "\xE4\xB8\xAD\xE6\x96\x87 abc"},          // 中文 abc
      {"JA", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},  // 日本語 (CHAR: padded, trimmed)
      {"TW", "\xE4\xB8\xAD\xE6\x96\x87"},              // 中文
      {"KO", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"},  // 한국어
      {"GB", "\xE2\x82\xAC \xE4\xB8\xAD"},             // € 中
  };
  std::vector<Value> args = {Value(1)};
  for (const auto& [column, text] : cases) args.emplace_back(text);
  EXPECT_FALSE(conn_->UseUtf8Text(true));
  exec("INSERT INTO T_WIDE VALUES (?, ?, ?, ?, ?, ?)", args);
  conn_->UseUtf8Text(false);

  Row want;
  std::vector<std::pair<std::string, std::string>> fields = {{"id", "ID"}};
  for (const auto& [column, text] : cases) {
    // Stored as the set's own characters: the server's reading of them, as UTF-8 bytes.
    Value server;
    auto st = conn_
                  ->QueryRow(fmt::format("SELECT CAST(CAST(TRIM({}) AS VARCHAR(10) CHARACTER SET "
                                         "UTF8) AS VARCHAR(40) CHARACTER SET OCTETS) FROM T_WIDE",
                                         column))
                  .Scan(server);
    ASSERT_TRUE(st) << column << ": " << st.error().message();
    EXPECT_EQ(server, Value(Bytes{text})) << column;
    std::string name = column;
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    want.insert_or_assign(name, Value(text));
    fields.emplace_back(name, column);
  }

  expectPushedBothWays("wide", "T_WIDE", fields, want);
}

// An array column fails its table by name before a row is read, never row by row; the same
// table without it syncs.
TEST_F(ColumnKindsTest, ArrayColumnFailsItsTableByName) {
  exec("CREATE TABLE ARR (ID INTEGER, QTY INTEGER[4])");
  exec("INSERT INTO ARR (ID) VALUES (1)");
  exec("INSERT INTO ARR (ID) VALUES (2)");
  Engine e = engine();
  auto st = e.syncTable(Mapping("arr", "ARR", {{"id", "ID"}, {"qty", "QTY"}}), nullptr, nullptr);
  ASSERT_FALSE(st);
  const std::string want =
      "column QTY of ARR is an array, which cannot be sent; leave it out of the mapping";
  EXPECT_EQ(st.error().message(), want);
  EXPECT_EQ(fake_.count("POST", "/api/v1/sync/push"), 0u);
  Row rec = syncLog().back();
  EXPECT_EQ(rec.at("status"), Value("failed"));
  EXPECT_EQ(rec.at("table"), Value("arr"));
  EXPECT_EQ(rec.at("errors"), Value(List{Value(want)}));
  EXPECT_EQ(logText().find("Skipping row"), std::string::npos) << logText();

  ASSERT_TRUE(e.syncTable(Mapping("arr", "ARR", {{"id", "ID"}}), nullptr, nullptr));
  EXPECT_EQ(fake_.PushedRows("arr").size(), 2u);
}

}  // namespace
}  // namespace brisvane::sync
