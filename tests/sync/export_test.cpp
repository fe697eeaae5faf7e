// The table export against the real server and the fake backend.

#include <fmt/format.h>

#include "firebird/identifier.hpp"
#include "sync/row_json.hpp"
#include "sync_fixture.hpp"

namespace brisvane::sync {
namespace {

// Exports tables from a live Firebird server through Engine::syncTable and checks what comes out
// at the other end. A test creates and fills its tables, builds a mapping of backend field to
// Firebird column, runs the engine, then compares the requests recorded by fake_, the sync log
// records, the log lines and the file of failed rows. Recorded requests pile up within a test, so
// counts and indexes include the pushes of tables exported earlier in it. Canned replies and push
// rules have to be set before the syncTable call they are meant for. The fixture adds nothing to
// SyncTest but the suite's name.
class ExportTest : public SyncTest {};

// One row with a value in nearly every column type and one row of NULLs, compared as whole bytes
// with a golden file, so a change in key order, number format, trimming or escaping shows up here.
TEST_F(ExportTest, RequestBodyByteForByte) {
  exec(
      "CREATE TABLE T_CLIENTS (ID INTEGER, CODE CHAR(6), NAME VARCHAR(30), NOTE VARCHAR(10), "
      "AMOUNT NUMERIC(15,2), PRICE NUMERIC(15,4), QTY SMALLINT, BIG BIGINT, "
      "RATE DOUBLE PRECISION, BORN DATE, UPDATED TIMESTAMP, BLANK VARCHAR(5), "
      "MISSING VARCHAR(5), MEMO BLOB SUB_TYPE 1, ACTIVE BOOLEAN)");
  // Text is stored in Windows-1252, as the company databases hold it.
  exec(
      "INSERT INTO T_CLIENTS VALUES (1, ?, ?, ?, 12.50, 3.1416, 7, 9007199254740993, 0.1, "
      "DATE '2025-03-01', TIMESTAMP '2024-07-15 13:45:56.1234', '   ', NULL, ?, TRUE)",
      {Value(" Ab\xF1"),
       Value(Bytes{"  Espa\xF1"
                   "a  "}),
       Value(Bytes{std::string("ab \0", 4)}), Value(Bytes{"Nota \x80 <b>\r\n"})});
  // Only ID is given, so the other columns are NULL and the golden file also fixes how a missing
  // value of each type is written.
  exec("INSERT INTO T_CLIENTS (ID) VALUES (2)");

  // Lower-case names in the mapping, in no particular order.
  auto m = Mapping("clients", "T_CLIENTS",
                   {{"name", "name"},
                    {"id", "id"},
                    {"code", "code"},
                    {"note", "note"},
                    {"amount", "amount"},
                    {"price", "Price"},
                    {"qty", "qty"},
                    {"big", "big"},
                    {"rate", "rate"},
                    {"born", "born"},
                    {"updated_at", "updated"},
                    {"blank", "blank"},
                    {"missing", "missing"},
                    {"memo", "memo"},
                    {"active", "active"}});
  Engine e = engine();
  auto st = e.syncTable(m, nullptr, nullptr);
  ASSERT_TRUE(st) << st.error().message();

  auto pushes = fake_.Requests("POST", "/api/v1/sync/push");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].Body, Slurp("golden/clients_push.json"));
  // The text before tenant_id is not compared. The comparison runs from the first tenant_id to the
  // end of the log, so a second record would fail it as well.
  const std::string record = syncLogText();
  EXPECT_EQ(
      record.substr(record.find(",\"tenant_id\"")),
      R"(,"tenant_id":"t-1","company":"Acme","direction":"inbound","table":"clients","status":"success","rows_total":2,"rows_ok":2})"
      "\n");
  EXPECT_TRUE(logged("Syncing T_CLIENTS -> clients\n")) << logText();
  EXPECT_TRUE(logged("Pushing 2 rows to clients...\n")) << logText();
  // With every row accepted there is nothing to retry, and the file is not even created.
  EXPECT_FALSE(std::filesystem::exists(failedFile()));
}

