// The column types of Firebird 4 and later, read and written exactly. Run against a 4.0 server
// (BRISVANE_TEST_FB_* of scripts/firebird4 env), with the client library of either version.

#include <fmt/format.h>

#include "sync_fixture.hpp"

namespace brisvane::sync {
namespace {

class NewerTypesTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string version;
    ASSERT_TRUE(conn_
                    ->QueryRow("SELECT RDB$GET_CONTEXT('SYSTEM', 'ENGINE_VERSION') "
                               "FROM RDB$DATABASE")
                    .Scan(version));
    if (version < "4") {
      // Not silent: the server named is too old for what is tested here.
      ASSERT_FALSE(conn_->Exec("CREATE TABLE T_NO (X DECFLOAT(16))"));
      GTEST_SKIP() << "Firebird " << version << " has no DECFLOAT, INT128 or time zones; run "
                   << "against the 4.0 server (scripts/firebird4 env)";
    }
  }

  // The rows of the one push (of the `n`th), as the body holds them.
  std::string pushedRows(size_t n = 0, size_t pushes = 1) {
    auto all = fake_.Requests("POST", "/api/v1/sync/push");
    EXPECT_EQ(all.size(), pushes);
    if (all.size() <= n) return {};
    const std::string& body = all[n].Body;
    size_t from = body.find("\"data\":[");
    size_t to = body.rfind(']');
    if (from == std::string::npos || to == std::string::npos) return body;
    return body.substr(from + 8, to - from - 8);
  }
};

const char* kTable =
    "RECREATE TABLE T_NEW (ID INTEGER, DF16 DECFLOAT(16), DF34 DECFLOAT(34), I128 INT128, "
    "N38 NUMERIC(38,4), N38Z NUMERIC(38,0), D25 DECIMAL(25,2), TSZ TIMESTAMP WITH TIME ZONE, "
    "TMZ TIME WITH TIME ZONE)";

api::SyncMapping newMapping() {
  return Mapping("newer", "T_NEW",
                 {{"id", "ID"},
                  {"df16", "DF16"},
                  {"df34", "DF34"},
                  {"i128", "I128"},
                  {"n38", "N38"},
                  {"n38z", "N38Z"},
                  {"d25", "D25"},
                  {"tsz", "TSZ"},
                  {"tmz", "TMZ"}});
}

// Each type at its extremes and its ordinary values; zones with and without summer time, by
// region and by offset. Every form is the instant in UTC (Z).
TEST_F(NewerTypesTest, EachTypeToItsExactJsonForm) {
  exec(kTable);
  auto row = [&](int id, const char* df16, const char* df34, const char* i128, const char* n38,
                 const char* n38z, const char* d25, const char* tsz, const char* tmz) {
    exec(fmt::format(
        "INSERT INTO T_NEW VALUES ({}, CAST('{}' AS DECFLOAT(16)), CAST('{}' AS DECFLOAT(34)), "
        "CAST('{}' AS INT128), CAST('{}' AS NUMERIC(38,4)), CAST('{}' AS NUMERIC(38,0)), "
        "CAST('{}' AS DECIMAL(25,2)), CAST('{}' AS TIMESTAMP WITH TIME ZONE), "
        "CAST('{}' AS TIME WITH TIME ZONE))",
        id, df16, df34, i128, n38, n38z, d25, tsz, tmz));
  };
  row(1, "9.999999999999999E+384", "1234567890123456789012345678901234",
      "170141183460469231731687303715884105727", "1234567890123456789012345678901234.5678",
      "99999999999999999999999999999999999999", "-12345678901234567890123.45",
      "2025-07-15 08:30:05.1234 Europe/Madrid", "08:30:05.5 +02:00");
  row(2, "12.50", "1E-30", "-170141183460469231731687303715884105728", "-0.0100", "-1", "0",
      "2025-01-15 08:30:05 Europe/Madrid", "23:30:00 America/Sao_Paulo");
  row(3, "1E+3", "-0", "0", "100.0000", "0", "1.50", "2025-07-15 08:30:05 -03:30",
      "00:15:00 -05:00");
  exec("INSERT INTO T_NEW (ID) VALUES (4)");

  Engine e = engine();
  auto st = e.syncTable(newMapping(), nullptr, nullptr);
  ASSERT_TRUE(st) << st.error().message();
  const std::string want =
      R"({"d25":"-12345678901234567890123.45","df16":"9999999999999999)" + std::string(369, '0') +
      R"(","df34":"1234567890123456789012345678901234","i128":170141183460469231731687303715884105727,)"
      R"("id":1,"n38":"1234567890123456789012345678901234.5678",)"
      R"("n38z":99999999999999999999999999999999999999,"tmz":"0000-01-01T06:30:05.5Z",)"
      R"("tsz":"2025-07-15T06:30:05.1234Z"},)"
      R"({"d25":"0","df16":"12.5","df34":"0.000000000000000000000000000001",)"
      R"("i128":-170141183460469231731687303715884105728,"id":2,"n38":"-0.01","n38z":-1,)"
      R"("tmz":"0000-01-01T02:30:00Z","tsz":"2025-01-15T07:30:05Z"},)"
      R"({"d25":"1.5","df16":"1000","df34":"0","i128":0,"id":3,"n38":"100","n38z":0,)"
      R"("tmz":"0000-01-01T05:15:00Z","tsz":"2025-07-15T12:00:05Z"},)"
      R"({"d25":null,"df16":null,"df34":null,"i128":null,"id":4,"n38":null,"n38z":null,)"
      R"("tmz":null,"tsz":null})";
  EXPECT_EQ(pushedRows(), want);
}

