// Changed-rows mode: cycles of one table against the real server and the fake backend.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/platform.hpp"
#include "state/pushed_index.hpp"
#include "sync_fixture.hpp"

namespace brisvane::sync {
namespace {

class ChangedRowsTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    opts_.IndexDir = (home_->path() / ".brisvane" / "pushed_rows" / "default").string();
    opts_.APIURL = fake_.Url();
    opts_.FullPushHours = 24;
    opts_.Now = [this] { return now_; };
  }

  Engine changedEngine() {
    Engine e = engine();
    e.ChangedRows = &opts_;
    return e;
  }

  // One cycle of the table: the rows the backend received, as "id:name" in push order.
  std::vector<std::string> cycle(const api::SyncMapping& m, const StringSet* statuses = nullptr,
                                 const StringSet* technicians = nullptr) {
    const size_t before = fake_.PushedRows(m.PostgresTable).size();
    Engine e = changedEngine();
    log_.clear();
    Status st = e.syncTable(m, statuses, technicians);
    EXPECT_TRUE(st) << st.error().message();
    std::vector<std::string> out;
    auto rows = fake_.PushedRows(m.PostgresTable);
    for (size_t i = before; i < rows.size(); ++i) {
      std::string key;
      for (const auto& [k, v] : rows[i]) {
        if (!key.empty()) key += ",";
        key += k + "=" + ToText(v);
      }
      out.push_back(key);
    }
    return out;
  }

  bool loggedStart(std::string_view prefix) const {
    for (const auto& l : log_) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }

  std::filesystem::path indexFile(const std::string& table) const {
    return std::filesystem::path(opts_.IndexDir) / state::PushedIndexFileName(table);
  }

  api::SyncMapping keyed(std::string pg, std::string fb) {
    auto m = Mapping(std::move(pg), std::move(fb), {{"id", "ID"}, {"name", "NAME"}});
    m.Fields[0].IsPrimaryKey = true;
    return m;
  }

  // The index as the format before wrote it: no column hash and no header checksum.
  static std::string olderFormat(const std::string& v2) {
    auto u32 = [&](size_t at) {
      uint32_t n = 0;
      std::memcpy(&n, v2.data() + at, sizeof n);
      return size_t{n};
    };
    const size_t fingerprintAt = 16 + u32(12);
    const size_t idAt = fingerprintAt + 32;
    const size_t countAt = idAt + 4 + u32(idAt) + 16;
    std::string out = v2.substr(0, 8) + std::string("\x01\0\0\0", 4);
    out += v2.substr(12, fingerprintAt + 16 - 12);  // API URL, fingerprint
    out += v2.substr(idAt, countAt + 8 - idAt);     // database, watermark, last full read, count
    out += v2.substr(countAt + 8 + 16, v2.size() - 16 - (countAt + 8 + 16));  // entries
    const state::Hash128 sum = state::HashBytes(out);
    out.append(reinterpret_cast<const char*>(&sum.Lo), 8);
    out.append(reinterpret_cast<const char*>(&sum.Hi), 8);
    return out;
  }

  ChangedRowsOptions opts_;
  int64_t now_ = 1'700'000'000;
};

TEST_F(ChangedRowsTest, CyclesPushOnlyWhatChanged) {
  numbered("T_CR", 50);
  auto m = keyed("cr", "T_CR");

  EXPECT_EQ(cycle(m).size(), 50u);
  EXPECT_TRUE(loggedStart("Full read of cr: it has no index yet")) << logText();
  Row rec = syncLog().back();
  EXPECT_EQ(rec.at("rows_read"), Value(50.0));
  EXPECT_EQ(rec.count("rows_unchanged"), 0u);
  // The database's identity, which a restore changes, is read on every server version.
  auto idx = state::PushedIndex::LoadHeader(indexFile("cr").string());
  ASSERT_TRUE(idx && *idx);
  EXPECT_FALSE((*idx)->DatabaseID.empty());

  // Unchanged: the server's filter sends nothing, nothing is pushed.
  EXPECT_TRUE(cycle(m).empty());
  EXPECT_TRUE(logged("No changed rows to push for cr (0 unchanged)")) << logText();
  rec = syncLog().back();
  EXPECT_EQ(rec.at("status"), Value("success"));
  EXPECT_EQ(rec.count("rows_total"), 0u);
  EXPECT_EQ(rec.count("rows_read"), 0u);

  // Updated, inserted, deleted; a row written again with the same values stays out.
  exec("UPDATE T_CR SET NAME = 'changed' WHERE ID = 3");
  exec("INSERT INTO T_CR VALUES (50, 'row 50')");
  exec("DELETE FROM T_CR WHERE ID = 7");
  exec("UPDATE T_CR SET NAME = NAME WHERE ID = 9");
  auto pushed = cycle(m);
  EXPECT_EQ(pushed, (std::vector<std::string>{"id=3,name=changed", "id=50,name=row 50"}));
  rec = syncLog().back();
  EXPECT_EQ(rec.at("rows_total"), Value(2.0));
  EXPECT_EQ(rec.at("rows_read"), Value(3.0));
  EXPECT_EQ(rec.at("rows_unchanged"), Value(1.0));

  // After full_push_hours every row is read and compared; still nothing pushed.
  now_ += 24 * 3600;
  EXPECT_TRUE(cycle(m).empty());
  EXPECT_TRUE(loggedStart("Full read of cr: full_push_hours (24) have passed")) << logText();
  EXPECT_TRUE(logged("No changed rows to push for cr (50 unchanged)")) << logText();
  EXPECT_TRUE(cycle(m).empty());
  EXPECT_FALSE(loggedStart("Full read of cr")) << logText();
}