// A plain table is held packed and encoded batch by batch during the push, on more than one
// thread: every body is byte for byte what encoding the values that Scan delivers gives, in
// row order (more batches than are encoded ahead at once).
TEST_F(ExportTest, PlainTableBodiesMatchTheScannedValues) {
  // The types a plain table can hold side by side, with NULLs possible in some columns and not in
  // others.
  exec(
      "CREATE TABLE T_WIDE (ID INTEGER, CODE CHAR(6), NAME VARCHAR(40), SMALL SMALLINT, "
      "BIG BIGINT, N42 NUMERIC(4,2), N92 NUMERIC(9,2), N184 NUMERIC(18,4), F FLOAT, "
      "D DOUBLE PRECISION, DAY_ DATE, AT_ TIME, TS TIMESTAMP, OK BOOLEAN, MEMO BLOB SUB_TYPE 1, "
      "RAW BLOB SUB_TYPE 0)");
  // The loop runs on the server, so 4500 rows cost one statement. NULLs fall on multiples of 4, 3,
  // 5, 7 and 11 in different columns, a pattern that repeats only after 4620 rows, so no two
  // batches look alike. TS starts at 23:00 on 30 March 2024 and moves 37 minutes a row: rows 5 and
  // 6 fall at 02:05 and 02:42, in the hour that central European clocks skipped that night.
  exec(
      "EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < 4500) DO BEGIN "
      "INSERT INTO T_WIDE VALUES (:i, IIF(MOD(:i, 4) = 0, NULL, ' c' || MOD(:i, 13)), "
      "IIF(MOD(:i, 3) = 0, NULL, 'Se\xF1or <' || :i || '>  '), MOD(:i, 300) - 150, "
      ":i * 100000007, MOD(:i, 99) / 7.0, :i * 1.05, -:i / 3.0, :i * 0.5, :i / 7.0, "
      "IIF(MOD(:i, 5) = 0, NULL, DATEADD(:i DAY TO DATE '2023-10-01')), "
      "DATEADD(:i SECOND TO TIME '08:00:00'), DATEADD(:i * 37 MINUTE TO TIMESTAMP "
      "'2024-03-30 23:00:00.25'), MOD(:i, 2) = 0, IIF(MOD(:i, 7) = 0, 'nota ' || :i, NULL), "
      "IIF(MOD(:i, 11) = 0, x'00E9FF', NULL)); i = i + 1; END END");
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"id", "ID"},   {"code", "CODE"}, {"name", "NAME"}, {"small", "SMALL"},
      {"big", "BIG"}, {"n42", "N42"},   {"n92", "N92"},   {"n184", "N184"},
      {"f", "F"},     {"d", "D"},       {"day", "DAY_"},  {"at", "AT_"},
      {"ts", "TS"},   {"ok", "OK"},     {"memo", "MEMO"}, {"raw", "RAW"}};
  const api::SyncMapping m = Mapping("wide", "T_WIDE", fields);

  // The same rows through Scan and the value encoder, batch by batch.
  std::string select = "SELECT ";
  // Columns are selected in mapping order and without ORDER BY. The comparison relies on this
  // cursor and the engine's own read delivering the rows in the same order.
  for (size_t i = 0; i < fields.size(); ++i) select += (i ? ", " : "") + fields[i].second;
  auto cursor = conn_->Query(select + " FROM T_WIDE");
  ASSERT_TRUE(cursor) << cursor.error().message();
  // The encoder matches values to fields through the column names the cursor reports. Below,
  // values and json are reused for each row, so both Scan and Encode have to replace what the
  // previous row left there.
  detail::PlainRowEncoder enc((*cursor)->Columns(), m.Fields);
  std::vector<std::string> want;
  std::vector<Value> values;
  std::string json;
  for (size_t n = 0; (*cursor)->Next(); ++n) {
    ASSERT_TRUE((*cursor)->Scan(values));
    ASSERT_TRUE(enc.Encode(values, json));
    // Builds the expected bodies by hand: row 0 opens the first, row 1000 closes it and opens the
    // second, and so on. Other rows only add a comma before themselves.
    if (n % 1000 == 0) {
      if (!want.empty()) want.back() += "]}";
      want.push_back(R"({"table_name":"wide","data":[)");
    } else {
      want.back() += ",";
    }
    want.back() += json;
  }
  // The loop closes a body only when the next one starts, so the last, with rows 4000 to 4499, is
  // closed here. This needs at least one row to have been read.
  want.back() += "]}";
  ASSERT_TRUE((*cursor)->Close());

  Engine e = engine();
  ASSERT_TRUE(e.syncTable(m, nullptr, nullptr));
  auto pushes = fake_.Requests("POST", "/api/v1/sync/push");
  // 4500 rows at 1000 a batch make four full bodies and one of 500.
  ASSERT_EQ(pushes.size(), 5u);
  for (size_t i = 0; i < pushes.size(); ++i) EXPECT_EQ(pushes[i].Body, want[i]) << "batch " << i;
  EXPECT_TRUE(logged("Pushing 4500 rows to wide...\n")) << logText();
}