// A table with a step reads every column as a plain table does: text of another set outside
// Windows-1252, and integers beyond 64 bits with every digit.
TEST_F(NewerTypesTest, TablesWithAStepReadAsPlainTablesDo) {
  exec(
      "RECREATE TABLE T_STEP (ID INTEGER, NAME VARCHAR(20) CHARACTER SET UTF8, BIG INT128, "
      "N38 NUMERIC(38,2), DF DECFLOAT(34))");
  // Written as the outbound sync writes text: UTF-8 into the column's own set.
  conn_->UseUtf8Text(true);
  exec(
      "INSERT INTO T_STEP VALUES (1, ?, CAST('1267650600228229401496703205376' AS INT128), "
      "-123456789012345678901234567890.5, 12.50)",
      {Value("\xC5\x81\xC3\xB3"
             "d\xC5\xBA \xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1")});
  conn_->UseUtf8Text(false);
  exec("INSERT INTO T_STEP VALUES (2, NULL, -42, 1, NULL)");
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"id", "ID"}, {"name", "NAME"}, {"big", "BIG"}, {"n38", "N38"}, {"df", "DF"}};
  Engine e = engine();
  for (const char* table : {"plain", "technicians"}) {
    auto st = e.syncTable(Mapping(table, "T_STEP", fields), nullptr, nullptr);
    ASSERT_TRUE(st) << table << ": " << st.error().message();
  }
  const std::string want = R"({"big":1267650600228229401496703205376,"df":"12.5","id":1,)"
                           R"("n38":"-123456789012345678901234567890.5","name":")"
                           "\xC5\x81\xC3\xB3"
                           "d\xC5\xBA \xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1"
                           R"("},{"big":-42,"df":null,"id":2,"n38":"1","name":null})";
  EXPECT_EQ(pushedRows(0, 2), want);
  EXPECT_EQ(pushedRows(1, 2), want);
}

// A decimal float that is NaN or infinite has no JSON form: the table fails by its column
// before anything is pushed.
TEST_F(NewerTypesTest, NotANumberFailsTheTableByColumn) {
  exec(kTable);
  exec("INSERT INTO T_NEW (ID, DF34) VALUES (1, 1)");
  exec("INSERT INTO T_NEW (ID, DF34) VALUES (2, CAST('NaN' AS DECFLOAT(34)))");
  Engine e = engine();
  auto st = e.syncTable(newMapping(), nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("column DF34"), std::string::npos) << st.error().message();
  EXPECT_NE(st.error().message().find("NaN"), std::string::npos) << st.error().message();
  EXPECT_EQ(fake_.count("POST", "/api/v1/sync/push"), 0u);
  EXPECT_EQ(syncLog().back().at("status"), Value("failed"));
}

// Values written into these columns as the outbound sync writes them (numbers, text) land
// exactly.
TEST_F(NewerTypesTest, WritesLandExactly) {
  exec(kTable);
  exec(
      "INSERT INTO T_NEW (ID, DF16, DF34, I128, N38, N38Z, D25, TSZ, TMZ) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {Value(1), Value(0.1), Value(Bytes{"-1234567890123456789012345678901234"}),
       Value(Bytes{"-170141183460469231731687303715884105728"}),
       Value(Bytes{"1234567890123456789012345678901234.5678"}), Value(int64_t{-42}), Value(12.35),
       Value(Bytes{"2025-07-15 08:30:05.25 +02:00"}), Value(Bytes{"08:30:05 America/Sao_Paulo"})});
  Engine e = engine();
  auto st = e.syncTable(newMapping(), nullptr, nullptr);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(pushedRows(),
            R"({"d25":"12.35","df16":"0.1","df34":"-1234567890123456789012345678901234",)"
            R"("i128":-170141183460469231731687303715884105728,"id":1,)"
            R"("n38":"1234567890123456789012345678901234.5678","n38z":-42,)"
            R"("tmz":"0000-01-01T11:30:05Z","tsz":"2025-07-15T06:30:05.25Z"})");
}

}  // namespace
}  // namespace brisvane::sync
