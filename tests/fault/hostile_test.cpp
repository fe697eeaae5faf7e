// Hostile answers from the backend, through the built binary: nesting far deeper than any
// parser's stack, and answers or images over the size limits. Each one fails only its own
// answer or item, with a message naming the limit; the process lives on, the company still
// sends its heartbeat and the next company is synced as usual.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "core/strings.hpp"
#include "fake_backend.hpp"
#include "firebird/connection.hpp"
#include "outbound/internal.hpp"
#include "outbound/journal.hpp"
#include "process.hpp"
#include "state/state_dir.hpp"
#include "support/erp_schema.hpp"
#include "support/fbtest.hpp"

namespace brisvane::fault {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeBackend;
using testsupport::Reply;

std::string nested(size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

Reply answer(std::string body) {
  Reply r;
  r.Body = std::move(body);
  return r;
}

class Hostile : public testsupport::FirebirdTest {
 protected:
  void SetUp() override {
    FirebirdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto conn = testsupport::OpenErpDatabase(dsn(), database().path(), true);
    ASSERT_TRUE(conn) << conn.error().message();
    auto st =
        (*conn)->Exec("INSERT INTO Y0001 (CODIGO, NOMBRE, SINIVA) VALUES ('C1', 'Uno', 'N')", {});
    ASSERT_TRUE(st) << st.error().message();
    (void)(*conn)->Close();
    root_ = fs::path(::testing::TempDir()) / ("hostile-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home" / ".brisvane" / "tokens");
    fs::create_directories(root_ / "work" / "mappings");
    fs::copy(BRISVANE_EXAMPLE_MAPPINGS, root_ / "work" / "mappings" / "outbound",
             fs::copy_options::recursive);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<firebird::Connection> open() {
    auto c = firebird::NewConnection(dsn());
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  // What an order line of the example mappings needs in the database.
  void seedOrderLines() {
    auto db = open();
    ASSERT_TRUE(db);
    for (const char* sql : {
             "INSERT INTO Y00IV (CODIGO, PORIVA, IVACOMUNITARIO) VALUES (21, 21, 'F')",
             "INSERT INTO Y0003 (CODIGO, ALMACEN, PROVEEDOR, PULTCOMPRA, IVA, RAEE, SIGAUS) "
             "VALUES ('A1', '01', 'PROV1', 4.5, 21, 'S', 'N')",
             "INSERT INTO Y000O (AUTOI, CLIENTE) VALUES (100, 'C1')",
         }) {
      ASSERT_TRUE(db->Exec(sql).has_value()) << sql;
    }
    (void)db->Close();
  }
  static std::string orderLine(std::string_view id, std::string_view extra = "") {
    return fmt::format(
        R"({{"id":"{0}","table_name":"order_lines","record_id":"r-{0}","action":"upsert",)"
        R"("payload":{{"work_order_firebird_id":100,"chapter_firebird_id":5,)"
        R"("article_firebird_id":"A1","warehouse":"01","quantity":1,"unit_price":10,)"
        R"("description":"{0}"{1}}}}})",
        id, extra);
  }
  // Order lines per description.
  std::map<std::string, int> lines() {
    std::map<std::string, int> out;
    auto db = open();
    if (!db) return out;
    auto q = db->Query("SELECT CAST(DESCRIPCION AS VARCHAR(200)) FROM Y000Y");
    EXPECT_TRUE(q.has_value());
    std::vector<Value> vals;
    while (q && (*q)->Next()) {
      EXPECT_TRUE((*q)->Scan(vals).has_value());
      const Value& v = vals.at(0);
      out[v.IsBytes() ? v.AsBytes().data : ToText(v)]++;
    }
    if (q) (void)(*q)->Close();
    (void)db->Close();
    return out;
  }

  // Two companies on the test database; answers are limited to 1 MiB and images to 1 MiB.
  void configure(FakeBackend& fake) {
    std::ofstream f(root_ / "home" / ".brisvane.yaml");
    f << "api_url: " << fake.Url() << "\nmax_answer_size_mib: 1\nmax_image_size_mib: 1\n"
      << "firebird:\n  firebird_host: " << server().Host << "\n  firebird_port: " << server().Port
      << "\n  firebird_user: " << server().User << "\ncompanies:\n";
    for (const char* name : {"A", "B"}) {
      f << "  - name: " << name << "\n    tenant_id: " << name << "\n    database: \""
        << database().path() << "\"\n";
      auto t = fake.IssueTokens(name);
      std::ofstream(root_ / "home" / ".brisvane" / "tokens" / (std::string(name) + ".json"))
          << "{\"access_token\":\"" << t.access_token << "\",\"refresh_token\":\""
          << t.refresh_token << "\",\"expires_at\":" << (::time(nullptr) + 3000)
          << ",\"api_url\":\"" << fake.Url() << "\",\"tenant_name\":\"" << name << "\"}";
    }
    fake.SetSyncConfig(R"([{"postgres_table":"clients","firebird_table":"Y0001",
      "fields":[{"postgres_field":"firebird_id","firebird_field":"CODIGO","is_primary_key":true}]}])");
  }

  testsupport::ProcessResult syncOnce() {
    testsupport::ProcessOptions o;
    o.Args = {"--sync-once"};
    o.Env = testsupport::BaseEnv((root_ / "home").string());
    o.Env["FB_PASSWORD"] = server().Password;
    o.Env["LSAN_OPTIONS"] = "print_suppressions=0";
    o.Cwd = (root_ / "work").string();
    o.Timeout = std::chrono::seconds(60);
    return testsupport::RunProcess(BRISVANE_CLI, o);
  }

  fs::path root_;
};

TEST_F(Hostile, EachBadAnswerFailsAloneAndTheNextCompanyIsSynced) {
  const std::string tooDeep = "nested deeper than the limit of 512 levels";
  const std::string tooBig = "exceeds the size limit of 1 MiB";
  struct Case {
    const char* What;
    const char* Method;
    const char* path;
    std::function<Reply(const std::string& url)> reply;
    std::string Prefix, part;  // a line of A's starts with prefix and holds part
  };
  const std::vector<Case> cases = {
      {"sync configuration nested under an unknown key", "GET", "/api/v1/sync/config",
       [](const std::string&) {
         return answer(R"({"data":[],"extra":)" + nested(100000, R"({"a":)", "1", "}") + "}");
       },
       "✗ Sync failed for A: ", tooDeep},
      {"task statuses nested", "GET", "/api/v1/sync/task-statuses",
       [](const std::string&) {
         return answer(R"({"data":)" + nested(100000, "[", "", "]") + "}");
       },
       "Warning: failed to load allowed task statuses: ", tooDeep},
      {"row error of a push answer nested", "POST", "/api/v1/sync/push",
       [](const std::string&) {
         return answer(
             R"({"status":"partial","upserted":0,"failed":1,"row_errors":[{"row_index":0,"error":)" +
             nested(50000, "[", "", "]") + "}]}");
       },
       "Error syncing table clients: ", tooDeep},
      {"outbound payload nested", "GET", "/api/v1/sync/outbound",
       [](const std::string&) {
         return answer(
             R"({"data":[{"id":"q1","table_name":"order_lines","record_id":"r1","action":"upsert","payload":)" +
             nested(100000, R"({"x":)", "1", "}") + "}]}");
       },
       // The one item is refused, not the answer: items beside it would be applied.
       "✗ Outbound item q1 (order_lines) cannot be read, answered retry: ", tooDeep},
      {"sync configuration of endless size", "GET", "/api/v1/sync/config",
       [](const std::string&) {
         Reply r = answer(std::string(1 << 16, ' '));
         r.Streamed = int64_t{500} << 20;
         return r;
       },
       "✗ Sync failed for A: ", tooBig},
      {"photo larger than the image limit", "GET", "/api/v1/sync/outbound",
       [](const std::string& url) {
         return answer(R"({"data":[{"id":"p1","table_name":"time_entry_photos","record_id":"r9",)"
                       R"("action":"insert","payload":{"time_entry_firebird_id":"5","data_url":")" +
                       url + R"(/img.jpg"}}]})");
       },
       "Outbound sync failed for item p1 (time_entry_photos): ", tooBig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    FakeBackend fake;
    configure(fake);
    Reply image = answer(std::string(1 << 16, 'j'));
    image.ContentType = "image/jpeg";
    image.Streamed = int64_t{300} << 20;
    fake.On("GET", "/img.jpg", image);
    fake.once(c.Method, c.path, c.reply(fake.Url()));

    auto r = syncOnce();
    // A failed answer makes the run's status 2; an item answered "retry" does not. Either way
    // the process ends by itself, never by a signal.
    ASSERT_TRUE(r.ExitCode == 0 || r.ExitCode == 2) << r.ExitCode << "\n" << r.err;
    const auto lines = testsupport::StripLogPrefix(r.err);
    auto has = [&](std::string_view prefix, std::string_view part) {
      for (const auto& l : lines) {
        if (l.starts_with(prefix) && l.find(part) != std::string::npos) return true;
      }
      return false;
    };
    EXPECT_TRUE(has(c.Prefix, c.part)) << r.err;
    EXPECT_TRUE(has("=== Finished A ===", "")) << r.err;
    EXPECT_TRUE(has("=== Finished B ===", "")) << r.err;
    EXPECT_EQ(fake.Heartbeats().size(), 2u) << r.err;
    // B pushed its client like any other run.
    EXPECT_GE(fake.PushedRows("clients").size(), 1u) << r.err;
  }
}