// How a mapping that names columns twice, leaves out a backend name or names something unknown is
// resolved. Only the last of these is an error.
TEST_F(ExportTest, DuplicateUnclaimedAndUnknownColumns) {
  exec("CREATE TABLE T_DUP (ID INTEGER, NAME VARCHAR(10), ALT VARCHAR(10))");
  exec("INSERT INTO T_DUP VALUES (1, 'n', 'a')");
  Engine e = engine();
  // One column named twice in different case is selected once and goes to the first field;
  // a field without a backend name is read but not pushed.
  ASSERT_TRUE(e.syncTable(
      Mapping("one", "T_DUP", {{"first", "NAME"}, {"second", "name"}, {"id", "ID"}, {"", "ALT"}}),
      nullptr, nullptr));
  // Two columns for one backend name: the later column wins.
  ASSERT_TRUE(
      e.syncTable(Mapping("two", "T_DUP", {{"x", "NAME"}, {"x", "ALT"}}), nullptr, nullptr));
  auto pushes = fake_.Requests("POST", "/api/v1/sync/push");
  ASSERT_EQ(pushes.size(), 2u);
  // The field "second" is absent rather than null, because its column was already taken by
  // "first". The value of ALT appears nowhere.
  EXPECT_EQ(pushes[0].Body, R"({"table_name":"one","data":[{"first":"n","id":1}]})");
  EXPECT_EQ(pushes[1].Body, R"({"table_name":"two","data":[{"x":"a"}]})");

  // A column or table the database does not know fails the statement.
  for (auto [fb, col] : {std::pair{"T_DUP", "NOPE"}, std::pair{"T_NOPE", "ID"}}) {
    // The first pair has a good table and a bad column, the second a missing table with a column
    // name that is valid elsewhere. Both get past the identifier check and are refused by the
    // database.
    auto st = e.syncTable(Mapping("three", fb, {{"id", "ID"}, {"x", col}}), nullptr, nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(
        st.error().message().starts_with(std::string("error querying firebird table ") + fb + ": "))
        << st.error().message();
    // A failed table still leaves a record, under its backend name, and its error list holds the
    // same message the caller gets.
    Row rec = syncLog().back();
    EXPECT_EQ(rec.at("status"), Value("failed"));
    EXPECT_EQ(rec.at("table"), Value("three"));
    EXPECT_EQ(rec.at("errors"), Value(List{Value(st.error().message())}));
  }
  // Still the two pushes from the good mappings above: a statement that fails sends nothing.
  EXPECT_EQ(fake_.count("POST", "/api/v1/sync/push"), 2u);
}

// Table and column names become part of the SQL text, where a placeholder cannot stand for them,
// so a name outside the accepted form must be refused before any statement is built.
TEST_F(ExportTest, NamesThatAreNotPlainIdentifiersAreRefused) {
  exec("CREATE TABLE T_DUP (ID INTEGER)");
  exec("INSERT INTO T_DUP VALUES (1)");
  // Taken from the code's own constant, so rewording the list of accepted names does not break the
  // expected messages below.
  const std::string accepted = std::string(": ") + std::string(firebird::kAcceptedNames);
  // A bad table name is reported alone, a bad column together with its table, and quotes inside a
  // name are escaped in the message. Names in double quotes are refused too, though SQL allows
  // them. A dollar sign is refused at the start ($LEAD) but accepted further on: T_DUP$1, used
  // after the loop, passes this check and fails only in the database.
  struct Case {
    const char* table;
    const char* column;
    std::string Want;
  } cases[] = {
      {"T_DUP; DELETE FROM T_DUP", "ID",
       R"(invalid identifier in mapping for firebird table "T_DUP; DELETE FROM T_DUP")" + accepted},
      {"T DUP", "ID", R"(invalid identifier in mapping for firebird table "T DUP")" + accepted},
      {"", "ID", R"(invalid identifier in mapping for firebird table "")" + accepted},
      {"T_DUP", "ID FROM T_DUP; --",
       R"(invalid identifier in mapping for firebird table "T_DUP": column "ID FROM T_DUP; --")" +
           accepted},
      {"T_DUP", "\"ID\"",
       R"(invalid identifier in mapping for firebird table "T_DUP": column "\"ID\"")" + accepted},
      {"\"T_DUP\"", "ID",
       R"(invalid identifier in mapping for firebird table "\"T_DUP\"")" + accepted},
      {"T_DUP", "COUNT(*)",
       R"x(invalid identifier in mapping for firebird table "T_DUP": column "COUNT(*)")x" +
           accepted},
      {"T_DUP", "1D",
       R"(invalid identifier in mapping for firebird table "T_DUP": column "1D")" + accepted},
      {"T_DUP", "$LEAD",
       R"(invalid identifier in mapping for firebird table "T_DUP": column "$LEAD")" + accepted},
  };
  Engine e = engine();
  for (const auto& c : cases) {
    auto st = e.syncTable(Mapping("bad", c.table, {{"id", c.column}}), nullptr, nullptr);
    ASSERT_FALSE(st) << c.table;
    EXPECT_EQ(st.error().message(), c.Want);
    Row rec = syncLog().back();
    EXPECT_EQ(rec.at("status"), Value("failed"));
    EXPECT_EQ(rec.at("errors"), Value(List{Value(c.Want)}));
  }
  EXPECT_EQ(fake_.count("POST", "/api/v1/sync/push"), 0u);
  // The table is untouched, and the next mapping is exported as usual.
  ASSERT_TRUE(
      e.syncTable(Mapping("good", "T_DUP", {{"id", "ID"}, {"n", "T_DUP$1"}}), nullptr, nullptr)
          .error()
          .message()
          .starts_with("error querying firebird table T_DUP: "));
  ASSERT_TRUE(e.syncTable(Mapping("good", "t_dup", {{"id", "id"}}), nullptr, nullptr));
  // The one row still arriving shows that the DELETE in the first case never ran. The names were
  // given in lower case, which finds the same table and column.
  EXPECT_EQ(fake_.Requests("POST", "/api/v1/sync/push").back().Body,
            R"({"table_name":"good","data":[{"id":1}]})");
}

// Having nothing to push is a success, not an error: syncTable returns true, a log line says why,
// and no request is made.
TEST_F(ExportTest, EmptyTableAndRowsAllFilteredOut) {
  exec("CREATE TABLE T_EMPTY (ID INTEGER)");
  exec("CREATE TABLE T_TECH (ID VARCHAR(5), STATUS VARCHAR(5))");
  exec("INSERT INTO T_TECH VALUES ('T1', 'X')");
  Engine e = engine();
  ASSERT_TRUE(e.syncTable(Mapping("clients", "T_EMPTY", {{"id", "ID"}}), nullptr, nullptr));
  EXPECT_TRUE(logged("No data found for T_EMPTY\n")) << logText();
  // Holds only T2, so the single technician T1 is dropped and the table ends up empty after
  // filtering rather than when read.
  StringSet allowed{"T2"};
  ASSERT_TRUE(
      e.syncTable(Mapping("technicians", "T_TECH", {{"firebird_id", "ID"}}), nullptr, &allowed));
  EXPECT_TRUE(logged("Filtered technicians: 1 -> 0\n")) << logText();
  EXPECT_TRUE(logged("No rows to push after filtering for technicians\n")) << logText();
  // No allowed set is passed here, so the row is dropped by the work_orders filter itself, on its
  // status X.
  ASSERT_TRUE(e.syncTable(Mapping("work_orders", "T_TECH", {{"task_status_code", "STATUS"}}),
                          nullptr, nullptr));
  EXPECT_TRUE(logged("Filtered work_orders: 1 -> 0\n")) << logText();
  EXPECT_EQ(fake_.count("POST", "/api/v1/sync/push"), 0u);
  // Unlike a failed table, one with nothing to push leaves no sync log record at all.
  EXPECT_EQ(syncLogText(), "");
}

// Three backend tables whose rows are changed between reading and pushing. The step is chosen by
// the backend name, so the Firebird tables can be called anything.
TEST_F(ExportTest, TableStepsRunOnTheirRows) {
  exec("CREATE TABLE T_VESSEL (ID INTEGER, SERIAL CHAR(10), HOURS INTEGER, SERIAL2 VARCHAR(10))");
  // Vessel 1 has two serial numbers, one padded by CHAR and one with spaces around it. Vessel 2
  // has a blank one and a NULL, which both count as no engine.
  exec("INSERT INTO T_VESSEL VALUES (1, 'S1', 100, ' S2 ')");
  exec("INSERT INTO T_VESSEL VALUES (2, '  ', NULL, NULL)");
  exec("CREATE TABLE T_TIME (ID INTEGER, STARTS CHAR(4), DAY_ DATE)");
  exec("INSERT INTO T_TIME VALUES (5, '930', DATE '2024-07-15')");
  exec("CREATE TABLE T_TECH (ID INTEGER)");
  exec("INSERT INTO T_TECH VALUES (42)");
  exec("INSERT INTO T_TECH VALUES (43)");
  Engine e = engine();
  ASSERT_TRUE(e.syncTable(Mapping("vessel_engines", "T_VESSEL",
                                  {{"vessel_id", "ID"},
                                   {"serial_number", "SERIAL"},
                                   {"hours", "HOURS"},
                                   {"engine2_serial_number", "SERIAL2"}}),
                          nullptr, nullptr));
  ASSERT_TRUE(e.syncTable(Mapping("time_entries", "T_TIME",
                                  {{"id", "ID"}, {"start_time", "STARTS"}, {"entry_date", "DAY_"}}),
                          nullptr, nullptr));
  // The allowed ids are text while ID is an INTEGER column, so the filter has to compare the
  // number 42 in its text form. The pushed value stays a number.
  StringSet allowed{"42"};
  ASSERT_TRUE(
      e.syncTable(Mapping("technicians", "T_TECH", {{"firebird_id", "ID"}}), nullptr, &allowed));
  auto pushes = fake_.Requests("POST", "/api/v1/sync/push");
  ASSERT_EQ(pushes.size(), 3u);
  // Vessel 1 becomes one row per engine, with serials trimmed and the hours going to engine 1
  // only. Vessel 2 gives no row.
  EXPECT_EQ(pushes[0].Body, R"({"table_name":"vessel_engines","data":[)"
                            R"({"engine_number":1,"hours":100,"serial_number":"S1","vessel_id":1},)"
                            R"({"engine_number":2,"serial_number":"S2","vessel_id":1}]})");
  // The text 930 becomes 09:30:00, the entry date also fills start_date and end_date, and edited
  // is added as false although no column supplies it.
  EXPECT_EQ(pushes[1].Body,
            R"({"table_name":"time_entries","data":[{"edited":false,)"
            R"("end_date":"2024-07-15T00:00:00+02:00","entry_date":"2024-07-15T00:00:00+02:00",)"
            R"("id":5,"start_date":"2024-07-15T00:00:00+02:00","start_time":"09:30:00"}]})");
  EXPECT_EQ(pushes[2].Body, R"({"table_name":"technicians","data":[{"firebird_id":42}]})");
  EXPECT_TRUE(logged("Filtered technicians: 2 -> 1\n")) << logText();
  // The count is taken after the step: these 2 are the engines of vessel 1, not the two vessels
  // read.
  EXPECT_TRUE(logged("Pushing 2 rows to vessel_engines...\n")) << logText();
}

TEST_F(ExportTest, LargeTableGoesInBatchesAndRejectedRowsAreKeptOnce) {
  numbered("T_MANY", 2500);
  Engine e = engine();
  ASSERT_TRUE(
      e.syncTable(Mapping("many", "T_MANY", {{"id", "ID"}, {"name", "NAME"}}), nullptr, nullptr));
  auto pushes = fake_.Pushes();
  // 2500 rows split into 1000, 1000 and 500, with the short batch last.
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(pushes[0].rows.size(), 1000u);
  EXPECT_EQ(pushes[1].rows.size(), 1000u);
  ASSERT_EQ(pushes[2].rows.size(), 500u);
  EXPECT_EQ(pushes[2].rows.back(), (Row{{"id", Value(2499.0)}, {"name", Value("row 2499")}}));

  // Row errors naming rows 3, 3 and 7 of ten keep those two rows once, in row order, also
  // when the table is rejected the same way on the next run.
  numbered("T_TEN", 10);
  // Only indexes 3 and 7 can be used. The others are a repeat of 3, an entry without an index, one
  // whose index is text, and 10, which lies past the last of the rows 0 to 9.
  fake_.On(
      "POST", "/api/v1/sync/push",
      JsonReply(200, R"({"status":"partial","table":"ten","upserted":7,"failed":3,"row_errors":[)"
                     R"({"row_index":7,"error":"c"},{"row_index":3,"error":"a"},)"
                     R"({"row_index":3,"error":"b"},{"error":"no index"},{"row_index":"1"},)"
                     R"({"row_index":10}]})"));
  auto ten = Mapping("ten", "T_TEN", {{"id", "ID"}, {"name", "NAME"}});
  ASSERT_TRUE(e.syncTable(ten, nullptr, nullptr));
  // The same reply rejects the same rows again. Appending without looking for duplicates would
  // leave four kept rows instead of two.
  ASSERT_TRUE(e.syncTable(ten, nullptr, nullptr));
  auto rows = kept("ten");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Row{{"id", Value(3.0)}, {"name", Value("row 3")}}));
  EXPECT_EQ(rows[1], (Row{{"id", Value(7.0)}, {"name", Value("row 7")}}));
  // The totals come from the reply's own counts, so rows_failed is 3 although just two rows are
  // kept. All six row errors are recorded, the unusable ones too, and a partial result has no
  // "errors" entry.
  Row rec = syncLog().back();
  EXPECT_EQ(rec.at("status"), Value("partial"));
  EXPECT_EQ(rec.at("rows_total"), Value(10.0));
  EXPECT_EQ(rec.at("rows_ok"), Value(7.0));
  EXPECT_EQ(rec.at("rows_failed"), Value(3.0));
  EXPECT_EQ(rec.at("row_errors").AsList().size(), 6u);
  EXPECT_EQ(rec.count("errors"), 0u);

  // Failed rows without row errors: "partial", and nothing to keep.
  fake_.On("POST", "/api/v1/sync/push",
           JsonReply(200, R"({"status":"partial","table":"t","upserted":9,"failed":1})"));
  ASSERT_TRUE(e.syncTable(Mapping("other", "T_TEN", {{"id", "ID"}}), nullptr, nullptr));
  EXPECT_EQ(syncLog().back().at("status"), Value("partial"));
  // The reply says that one row failed but not which, so there is no row to store for a retry.
  EXPECT_TRUE(kept("other").empty());
}

