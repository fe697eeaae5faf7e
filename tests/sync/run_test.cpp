// The inbound run and the retry of kept rows.

#include "sync_fixture.hpp"

namespace brisvane::sync {
namespace {

class RunTest : public SyncTest {
 protected:
  // The table names of the "Syncing" and "Skipping" lines, in order.
  std::vector<std::string> exported() const {
    // The length stops one short of the line's end, which drops its last character. A skip line is
    // cut after the 15 characters of its prefix: "Skipping table company (no mapped fields)" gives
    // "skip company".
    std::vector<std::string> out;
    for (const auto& l : log_) {
      if (l.starts_with("Syncing "))
        out.push_back(l.substr(l.find("-> ") + 3, l.size() - l.find("-> ") - 4));
      if (l.starts_with("Skipping table "))
        out.push_back("skip " + l.substr(15, l.find(" (") - 15));
    }
    return out;
  }
  // Five kept client rows and two kept vessel rows.
  void keepRows() {
    // Rows are kept as JSON text. The clients have ids 0 to 4, equal to their positions, so a
    // row_index in an answer can be matched with an id by eye.
    state::FailedCollection c;
    for (int i = 0; i < 5; ++i) {
      c["clients"].Rows.push_back(fmt::format(R"({{"id":{},"name":"c{}"}})", i, i));
    }
    c["vessels"].Rows = {R"({"id":1})", R"({"id":2})"};
    ASSERT_TRUE(failed_->Save(c));
  }
};

// The mappings share one source table with a single row, so differences between tables come from
// their names, fields and filters and not from the data.
TEST_F(RunTest, ExportOrderSkipsAndFailures) {
  exec("CREATE TABLE T_ONE (ID INTEGER)");
  exec("INSERT INTO T_ONE VALUES (1)");
  // Deliberately out of order: the run has to sort them itself. The 23 names here, with company
  // and clients added below, make the 25 mappings the log reports.
  const char* tables[] = {"time_entries",
                          "zeta_custom",
                          "order_lines",
                          "work_centers",
                          "documents",
                          "vessel_engines",
                          "Alpha_custom",
                          "technicians",
                          "articles",
                          "vessels",
                          "suppliers",
                          "order_line_serial_numbers",
                          "warehouses",
                          "veskar_users",
                          "work_orders",
                          "payment_methods",
                          "departments",
                          "chapter_technicians",
                          "default_chapters",
                          "work_order_chapters",
                          "vessel_sails",
                          "document_lines",
                          "article_serial_numbers"};
  std::string config = "[";
  auto add = [&](std::string_view pg, std::string_view fb, bool fields) {
    // A size above 1 means an entry already follows the opening bracket, so a comma is due.
    if (config.size() > 1) config += ",";
    config += fmt::format(
        R"({{"postgres_table":"{}","firebird_table":"{}","fields":{}}})", pg, fb,
        fields ? R"([{"postgres_field":"id","firebird_field":"ID","is_primary_key":true}])" : "[]");
  };
  for (const char* t : tables) add(t, "T_ONE", true);
  add("company", "T_ONE", false);  // no fields: skipped
  add("clients", "T_NOPE", true);  // fails; the next table still goes
  config += "]";
  fake_.SetSyncConfig(config);
  // Of three entries B may not be exported and A comes twice, which leaves the one status the log
  // counts.
  fake_.SetTaskStatuses(
      R"([{"code":"A","label":"a","can_export":true},{"code":"B","label":"b","can_export":false},{"code":"A","label":"again","can_export":true}])");
  // The empty id is left out and the second T1 is a repeat, so T1 and the entry with T2 make the
  // two technicians logged.
  fake_.SetAllowedTechnicians(
      R"([{"firebird_id":"T1","user_id":"u"},{"firebird_id":"","user_id":"v"},{"firebird_id":"T1","user_id":"w"},{"firebird_id":" T2","user_id":"x"}])");

  Engine e = engine();
  // The run reports success although clients fails: a table's error is logged and does not become
  // the result of the run.
  ASSERT_TRUE(e.Run());
  // Tables come before those that build on them: vessels before vessel_engines and vessel_sails,
  // work_orders before work_order_chapters, documents before document_lines. The two custom names,
  // which have no fixed place, come last. clients is listed because its "Syncing" line is written
  // before its query fails.
  EXPECT_EQ(exported(), (std::vector<std::string>{"articles",
                                                  "clients",
                                                  "skip company",
                                                  "default_chapters",
                                                  "departments",
                                                  "payment_methods",
                                                  "suppliers",
                                                  "technicians",
                                                  "veskar_users",
                                                  "warehouses",
                                                  "work_centers",
                                                  "vessels",
                                                  "vessel_engines",
                                                  "vessel_sails",
                                                  "work_orders",
                                                  "documents",
                                                  "work_order_chapters",
                                                  "article_serial_numbers",
                                                  "chapter_technicians",
                                                  "document_lines",
                                                  "order_line_serial_numbers",
                                                  "order_lines",
                                                  "time_entries",
                                                  "Alpha_custom",
                                                  "zeta_custom"}));
  // Stops the test here if the log is short, since the lines below index into it.
  ASSERT_GE(log_.size(), 5u);
  EXPECT_EQ(log_[0], "Starting sync routine...");
  EXPECT_EQ(log_[1], "Loaded 25 mapping configurations\n");
  EXPECT_EQ(log_[2], "Allowed task statuses for sync: 1\n");
  EXPECT_EQ(log_[3], "Allowed technicians for sync: 2\n");
  EXPECT_EQ(log_.back(), "Sync routine finished successfully");
  bool clientsFailed = false;
  // The middle of this line is the database's own error text, so the check covers its start and
  // its end.
  for (const auto& l : log_) {
    clientsFailed |=
        l.starts_with("Error syncing table clients: error querying firebird table T_NOPE: ") &&
        l.ends_with("\n");
  }
  EXPECT_TRUE(clientsFailed) << logText();
  // vessel_engines has no engine data, technicians is filtered to nothing (no T1 row):
  // 21 tables pushed.
  EXPECT_EQ(fake_.count("POST", "/api/v1/sync/push"), 21u);
  EXPECT_TRUE(logged("Skipping table company (no mapped fields)")) << logText();
}

TEST_F(RunTest, ConfigAndFilterListFailures) {
  exec("CREATE TABLE T_WO (ID INTEGER, STATUS VARCHAR(5))");
  exec("INSERT INTO T_WO VALUES (1, 'A')");
  exec("INSERT INTO T_WO VALUES (2, NULL)");
  fake_.SetSyncConfig(R"([{"postgres_table":"work_orders","firebird_table":"T_WO","fields":[)"
                      R"({"postgres_field":"id","firebird_field":"ID"},)"
                      R"({"postgres_field":"task_status_code","firebird_field":"STATUS"}]}])");
  // Failing to load either filter list gives a warning and the run goes on, but the status filter
  // then works with an empty list and is not switched off: the order with status A is held back.
  fake_.On("GET", "/api/v1/sync/task-statuses", JsonReply(503, "later"));
  fake_.On("GET", "/api/v1/sync/allowed-technicians", JsonReply(500, "oops"));
  Engine e = engine();
  ASSERT_TRUE(e.Run());
  EXPECT_TRUE(
      logged("Warning: failed to load allowed task statuses: backend returned status 503: later"))
      << logText();
  EXPECT_TRUE(
      logged("Warning: failed to load allowed technicians: backend returned status 500: oops"))
      << logText();
  // Without a status list only the work order without a status goes.
  EXPECT_TRUE(logged("Filtered work_orders: 2 -> 1\n")) << logText();
  // Checked with ASSERT because the next line reads the first push. The body there also shows that
  // a null status is sent as a JSON null and not left out.
  ASSERT_EQ(fake_.Pushes().size(), 1u);
  EXPECT_EQ(fake_.Pushes()[0].Body,
            R"({"table_name":"work_orders","data":[{"id":2,"task_status_code":null}]})");

  // The configuration cannot be had: the retry has run, nothing is exported.
  keepRows();
  // Forgets the requests of the first run, so the counts below belong to the second one.
  fake_.ClearRequests();
  fake_.On("GET", "/api/v1/sync/config", JsonReply(500, "down"));
  auto st = e.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to fetch sync config: backend returned status 500: down");
  // Two pushes and no request for the statuses show the order inside Run: kept rows are retried
  // first, then the configuration is fetched, and the filter lists come after it. A failed
  // configuration ends the run at that point.
  EXPECT_EQ(fake_.count("POST", "/api/v1/sync/push"), 2u);  // the two retried tables
  EXPECT_EQ(fake_.count("GET", "/api/v1/sync/task-statuses"), 0u);
}

TEST_F(RunTest, RetryKeepsRowsNamedAgainAndRemovesTheOthers) {
  keepRows();
  // The answer depends on the table at the start of the body, so one script serves both retried
  // tables.
  fake_.On("POST", "/api/v1/sync/push", [](const RecordedRequest& r) -> std::optional<Reply> {
    if (r.Body.starts_with(R"({"table_name":"clients")")) {
      // The indexes come as 2 and then 0 on purpose, to tell apart results that follow the
      // answer's order from those that follow the store's order.
      return JsonReply(200, R"({"status":"partial","upserted":3,"failed":2,"row_errors":[)"
                            R"({"row_index":2,"error":"b"},{"row_index":0,"error":"a"}]})");
    }
    // Failed rows without a usable row_index: every kept row counts as accepted.
    return JsonReply(
        200,
        R"({"status":"partial","upserted":1,"failed":1,"row_errors":[{"row_index":"0","error":"?"}]})");
  });
  Engine e = engine();
  ASSERT_TRUE(e.RetryFailedInbound());
  EXPECT_TRUE(logged("Retrying previously failed inbound rows...")) << logText();
  auto pushes = fake_.Requests("POST", "/api/v1/sync/push");
  ASSERT_EQ(pushes.size(), 2u);
  // The kept rows go out in one batch, in the order they were stored, so an index in the answer is
  // a position in the stored list.
  EXPECT_EQ(pushes[0].Body,
            R"({"table_name":"clients","data":[{"id":0,"name":"c0"},{"id":1,"name":"c1"},)"
            R"({"id":2,"name":"c2"},{"id":3,"name":"c3"},{"id":4,"name":"c4"}]})");
  auto rows = kept("clients");
  // Indexes 2 and 0 keep c2 and c0, but the store holds them in their old order, c0 first.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("name"), Value("c0"));
  EXPECT_EQ(rows[1].at("name"), Value("c2"));
  EXPECT_TRUE(kept("vessels").empty());
  // A table with no rows left disappears from the file, name included; it does not stay as an
  // empty list.
  EXPECT_EQ(Slurp(failedFile()).find("vessels"), std::string::npos);

  auto recs = syncLog();
  // The retry writes one log record per table, clients first.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].at("table"), Value("clients"));
  EXPECT_EQ(recs[0].at("status"), Value("partial"));
  // The total of 5 is the 3 rows accepted plus the 2 named again. Numbers are compared as doubles
  // because that is how the log's JSON is decoded.
  EXPECT_EQ(recs[0].at("rows_total"), Value(5.0));
  EXPECT_EQ(recs[0].at("rows_ok"), Value(3.0));
  EXPECT_EQ(recs[0].at("rows_failed"), Value(2.0));
  EXPECT_EQ(recs[0].at("message"), Value("retry failed inbound rows"));
  EXPECT_EQ(recs[0].at("tenant_id"), Value("t-1"));
  EXPECT_EQ(recs[0].at("company"), Value("Acme"));
  // Unlike the kept rows, the logged errors stay in the order of the answer: 2 before 0.
  EXPECT_EQ(recs[0].at("row_errors"),
            Value(List{Value(Row{{"error", Value("b")}, {"row_index", Value(2.0)}}),
                       Value(Row{{"error", Value("a")}, {"row_index", Value(0.0)}})}));
  EXPECT_EQ(recs[1].at("rows_total"), Value(2.0));
}

TEST_F(RunTest, FailedRetryPushKeepsTheRows) {
  keepRows();
  fake_.On("POST", "/api/v1/sync/push", JsonReply(502, "gateway"));
  Engine e = engine();
  // A push that fails as a whole is logged and recorded, yet the retry itself succeeds and moves
  // on: vessels is tried after clients. "batch 0-5" excludes its end, so it means rows 0 to 4.
  ASSERT_TRUE(e.RetryFailedInbound());
  EXPECT_TRUE(logged(
      "Retry push failed for clients: backend rejected push with status 502 (batch 0-5): gateway"))
      << logText();
  // With no word on single rows, none can be taken as accepted, so both tables keep what they had.
  EXPECT_EQ(kept("clients").size(), 5u);
  EXPECT_EQ(kept("vessels").size(), 2u);
  // Compared as raw text, not decoded, to fix the order of the keys and to show that rows_ok and
  // rows_failed are absent from a failed record. The comparison starts at tenant_id, so what
  // stands before it in the line is not checked, and the first match is the record of clients.
  const std::string text = syncLogText();
  const std::string want =
      R"(,"tenant_id":"t-1","company":"Acme","direction":"inbound","table":"clients","status":"failed","rows_total":5,"message":"retry failed inbound rows"})"
      "\n";
  EXPECT_EQ(text.substr(text.find(",\"tenant_id\""), want.size()), want);
}

TEST_F(RunTest, RetryWithoutRowsOrWithAnUnreadableFile) {
  Engine e = engine();
  ASSERT_TRUE(e.RetryFailedInbound());  // no file
  // The unnamed stream is closed at the end of the statement, so the text is in the file before
  // the retry reads it.
  std::ofstream(failedFile()) << "{}";
  ASSERT_TRUE(e.RetryFailedInbound());
  // A missing file and an empty collection are both ordinary: no error and not one log line, not
  // even the "Retrying" one.
  EXPECT_TRUE(log_.empty()) << logText();

  // Without a store nothing is retried.
  Engine noStore = NewEngine(client_, *conn_, nullptr, nullptr, "t-1", "Acme");
  // A well-formed file with a row in it, so that the lack of pushes is due to the missing store
  // and not to an empty file.
  std::ofstream(failedFile()) << "{\"clients\": {\"rows\": [{\"id\": 1}]}}";
  ASSERT_TRUE(noStore.RetryFailedInbound());
  EXPECT_EQ(fake_.count("POST", "/api/v1/sync/push"), 0u);

  // Cut off in the middle of the list, so it cannot be decoded.
  std::ofstream(failedFile()) << "{\"clients\": {\"rows\": [";
  auto st = e.RetryFailedInbound();
  ASSERT_FALSE(st);
  // The message is built in layers: the retry's prefix, the store's prefix with the path, then the
  // decoder's own words, which are not pinned here.
  EXPECT_TRUE(st.error().message().starts_with(
      "failed to load failed inbound state: failed to decode failed inbound state " +
      failedFile().string() + ": "))
      << st.error().message();
  ASSERT_TRUE(e.Run());  // reported, and the run goes on
  // Index 1 comes right after the starting line; the direct calls before it must have logged
  // nothing, or the index would be off.
  EXPECT_TRUE(log_.size() >= 2 && log_[1].starts_with("Retry failed inbound error: failed to load"))
      << logText();
  // The unreadable file must survive the run byte for byte: writing a new one over it would lose
  // the kept rows for good.
  EXPECT_EQ(Slurp(failedFile()), "{\"clients\": {\"rows\": [");
}

}  // namespace
}  // namespace brisvane::sync