// A full read compares rows in groups: the rows that changed are pushed, wherever they fall
// among those that did not, and the index then holds them as pushed.
TEST_F(ChangedRowsTest, FullReadPushesExactlyTheChangedRows) {
  numbered("T_WIN", 1000);
  auto m = keyed("win", "T_WIN");
  ASSERT_EQ(cycle(m).size(), 1000u);
  exec(
      "UPDATE T_WIN SET NAME = 'new' || ID WHERE ID IN (0, 63, 64, 127, 128, 500, 999) "
      "OR ID BETWEEN 700 AND 830");
  exec("DELETE FROM T_WIN WHERE ID = 5");
  now_ += 24 * 3600;
  auto pushed = cycle(m);
  std::sort(pushed.begin(), pushed.end());
  std::vector<std::string> want;
  for (int id : {0, 63, 64, 127, 128, 500, 999})
    want.push_back(fmt::format("id={0},name=new{0}", id));
  for (int id = 700; id <= 830; ++id) want.push_back(fmt::format("id={0},name=new{0}", id));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(pushed, want);
  EXPECT_TRUE(loggedStart("Pushing 138 rows to win")) << logText();
  now_ += 24 * 3600;
  EXPECT_TRUE(cycle(m).empty());
  EXPECT_TRUE(logged("No changed rows to push for win (999 unchanged)")) << logText();
}

// A transaction that began before the cycle and commits after it: its row comes next time.
TEST_F(ChangedRowsTest, LateCommitIsPushedNextCycle) {
  numbered("T_LATE", 5);
  auto m = keyed("late", "T_LATE");
  ASSERT_EQ(cycle(m).size(), 5u);

  auto other = firebird::NewConnection(dsn());
  ASSERT_TRUE(other) << other.error().message();
  auto tx = (*other)->Begin();
  ASSERT_TRUE(tx) << tx.error().message();
  ASSERT_TRUE((*other)->Exec("UPDATE T_LATE SET NAME = 'late' WHERE ID = 2"));
  EXPECT_TRUE(cycle(m).empty());
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_EQ(cycle(m), (std::vector<std::string>{"id=2,name=late"}));
  EXPECT_TRUE(cycle(m).empty());

  // The header is read once per cycle, before its first table: a transaction begun after
  // that and committed after a later table's read is still read by that table next cycle.
  numbered("T_LATER", 5);
  auto later = keyed("later", "T_LATER");
  ASSERT_EQ(cycle(later).size(), 5u);
  Engine e = changedEngine();
  ASSERT_TRUE(e.syncTable(m, nullptr, nullptr));
  auto tx2 = (*other)->Begin();
  ASSERT_TRUE(tx2) << tx2.error().message();
  ASSERT_TRUE((*other)->Exec("UPDATE T_LATER SET NAME = 'later' WHERE ID = 4"));
  ASSERT_TRUE(e.syncTable(later, nullptr, nullptr));
  ASSERT_TRUE((*tx2)->Commit());
  EXPECT_EQ(cycle(later), (std::vector<std::string>{"id=4,name=later"}));
  EXPECT_TRUE(cycle(later).empty());
  (void)(*other)->Close();
}