// A rejected row is kept exactly as it was pushed and the retry sends those bytes again,
// BIGINTs beyond what a double holds included.
TEST_F(ExportTest, RejectedBigIntegersReachTheRetryWithEveryDigit) {
  exec("CREATE TABLE T_BIG (ID BIGINT, NAME VARCHAR(10))");
  // This is 2 to the power of 53 plus 1, the first whole number a double cannot hold: passing
  // through one would turn the final 3 into a 2. The next row is close to the lower end of BIGINT.
  exec("INSERT INTO T_BIG VALUES (9007199254740993, 'a')");
  exec("INSERT INTO T_BIG VALUES (-9223372036854775807, 'b')");
  exec("INSERT INTO T_BIG VALUES (7, 'c')");
  fake_.On(
      "POST", "/api/v1/sync/push",
      JsonReply(200, R"({"status":"partial","table":"big","upserted":1,"failed":2,)"
                     R"("row_errors":[{"row_index":0,"error":"x"},{"row_index":1,"error":"y"}]})"));
  Engine e = engine();
  ASSERT_TRUE(
      e.syncTable(Mapping("big", "T_BIG", {{"id", "ID"}, {"name", "NAME"}}), nullptr, nullptr));
  // Written once and used for both pushes, so the first push and the retry are held to the same
  // bytes.
  const std::string rejected =
      R"({"id":9007199254740993,"name":"a"},{"id":-9223372036854775807,"name":"b"})";
  auto pushes = fake_.Requests("POST", "/api/v1/sync/push");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].Body,
            R"({"table_name":"big","data":[)" + rejected + R"(,{"id":7,"name":"c"}]})");
  // The file is searched as text, since parsing it into doubles would hide a lost digit. It has a
  // space after each colon where the pushed body has none, so the retry cannot simply copy the
  // file's layout.
  const std::string file = Slurp(failedFile());
  EXPECT_NE(file.find("\"id\": 9007199254740993,"), std::string::npos) << file;
  EXPECT_NE(file.find("\"id\": -9223372036854775807,"), std::string::npos) << file;

  ASSERT_TRUE(e.RetryFailedInbound());
  pushes = fake_.Requests("POST", "/api/v1/sync/push");
  ASSERT_EQ(pushes.size(), 2u);
  // Just the two rejected rows are sent again. Row 7 was accepted and is left out.
  EXPECT_EQ(pushes[1].Body, R"({"table_name":"big","data":[)" + rejected + "]}");
}

