// Tables whose batches the backend refuses for what they hold, rows too large to send, and
// what changed-rows mode records of a push that does not go through whole.

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "sync_fixture.hpp"

namespace brisvane::sync {
namespace {

class RefusedRowsTest : public SyncTest {
 protected:
  api::SyncMapping keyed(std::string pg, std::string fb) {
    auto m = Mapping(std::move(pg), std::move(fb), {{"id", "ID"}, {"name", "NAME"}});
    m.Fields[0].IsPrimaryKey = true;
    return m;
  }
  // The ids the backend accepted for the table, in push order.
  std::vector<int64_t> acceptedIds(std::string_view table) const {
    std::vector<int64_t> out;
    for (const Row& r : fake_.PushedRows(table)) {
      out.push_back(static_cast<int64_t>(r.at("id").AsFloat64()));
    }
    return out;
  }
  static std::vector<int64_t> idsBut(int64_t from, int64_t to, const std::set<int64_t>& left) {
    std::vector<int64_t> out;
    for (int64_t i = from; i < to; ++i) {
      if (!left.contains(i)) out.push_back(i);
    }
    return out;
  }
};

// The backend refuses whole batches because of a few rows: those are found and kept with the
// status, every other row arrives in the same cycle, and the table goes on with its later
// batches.
TEST_F(RefusedRowsTest, RefusedRowsAreKeptAndTheRestArrives) {
  struct Case {
    const char* name;
    int status;
    int rows;
    std::set<int64_t> Bad;
  };
  const Case cases[] = {
      {"413: three rows of 31,000 bytes in a batch of 1,000", 413, 1000, {3, 456, 999}},
      {"500: one poison row in the second of three batches", 500, 2500, {1500}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = fmt::format("T_REFUSED{}", n), pg = fmt::format("refused{}", n);
    ++n;
    exec("CREATE TABLE " + table + " (ID INTEGER, NAME VARCHAR(32000))");
    exec("EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < " + std::to_string(c.rows) +
         ") DO BEGIN INSERT INTO " + table + " VALUES (:i, NULL); i = i + 1; END END");
    for (int64_t id : c.Bad) {
      exec("UPDATE " + table + " SET NAME = LPAD('', 31000, 'x') WHERE ID = ?", {Value(id)});
    }
    fake_.ClearRequests();
    if (c.status == 413) {
      fake_.SetPushBodyLimit(30000);
      fake_.SetPushRefusal(0, nullptr);
    } else {
      fake_.SetPushBodyLimit(0);
      fake_.SetPushRefusal(c.status, [&c](const Row& r) {
        return c.Bad.contains(static_cast<int64_t>(r.at("id").AsFloat64()));
      });
    }
    Engine e = engine();
    Status st = e.syncTable(keyed(pg, table), nullptr, nullptr);
    ASSERT_TRUE(st) << st.error().message();

    EXPECT_EQ(acceptedIds(pg), idsBut(0, c.rows, c.Bad));
    std::set<int64_t> keptIds;
    for (const Row& r : kept(pg)) keptIds.insert(static_cast<int64_t>(r.at("id").AsFloat64()));
    EXPECT_EQ(keptIds, c.Bad);
    Row rec = syncLog().back();
    EXPECT_EQ(rec.at("status"), Value("partial"));
    EXPECT_EQ(rec.at("rows_failed"), Value(static_cast<double>(c.Bad.size())));
    EXPECT_EQ(rec.at("rows_ok"), Value(static_cast<double>(c.rows - c.Bad.size())));
    for (const Value& re : rec.at("row_errors").AsList()) {
      EXPECT_EQ(re.AsRow().at("status"), Value(static_cast<double>(c.status)));
      EXPECT_TRUE(
          re.AsRow().at("error").AsText().starts_with(fmt::format("status {}: ", c.status)));
    }
    EXPECT_EQ(e.Stats.RowsRejected, static_cast<int64_t>(c.Bad.size()));
    std::printf("[ split ] %s: %zu requests\n", c.name, fake_.count("POST", "/api/v1/sync/push"));
  }
}

// No body passes the limit; a row that alone would is kept unsent, named by its key, and
// stays kept (unsent) through the retry.
TEST_F(RefusedRowsTest, BodiesStayWithinTheLimitAndARowAboveItIsKeptUnsent) {
  constexpr size_t kLimit = 16384;
  exec("CREATE TABLE T_SIZES (ID INTEGER, NAME VARCHAR(32000))");
  exec(
      "EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < 3000) DO BEGIN "
      "INSERT INTO T_SIZES VALUES (:i, LPAD('', MOD(:i * 37, 1500), 'y')); i = i + 1; END END");
  exec("UPDATE T_SIZES SET NAME = LPAD('', 20000, 'z') WHERE ID = 77");
  client_.MaxPushBytes = kLimit;
  Engine e = engine();
  Status st = e.syncTable(keyed("sizes", "T_SIZES"), nullptr, nullptr);
  ASSERT_TRUE(st) << st.error().message();
  const auto pushes = fake_.Requests("POST", "/api/v1/sync/push");
  EXPECT_GT(pushes.size(), 3u);  // cut well before 1,000 rows
  for (const auto& p : pushes) EXPECT_LE(p.Body.size(), kLimit);
  EXPECT_EQ(acceptedIds("sizes"), idsBut(0, 3000, {77}));
  ASSERT_EQ(kept("sizes").size(), 1u);
  EXPECT_EQ(kept("sizes")[0].at("id"), Value(77.0));
  const Row rec = syncLog().back();
  ASSERT_EQ(rec.at("row_errors").AsList().size(), 1u);
  const std::string why(rec.at("row_errors").AsList()[0].AsRow().at("error").AsText());
  EXPECT_TRUE(why.starts_with("row with key id 77: its push body of 200")) << why;
  EXPECT_NE(why.find("is above the limit of 16384 bytes"), std::string::npos) << why;

  fake_.ClearRequests();
  ASSERT_TRUE(e.RetryFailedInbound());
  EXPECT_EQ(fake_.count("POST", "/api/v1/sync/push"), 0u);
  EXPECT_EQ(kept("sizes").size(), 1u);
}

// One kept row the backend refuses again no longer holds back the others kept with it.
TEST_F(RefusedRowsTest, TheRetryOfKeptRowsSplitsToo) {
  std::vector<std::string> rows;
  for (int i = 0; i < 40; ++i) rows.push_back(fmt::format(R"({{"id":{},"name":"k{}"}})", i, i));
  ASSERT_TRUE(failed_->AddRows("kept", rows));
  fake_.SetPushRefusal(422, [](const Row& r) { return r.at("id") == Value(13.0); });
  Engine e = engine();
  ASSERT_TRUE(e.RetryFailedInbound());
  ASSERT_EQ(kept("kept").size(), 1u);
  EXPECT_EQ(kept("kept")[0].at("id"), Value(13.0));
  EXPECT_EQ(acceptedIds("kept"), idsBut(0, 40, {13}));
}

class ChangedPushTest : public RefusedRowsTest {
 protected:
  void SetUp() override {
    RefusedRowsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    opts_.IndexDir = (home_->path() / ".brisvane" / "pushed_rows" / "default").string();
    opts_.APIURL = fake_.Url();
    opts_.FullPushHours = 0;
  }
  // One cycle of the table: its result and the ids pushed in it.
  std::pair<Status, std::vector<int64_t>> cycle(const api::SyncMapping& m) {
    const size_t before = fake_.PushedRows(m.PostgresTable).size();
    Engine e = engine();
    e.ChangedRows = &opts_;
    Status st = e.syncTable(m, nullptr, nullptr);
    auto ids = acceptedIds(m.PostgresTable);
    ids.erase(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(before));
    return {st, ids};
  }
  ChangedRowsOptions opts_;
};

// An answer that does not account for its rows records nothing and fails the table, saying
// why; the next cycle pushes those rows again.
TEST_F(ChangedPushTest, AnAnswerThatDoesNotAddUpIsNotRecorded) {
  numbered("T_LIE", 47);
  const auto m = keyed("lie", "T_LIE");
  fake_.On("POST", "/api/v1/sync/push",
           JsonReply(200, R"({"status":"partial","upserted":0,"failed":7,)"
                          R"("row_errors":[{"row_index":99999},{"row_index":-1}]})"));
  auto [st, ids] = cycle(m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "backend rejected data for lie: the answer for rows 0-47 does not account for them: "
            "upserted 0 and failed 7 of 47 rows sent");
  const Row rec = syncLog().back();
  EXPECT_EQ(rec.at("status"), Value("failed"));
  EXPECT_EQ(rec.at("errors").AsList().size(), 1u);

  fake_.ClearScript("POST", "/api/v1/sync/push");
  auto [again, pushed] = cycle(m);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(pushed, idsBut(0, 47, {}));
  EXPECT_TRUE(cycle(m).second.empty());
}

// The first cycle of a table fails on its second batch: the batch accepted is recorded, so
// the next cycle pushes only the failed batch and the ones after it.
TEST_F(ChangedPushTest, AcceptedBatchesOfAFailedFirstCycleAreRecorded) {
  numbered("T_FIRST", 2500);
  const auto m = keyed("first", "T_FIRST");
  int calls = 0;
  fake_.On("POST", "/api/v1/sync/push", [&calls](const RecordedRequest&) -> std::optional<Reply> {
    if (++calls == 2) return JsonReply(503, R"({"error":"busy"})");
    return std::nullopt;
  });
  ASSERT_FALSE(cycle(m).first);
  fake_.ClearScript("POST", "/api/v1/sync/push");
  auto [st, pushed] = cycle(m);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(pushed, idsBut(1000, 2500, {}));
  EXPECT_TRUE(cycle(m).second.empty());
}

}  // namespace
}  // namespace brisvane::sync