// Rejected rows go to the failed-row store and are retried from there; a batch failing
// mid-push is pushed again next cycle with the batches after it.
TEST_F(ChangedRowsTest, RejectedRowsAndFailedBatches) {
  numbered("T_REJ", 2500);
  auto m = keyed("rej", "T_REJ");
  fake_.SetPushRule([](std::string_view, const Row& row, size_t) -> std::optional<std::string> {
    if (row.at("id") == Value(4.0)) return "bad";
    return std::nullopt;
  });
  ASSERT_EQ(cycle(m).size(), 2500u);
  EXPECT_EQ(kept("rej").size(), 1u);
  fake_.SetPushRule({});
  EXPECT_TRUE(cycle(m).empty());
  Engine e = changedEngine();
  ASSERT_TRUE(e.RetryFailedInbound());
  EXPECT_TRUE(kept("rej").empty());

  // 1500 rows changed: the second batch of two fails.
  exec("UPDATE T_REJ SET NAME = 'x' || ID WHERE ID < 1500");
  int calls = 0;
  fake_.On("POST", "/api/v1/sync/push", [&calls](const RecordedRequest&) -> std::optional<Reply> {
    if (++calls == 2) return JsonReply(503, R"({"error":"busy"})");
    return std::nullopt;
  });
  Engine f = changedEngine();
  EXPECT_FALSE(f.syncTable(m, nullptr, nullptr));
  fake_.ClearScript("POST", "/api/v1/sync/push");
  auto again = cycle(m);
  ASSERT_EQ(again.size(), 500u);
  EXPECT_EQ(again.front(), "id=1000,name=x1000");
  EXPECT_TRUE(cycle(m).empty());
}

// What makes a table be read in full, each with its log line.
TEST_F(ChangedRowsTest, FullReadReasons) {
  numbered("T_FR", 20);
  auto m = keyed("fr", "T_FR");
  ASSERT_EQ(cycle(m).size(), 20u);

  struct Case {
    const char* name;
    std::function<void()> Change;
    const char* Line;
    size_t Pushed;
  } cases[] = {
      {"mapping", [&] { m.Fields[1].PostgresField = "title"; },
       "Full read of fr: its mapping or filter sets changed", 20},
      {"api url", [&] { opts_.APIURL += "/"; }, "Full read of fr: the API URL changed", 20},
      {"corrupt index header",
       [&] {
         std::string data = Slurp(indexFile("fr"));
         data[20] ^= 1;
         ASSERT_TRUE(platform::write_file(indexFile("fr").string(), data, 0600));
       },
       "Full read of fr: its index is unreadable (checksum mismatch", 20},
      // Found only once a changed row needs the entries: that row is pushed, none skipped.
      {"corrupt index entries",
       [&] {
         std::string data = Slurp(indexFile("fr"));
         data[data.size() - 40] ^= 1;
         ASSERT_TRUE(platform::write_file(indexFile("fr").string(), data, 0600));
         exec("UPDATE T_FR SET NAME = 'entries' WHERE ID = 1");
       },
       "Warning: the pushed-row index of fr is unreadable (checksum mismatch", 1},
      {"index of an unknown format",
       [&] {
         std::string data = Slurp(indexFile("fr"));
         data[8] = 7;  // the format version
         ASSERT_TRUE(platform::write_file(indexFile("fr").string(), data, 0600));
       },
       "Full read of fr: its index is unreadable (format version 7, expected 2)", 20},
      // An agent updated over the indexes it wrote: their entries still spare the push.
      {"index of the older format",
       [&] {
         ASSERT_TRUE(platform::write_file(indexFile("fr").string(),
                                          olderFormat(Slurp(indexFile("fr"))), 0600));
       },
       "Full read of fr: its index is of an older format", 0},
      {"cut index",
       [&] {
         std::string data = Slurp(indexFile("fr"));
         ASSERT_TRUE(platform::write_file(indexFile("fr").string(), data.substr(0, 60), 0600));
       },
       "Full read of fr: its index is unreadable", 20},
      {"restored database",
       [&] {
         auto st = state::PushedIndex::Load(indexFile("fr").string());
         ASSERT_TRUE(st && *st);
         (*st)->Header.DatabaseID = "2001-01-01T00:00:00Z";
         ASSERT_TRUE((*st)->Save(indexFile("fr").string()));
       },
       "Full read of fr: the database is not the one", 0},
      {"watermark above the next transaction",
       [&] {
         auto st = state::PushedIndex::Load(indexFile("fr").string());
         ASSERT_TRUE(st && *st);
         (*st)->Header.Watermark = int64_t{1} << 40;
         ASSERT_TRUE((*st)->Save(indexFile("fr").string()));
       },
       "Full read of fr: the database is not the one", 0},
      // No record version changes, yet every NAME now reads NULL.
      {"column dropped and added again",
       [&] {
         exec("ALTER TABLE T_FR DROP NAME");
         exec("ALTER TABLE T_FR ADD NAME VARCHAR(20)");
       },
       "Full read of fr: its columns changed in the database", 20},
  };
  for (auto& c : cases) {
    c.Change();
    EXPECT_EQ(cycle(m).size(), c.Pushed) << c.name;
    EXPECT_TRUE(loggedStart(c.Line)) << c.name << ": " << logText();
    EXPECT_TRUE(cycle(m).empty()) << c.name;
    EXPECT_FALSE(loggedStart("Full read")) << c.name << ": " << logText();
  }

  // A view has no record versions: always read whole, unchanged rows still not pushed.
  exec("CREATE VIEW V_FR AS SELECT ID, NAME FROM T_FR");
  auto v = keyed("vfr", "V_FR");
  EXPECT_EQ(cycle(v).size(), 20u);
  EXPECT_TRUE(cycle(v).empty());
  EXPECT_TRUE(loggedStart("Full read of vfr: it is a view")) << logText();
}