// What the live progress and the cycle's summary are told about one table.
TEST_F(ExportTest, ProgressStatsAndTheClosingLine) {
  // Writes each callback down as a line of text, so that order and arguments are checked in one
  // comparison. The byte counts are kept apart because they depend on the size of the bodies.
  struct Recorder : TableProgress {
    std::vector<std::string> Calls;
    std::vector<size_t> bytes;
    void Reading(std::string_view table, size_t rows) override {
      Calls.push_back(fmt::format("read {} {}", table, rows));
    }
    void Pushing(std::string_view table, size_t done, size_t total, size_t b) override {
      Calls.push_back(fmt::format("push {} {}/{}", table, done, total));
      bytes.push_back(b);
    }
    void Clear() override { Calls.push_back("clear"); }
  } rec;
  numbered("T_MANY", 2500);
  // The index counts within a batch, so each of the three batches loses one row.
  fake_.SetPushRule([](std::string_view, const Row&, size_t i) -> std::optional<std::string> {
    if (i == 5) return "bad row";
    return std::nullopt;
  });
  Engine e = engine();
  // The engine holds a plain pointer. The recorder is declared before the engine and therefore
  // outlives it.
  e.Progress = &rec;
  ASSERT_TRUE(e.syncTable(Mapping("many", "T_MANY", {{"id", "ID"}}), nullptr, nullptr));

  // Reading is reported every 1024 rows and not once more at 2500. The line is cleared between
  // reading and pushing, and the push starts with a 0/3 before the first batch has gone out.
  EXPECT_EQ(rec.Calls,
            (std::vector<std::string>{"read many 1024", "read many 2048", "clear", "push many 0/3",
                                      "push many 1/3", "push many 2/3", "push many 3/3", "clear"}));
  size_t sent = 0;
  for (const auto& p : fake_.Pushes()) sent += p.Body.size();
  ASSERT_EQ(rec.bytes.size(), 4u);
  // The byte count is a running total: zero before the first batch, growing with each one, and
  // equal to the sum of all bodies at the end.
  EXPECT_EQ(rec.bytes[0], 0u);
  EXPECT_LT(rec.bytes[1], rec.bytes[2]);
  EXPECT_EQ(rec.bytes[3], sent);

  // RowsPushed counts the rows sent, the rejected ones included, so the closing line's 2497
  // upserted is 2500 minus 3.
  EXPECT_EQ(e.Stats.RowsPushed, 2500);
  EXPECT_EQ(e.Stats.RowsRejected, 3);
  const std::string closing = log_.back();
  EXPECT_TRUE(closing.starts_with("Pushed 2500 rows to many in ")) << closing;
  EXPECT_TRUE(closing.ends_with("s: 2497 upserted, 3 rejected")) << closing;
}