// A queue answer holding what cannot be applied beside good items: each bad item is answered
// retry (an item without an id only logged), the good ones are applied once, and the run
// still ends well. Items beyond the limit asked for wait for the next cycle.
TEST_F(Hostile, QueueItemsThatCannotBeAppliedWaitAndTheOthersAreAppliedOnce) {
  seedOrderLines();
  struct Case {
    const char* What;
    std::vector<std::string> Items;   // the answer A gets; those with an id are queued too
    std::vector<std::string> Lines;   // lines of A's log
    std::string Summary;              // A's summary line holds it
    std::map<std::string, int> Rows;  // order lines once the queue is empty
  };
  std::vector<std::string> many;
  std::map<std::string, int> manyRows;
  for (int i = 0; i < 150; ++i) {
    many.push_back(orderLine(fmt::format("m{}", i)));
    manyRows[fmt::format("m{}", i)] = 1;
  }
  const std::vector<Case> cases = {
      {"unusable items beside good ones",
       {orderLine("g1"),
        R"({"id":"h1","table_name":"boats","record_id":"b","action":"upsert","payload":{}})",
        orderLine("h2").replace(orderLine("h2").find("upsert"), 6, "frobnicate"),
        R"({"id":"h3","table_name":"order_lines","record_id":"r","action":"upsert","payload":null})",
        "null", orderLine("h4", R"(,"note":"\ud800")"), orderLine("h5", R"(,"quantity":1e400)"),
        orderLine("g2")},
       {R"(✗ Outbound item h1 (boats) kept for retry: no outbound mapping file for table "boats")",
        "✗ Outbound item h2 (order_lines) kept for retry: unknown action \"frobnicate\"",
        "✗ Outbound item h3 (order_lines) kept for retry: the item has no payload",
        "✗ Outbound item without an id (no table) skipped: the item is null, not an object",
        "✗ Outbound item h4 (order_lines) cannot be read, answered retry: ",
        "✗ Outbound item h5 (order_lines) cannot be read, answered retry: number overflow",
        "Outbound sync acked: 2 done, 5 retry, 2 resolved"},
       "outbound ✓ 2 applied, 6 to retry",
       {{"g1", 1}, {"g2", 1}}},
      {"an answer far over the limit",
       many,
       {"⚠ The outbound queue answered 150 items where at most 100 were asked; the 50 beyond them "
        "are left in the queue",
        "Outbound sync acked: 100 done, 0 retry, 100 resolved"},
       "outbound ✓ 100 applied, 0 to retry",
       manyRows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    {
      auto db = open();
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->Exec("DELETE FROM Y000Y").has_value());
      (void)db->Close();
    }
    fs::remove_all(root_ / "home" / ".brisvane" / "outbound_journal_A.json");
    fs::remove_all(root_ / "home" / ".brisvane" / "outbound_journal_B.json");
    FakeBackend fake;
    configure(fake);
    std::string data;
    for (const std::string& item : c.Items) {
      data += (data.empty() ? "" : ",") + item;
      if (item != "null") fake.AddQueueItem(item);
    }
    fake.once("GET", "/api/v1/sync/outbound", answer(R"({"status":"ok","data":[)" + data + "]}"));

    auto r = syncOnce();
    EXPECT_EQ(r.ExitCode, 0) << r.err;
    const auto log = testsupport::StripLogPrefix(r.err);
    for (const std::string& want : c.Lines) {
      EXPECT_TRUE(
          std::ranges::any_of(log, [&](const std::string& l) { return l.starts_with(want); }))
          << want << "\n"
          << r.err;
    }
    EXPECT_NE(r.Out.find(c.Summary), std::string::npos) << r.Out;
    // The next normal cycles apply what is left; nothing is applied twice.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(syncOnce().ExitCode, 0);
    EXPECT_EQ(lines(), c.Rows);
    for (const std::string& id : fake.PendingQueueIds()) {
      // Only the items that cannot be applied stay queued (the fake reads no id in h4's).
      EXPECT_TRUE(id.empty() || id[0] == 'h') << id;
    }
  }
}