// The split and the filters hash the rows they produce: nothing changes, nothing is pushed.
TEST_F(ChangedRowsTest, TablesWithAStepHashStably) {
  exec("CREATE TABLE T_VES (ID INTEGER, HOURS INTEGER, E2_HOURS INTEGER)");
  exec("INSERT INTO T_VES VALUES (1, 10, 20)");
  exec("INSERT INTO T_VES VALUES (2, 30, NULL)");
  auto ves = Mapping("vessel_engines", "T_VES",
                     {{"vessel_id", "ID"}, {"hours", "HOURS"}, {"engine2_hours", "E2_HOURS"}});
  ves.Fields[0].IsPrimaryKey = true;
  EXPECT_EQ(cycle(ves).size(), 3u);
  EXPECT_TRUE(cycle(ves).empty());
  exec("UPDATE T_VES SET E2_HOURS = 21 WHERE ID = 1");
  auto pushed = cycle(ves);
  EXPECT_EQ(pushed.size(), 1u) << pushed.front();  // engine 2 of vessel 1
  now_ += 48 * 3600;
  EXPECT_TRUE(cycle(ves).empty());
  EXPECT_TRUE(logged("No changed rows to push for vessel_engines (3 unchanged)")) << logText();

  exec("CREATE TABLE T_WO (ID INTEGER, ST VARCHAR(5))");
  exec("INSERT INTO T_WO VALUES (1, 'OPEN')");
  exec("INSERT INTO T_WO VALUES (2, 'DONE')");
  auto wo = Mapping("work_orders", "T_WO", {{"id", "ID"}, {"task_status_code", "ST"}});
  wo.Fields[0].IsPrimaryKey = true;
  StringSet open{"OPEN"}, both{"OPEN", "DONE"};
  EXPECT_EQ(cycle(wo, &open).size(), 1u);
  EXPECT_TRUE(cycle(wo, &open).empty());
  now_ += 48 * 3600;
  EXPECT_TRUE(cycle(wo, &open).empty());
  Row rec = syncLog().back();
  EXPECT_EQ(rec.at("rows_read"), Value(2.0));
  EXPECT_EQ(rec.at("rows_unchanged"), Value(1.0));
  // Another allowed set: read in full, the newly allowed row pushed.
  EXPECT_EQ(cycle(wo, &both).size(), 1u);
  EXPECT_TRUE(loggedStart("Full read of work_orders: its mapping or filter sets changed"));
}

#ifndef _WIN32
// The index is replaced as a whole: a writer killed mid-write leaves the old one loadable.
TEST_F(ChangedRowsTest, IndexSurvivesAKilledWriter) {
  numbered("T_KILL", 10);
  auto m = keyed("kill", "T_KILL");
  ASSERT_EQ(cycle(m).size(), 10u);
  const std::string path = indexFile("kill").string();
  const std::string before = Slurp(path);

  state::PushedIndex big;
  big.BeginCycle(true);
  for (uint64_t i = 0; i < 2'000'000; ++i) big.Put({i, i}, {i, i});
  big.Commit();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)big.Save(path);
    _exit(0);
  }
  usleep(20'000);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  auto loaded = state::PushedIndex::Load(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(*loaded);
  EXPECT_TRUE((*loaded)->size() == 10 || (*loaded)->size() == 2'000'000) << (*loaded)->size();
}
#endif

}  // namespace
}  // namespace brisvane::sync