// The first batch is accepted but for one row, the second is refused as a whole, and the push
// stops there.
TEST_F(ExportTest, PushFailingOnTheSecondBatch) {
  numbered("T_MANY", 2500);
  // Behind a pointer because the lambda is not mutable and could not increment an int it had
  // captured by value.
  auto calls = std::make_shared<int>(0);
  fake_.On("POST", "/api/v1/sync/push", [calls](const RecordedRequest&) -> std::optional<Reply> {
    if (++*calls == 2) return JsonReply(503, "boom");
    return std::nullopt;  // the built-in endpoint, rejecting row 5 of each batch
  });
  fake_.SetPushRule([](std::string_view, const Row&, size_t i) -> std::optional<std::string> {
    if (i == 5) return "bad row";
    return std::nullopt;
  });
  Engine e = engine();
  auto st = e.syncTable(Mapping("many", "T_MANY", {{"id", "ID"}}), nullptr, nullptr);
  ASSERT_FALSE(st);
  // The range is half open: 1000-2000 means rows 1000 to 1999, the second batch. The caller gets
  // this cause behind a prefix naming the table, while the sync log stores the cause alone.
  const std::string cause = "backend rejected push with status 503 (batch 1000-2000): boom";
  EXPECT_EQ(st.error().message(), "backend rejected data for many: " + cause);
  EXPECT_EQ(fake_.count("POST", "/api/v1/sync/push"), 2u);  // the third batch is never sent
  Row rec = syncLog().back();
  EXPECT_EQ(rec.at("status"), Value("failed"));
  EXPECT_EQ(rec.at("rows_total"), Value(2500.0));
  // Only the first batch is counted: 999 accepted and 1 rejected. The other 1500 rows appear in
  // neither figure, so the two do not add up to rows_total.
  EXPECT_EQ(rec.at("rows_ok"), Value(999.0));
  EXPECT_EQ(rec.at("rows_failed"), Value(1.0));
  EXPECT_EQ(rec.at("errors"), Value(List{Value(cause)}));
  // Not even the row rejected in the first batch is kept when the push as a whole fails.
  EXPECT_FALSE(std::filesystem::exists(failedFile()));
}