// A batch a killed run left in limbo locks its rows: it is settled as soon as the company's
// database is open, so the inbound read that comes first finds them free.
TEST_F(Hostile, ABatchLeftInLimboIsSettledBeforeTheInboundRead) {
  FakeBackend fake;
  configure(fake);
  auto path = outbound::JournalPath(state::StateDir((root_ / "home").string()), "A");
  ASSERT_TRUE(path.has_value());
  auto j = outbound::Journal::Open(*path, 0);
  ASSERT_TRUE(j.has_value());
  {
    auto killed = open();
    ASSERT_TRUE(killed);
    int64_t attachment = 0;
    ASSERT_TRUE(killed->QueryRow("SELECT CURRENT_CONNECTION FROM RDB$DATABASE")
                    .Scan(attachment)
                    .has_value());
    auto tx = killed->Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(killed->Exec("UPDATE Y0001 SET NOMBRE = 'Limbo' WHERE CODIGO = 'C1'").has_value());
    ASSERT_TRUE((*tx)->Prepare(outbound::BatchDescription("b1", "A", *j, {"q1"})).has_value());
    j->AddPrepared("b1", 0);
    ASSERT_TRUE(j->Save().has_value());
    auto other = open();
    ASSERT_TRUE(other);
    ASSERT_TRUE(other
                    ->Exec(fmt::format("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = {}",
                                       attachment))
                    .has_value());
    (void)other->Close();
  }
  auto r = syncOnce();
  EXPECT_EQ(r.ExitCode, 0) << r.err;
  const auto log = testsupport::StripLogPrefix(r.err);
  auto at = [&](std::string_view part) {
    return std::ranges::find_if(
               log, [&](const std::string& l) { return l.find(part) != std::string::npos; }) -
           log.begin();
  };
  const auto settled = at("left in limbo by an interrupted run: committed");
  ASSERT_LT(settled, static_cast<long>(log.size())) << r.err;
  EXPECT_LT(settled, at("Syncing Y0001 -> clients")) << r.err;
  EXPECT_EQ(at("stuck in limbo"), static_cast<long>(log.size())) << r.err;
  EXPECT_NE(r.Out.find("  ✓ A: inbound ✓ 1 of 1 tables"), std::string::npos) << r.Out;
  auto db = open();
  ASSERT_TRUE(db);
  std::string name;
  ASSERT_TRUE(db->QueryRow("SELECT NOMBRE FROM Y0001 WHERE CODIGO = 'C1'").Scan(name).has_value());
  EXPECT_EQ(TrimSpace(name), "Limbo");
  (void)db->Close();
}

}  // namespace
}  // namespace brisvane::fault