// The whole table is read before the first push, so an error late in the read cannot leave the
// backend with part of it.
TEST_F(ExportTest, ReadErrorMidTableFailsTheTableAndPushesNothing) {
  numbered("T_MANY", 2500);
  // The division fails on the server when the cursor reaches row 2000.
  exec("CREATE VIEW V_BAD (ID, X) AS SELECT ID, 1000 / (ID - 2000) FROM T_MANY");
  Engine e = engine();
  auto st = e.syncTable(Mapping("bad", "V_BAD", {{"id", "ID"}, {"x", "X"}}), nullptr, nullptr);
  ASSERT_FALSE(st);
  // The statement itself was accepted and the error came while fetching, hence "error reading" and
  // not the "error querying" of an unknown table or column.
  EXPECT_TRUE(st.error().message().starts_with("error reading firebird table V_BAD: "))
      << st.error().message();
  EXPECT_NE(st.error().message().find("divide by zero"), std::string::npos) << st.error().message();
  // Two full batches, rows 0 to 1999, could have been read by then, and still none of them is
  // sent.
  EXPECT_EQ(fake_.count("POST", "/api/v1/sync/push"), 0u);
  Row rec = syncLog().back();
  EXPECT_EQ(rec.at("status"), Value("failed"));
  EXPECT_EQ(rec.at("table"), Value("bad"));
  EXPECT_EQ(rec.at("errors"), Value(List{Value(st.error().message())}));
  // The connection is still usable.
  ASSERT_TRUE(e.syncTable(Mapping("many", "T_MANY", {{"id", "ID"}}), nullptr, nullptr));
}

}  // namespace
}  // namespace brisvane::sync
