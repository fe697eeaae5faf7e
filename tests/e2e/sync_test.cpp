// The sync commands through the built binary: a real Firebird database, the fake backend on
// loopback, a temporary home folder and working directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/json.hpp"
#include "fake_backend.hpp"
#include "firebird/connection.hpp"
#include "process.hpp"
#include "state/failed_inbound.hpp"
#include "support/erp_schema.hpp"
#include "support/fbtest.hpp"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testsupport::BaseEnv;
using testsupport::FakeBackend;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::RunProcess;
using testsupport::StripLogPrefix;

using Lines = std::vector<std::string>;

// The count line a cycle prints under its summary lines ("✓ Acme: ..." or "✗ Acme: ...").
std::string countLine(const std::vector<std::string>& summary) {
  std::vector<std::string> failed;
  for (const auto& line : summary) {
    if (line.starts_with("✗ ")) failed.push_back(line.substr(4, line.find(':') - 4));
  }
  if (failed.empty()) {
    return std::to_string(summary.size()) + " of " + std::to_string(summary.size()) +
           " companies synced";
  }
  std::string out = std::to_string(failed.size()) + " of " + std::to_string(summary.size()) +
                    " companies failed: ";
  for (size_t i = 0; i < failed.size(); ++i) out += (i > 0 ? ", " : "") + failed[i];
  return out;
}

// A cycle's standard output: its opening, the summary lines, the count, its closing.
std::string cycleOut(std::initializer_list<std::string> summary) {
  std::string out = "Initializing sync environment...\nSummary:\n";
  for (const auto& line : summary) out += "  " + line + "\n";
  return out + countLine(summary) + "\nAll companies processed.\n";
}

const char* const kStopNotice =
    "Stop requested: finishing the current cycle (press Ctrl+C again to stop now)\n";

const std::string kAcmeAllWell =
    "✓ Acme: inbound ✓ 1 of 1 tables, 2 rows pushed, 0 rejected and kept; outbound ✓ 0 applied, "
    "0 to retry; heartbeat ✓";

// The backend maps clients only; the outbound side uses the example mapping files.
const char* const kClientsConfig = R"([{"postgres_table":"clients","firebird_table":"Y0001",
  "fields":[{"postgres_field":"firebird_id","firebird_field":"CODIGO","is_primary_key":true},
            {"postgres_field":"name","firebird_field":"NOMBRE","is_primary_key":false}]}])";

// A new order line: no firebird_id, so it is inserted with a generated key.
const char* const kOrderLineItem = R"({"id":"q1","table_name":"order_lines","record_id":"r1",
  "action":"upsert","attempts":0,"payload":{"work_order_firebird_id":"1001",
  "chapter_firebird_id":"7","article_firebird_id":"ANODO","warehouse":"01","quantity":2,
  "unit_price":10,"description":"Ánodo de zinc"}})";

const Lines kOutboundMappingLines = {
    "Loaded outbound mapping: order_lines -> Y000Y (upsert)",
    "Loaded outbound mapping: time_entries -> ENXPARTE (upsert)",
    "Loaded outbound mapping: time_entry_photos -> ENXPRFOTO (upsert)",
};

struct Company {
  std::string name, tenant, database;
};

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string text(const Row& r, std::string_view key) {
  auto it = r.find(key);
  return it == r.end() ? "<absent>" : ToText(it->second);
}

Lines concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Reply answer(int status, std::string body) {
  Reply r;
  r.status = status;
  r.Body = std::move(body);
  return r;
}

bool hasLine(const Lines& lines, std::string_view want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

// The summary lines of a cycle's standard output, without their indent; the output must be
// shaped as a cycle's.
Lines summaryOf(const std::string& out) {
  const std::string head = "Initializing sync environment...\nSummary:\n";
  const std::string tail = "All companies processed.\n";
  EXPECT_TRUE(out.starts_with(head) && out.ends_with(tail)) << out;
  if (!out.starts_with(head) || !out.ends_with(tail)) return {};
  Lines lines;
  std::istringstream in(out.substr(head.size(), out.size() - head.size() - tail.size()));
  std::string count;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("  ")) {
      EXPECT_TRUE(count.empty()) << "a second line without indent: " << line;
      count = line;
      continue;
    }
    EXPECT_TRUE(count.empty()) << "a summary line after the count: " << line;
    lines.push_back(line.substr(2));
  }
  EXPECT_EQ(count, countLine(lines)) << out;
  return lines;
}

// A table's export time varies from run to run.
Lines withoutTimes(Lines lines) {
  static const std::regex took(R"( in [0-9.hms]+: )");
  for (auto& l : lines) l = std::regex_replace(l, took, " in <t>: ");
  return lines;
}

class SyncE2E : public testsupport::FirebirdTest {
 protected:
  void SetUp() override {
    FirebirdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto conn = testsupport::OpenErpDatabase(dsn(), database().path(), true);
    ASSERT_TRUE(conn) << conn.error().message();
    fb_ = std::move(*conn);

    root_ = fs::path(::testing::TempDir()) /
            ("sync-e2e-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(home());
    fs::create_directories(work() / "mappings");
    fs::copy(BRISVANE_EXAMPLE_MAPPINGS, work() / "mappings" / "outbound",
             fs::copy_options::recursive);

    seed();
    fake_.SetSyncConfig(kClientsConfig);
  }

  void TearDown() override {
    if (fb_) (void)fb_->Close();
    fs::remove_all(root_);
  }

  // Two clients (one name in Windows-1252 bytes), and what an order line looks up: the
  // article with its VAT code, the rate, the work order and its client.
  void seed() {
    exec("INSERT INTO Y0001 (CODIGO, NOMBRE, SINIVA) VALUES (?, ?, 'N')",
         {Value("C0001"), Value(std::string("N\xe1utica Pe\xf1"
                                            "a"))});
    exec("INSERT INTO Y0001 (CODIGO, NOMBRE, SINIVA) VALUES ('C0002', 'Marina Sur', 'N')");
    exec(
        "INSERT INTO Y0003 (CODIGO, ALMACEN, DESCRIPCION, PROVEEDOR, PULTCOMPRA, PRECIOVENTA, "
        "IVA, RAEE, SIGAUS) VALUES ('ANODO', '01', 'Anodo', 'P1', 4, 10, 1, 'N', 'N')");
    exec(
        "INSERT INTO Y00IV (CODIGO, DESCRIPCION, PORIVA, IVACOMUNITARIO) "
        "VALUES (1, 'General', 21, 'F')");
    exec(
        "INSERT INTO Y000O (AUTOI, CLIENTE, DESCRIPCION, ESTADO) "
        "VALUES (1001, 'C0001', 'Revision', 'ABIERTA')");
  }

  void exec(std::string_view sql, std::vector<Value> args = {}) {
    auto st = fb_->Exec(sql, args);
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }

  fs::path home() const { return root_ / "home"; }
  fs::path work() const { return root_ / "work"; }
  fs::path stateDir() const { return home() / ".brisvane"; }

  Company acme() const { return {"Acme", "acme-01", database().path()}; }

  void configure(const std::vector<Company>& companies, int interval = 300, std::string url = "") {
    std::ofstream f(home() / ".brisvane.yaml");
    f << "api_url: " << (url.empty() ? fake_.Url() : url) << "\ninterval: " << interval
      << "\nfirebird:\n"
      << "  firebird_host: " << server().Host << "\n  firebird_port: " << server().Port
      << "\n  firebird_user: " << server().User << "\ncompanies:\n";
    for (const auto& c : companies) {
      f << "  - name: \"" << c.name << "\"\n    tenant_id: \"" << c.tenant << "\"\n    database: \""
        << c.database << "\"\n";
    }
  }

  // A token file as login leaves it, for a token the fake accepts.
  // `url` is where the file says the token came from; std::nullopt leaves the key out, as
  // files of older versions may.
  std::string storeToken(const std::string& company,
                         std::optional<std::string> url = std::string("<fake>"),
                         int64_t validFor = 3000) {
    auto t = fake_.IssueTokens(company);
    fs::create_directories(stateDir() / "tokens");
    std::ofstream f(stateDir() / "tokens" / (company + ".json"));
    f << "{\n  \"access_token\": \"" << t.access_token << "\",\n  \"refresh_token\": \""
      << t.refresh_token << "\",\n  \"expires_at\": " << (::time(nullptr) + validFor) << ",\n";
    if (url) f << "  \"api_url\": \"" << (*url == "<fake>" ? fake_.Url() : *url) << "\",\n";
    f << "  \"tenant_name\": \"" << company << "\"\n}";
    return t.access_token;
  }

  ProcessResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                    std::function<void(ProcessOptions&)> tweak = {}) {
    ProcessOptions o;
    o.Args = std::move(args);
    o.Env = BaseEnv(home().string());
    o.Env["FB_PASSWORD"] = server().Password;
    // The Firebird client's own leaks are suppressed; keep the report of that off stderr.
    o.Env["LSAN_OPTIONS"] = "print_suppressions=0";
    for (auto& [k, v] : env) o.Env[k] = v;
    o.Cwd = work().string();
    o.Timeout = std::chrono::seconds(60);
    if (tweak) tweak(o);
    return RunProcess(BRISVANE_CLI, o);
  }

  std::vector<Row> syncLog() const {
    std::vector<Row> out;
    std::istringstream in(readFile(stateDir() / "sync.log"));
    for (std::string line; std::getline(in, line);) {
      auto v = json::Decode(line);
      EXPECT_TRUE(v && v->kind() == Value::Kind::row) << line;
      if (v && v->kind() == Value::Kind::row) out.push_back(v->AsRow());
    }
    return out;
  }

  // The Acme lines of a cycle whose inbound side pushes the two clients.
  static Lines acmeLines(Lines outbound, std::string pushed =
                                             "Pushed 2 rows to clients in <t>: 2 upserted, 0 "
                                             "rejected") {
    return concat({{"=== Syncing company: Acme ===", "Database: " + database().path(),
                    "Starting sync routine...", "Loaded 1 mapping configurations",
                    "Allowed task statuses for sync: 0", "Allowed technicians for sync: 0",
                    "Syncing Y0001 -> clients", "Pushing 2 rows to clients...", pushed,
                    "Sync routine finished successfully"},
                   std::move(outbound),
                   {"=== Finished Acme ==="}});
  }

  std::unique_ptr<firebird::Connection> fb_;
  fs::path root_;
  FakeBackend fake_;
};

TEST_F(SyncE2E, UnreachableCompanyIsSkippedAndTheNextOneSyncsFully) {
  const std::string ghostDb = server().Datadir + "/no-such-company.fdb";
  configure({{"Ghost", "ghost-01", ghostDb}, acme()});
  const std::string ghostToken = storeToken("Ghost");
  const std::string token = storeToken("Acme");
  fake_.AddQueueItem(kOrderLineItem);
  fake_.SetPushRule([](std::string_view, const Row& row, size_t) -> std::optional<std::string> {
    if (text(row, "firebird_id") == "C0002") return "rejected for the test";
    return std::nullopt;
  });

  auto r = run({"--sync-once"});
  EXPECT_EQ(r.ExitCode, 2) << r.err;
  Lines lines = withoutTimes(StripLogPrefix(r.err));
  ASSERT_GE(lines.size(), 3u) << r.err;
  const std::string failPrefix =
      "✗ Firebird connection failed for Ghost: failed to ping Firebird: ";
  EXPECT_TRUE(lines[2].starts_with(failPrefix)) << lines[2];
  EXPECT_NE(lines[2].find("no-such-company.fdb"), std::string::npos) << lines[2];
  const std::string fbError = lines[2].substr(lines[2].find("failed to ping"));
  lines[2] = "<connection failure>";
  EXPECT_EQ(
      lines,
      concat({{"=== Syncing company: Ghost ===", "Database: " + ghostDb, "<connection failure>"},
              acmeLines(concat({kOutboundMappingLines,
                                {"Fetched 1 outbound sync item(s)",
                                 "Outbound sync acked: 1 done, 0 retry, 1 resolved"}}),
                        "Pushed 2 rows to clients in <t>: 1 upserted, 1 rejected")}))
      << r.err;
  Lines summary = summaryOf(r.Out);
  ASSERT_EQ(summary.size(), 2u) << r.Out;
  EXPECT_TRUE(
      summary[0].starts_with("✗ Ghost: inbound ✗ 0 of 0 tables, 0 rows pushed, 0 "
                             "rejected and kept: firebird connection failed: "))
      << summary[0];
  EXPECT_TRUE(
      summary[0].ends_with("; outbound ✗ 0 applied, 0 to retry: not run: no database "
                           "connection; heartbeat ✓"))
      << summary[0];
  EXPECT_EQ(summary[1],
            "✓ Acme: inbound ✓ 1 of 1 tables, 2 rows pushed, 1 rejected and kept; outbound ✓ 1 "
            "applied, 0 to retry; heartbeat ✓");

  // The sync log: the skipped company's record, then Acme's table.
  auto log = syncLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(text(log[0], "tenant_id"), "ghost-01");
  EXPECT_EQ(text(log[0], "company"), "Ghost");
  EXPECT_EQ(text(log[0], "direction"), "inbound");
  EXPECT_EQ(text(log[0], "table"), "");
  EXPECT_EQ(text(log[0], "status"), "failed");
  EXPECT_EQ(text(log[0], "errors"), "[firebird connection failed: " + fbError + "]");
  EXPECT_EQ(text(log[1], "tenant_id"), "acme-01");
  EXPECT_EQ(text(log[1], "table"), "clients");
  EXPECT_EQ(text(log[1], "status"), "partial");

  // Ghost's heartbeat, with Ghost's token, says it runs and fails; everything else came from
  // Acme, with Acme's token.
  auto sent = fake_.Requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].target, "/api/v1/sync/heartbeat");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer " + ghostToken);
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].Header("Authorization"), "Bearer " + token) << sent[i].target;
  }
  auto hb = fake_.Heartbeats();
  ASSERT_EQ(hb.size(), 2u);
  EXPECT_EQ(json::Encode(Value(hb[0])).value(),
            R"({"cli_version":"0.1.0","company_name":"Ghost","last_inbound_status":"failed",)"
            R"("last_outbound_status":"failed"})");
  EXPECT_EQ(json::Encode(Value(hb[1])).value(),
            R"({"cli_version":"0.1.0","company_name":"Acme","last_inbound_status":"success",)"
            R"("last_outbound_status":"success"})");
  auto clients = fake_.PushedRows("clients");
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(text(clients[0], "name"), "Náutica Peña");

  auto acks = fake_.Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].Body,
            R"({"done":["q1"],"retry":null,"resolved":[{"queue_id":"q1","table":"order_lines",)"
            R"("record_id":"r1","firebird_id":"1"}]})");
  EXPECT_TRUE(fake_.PendingQueueIds().empty());

  // The order line as written: key 1, first in its chapter, VAT from the article, text in
  // Windows-1252.
  std::string articulo, descripcion, cliente;
  double ordena = 0, tipoiva = 0, ivaporcien = 0, importe = 0, conIva = 0;
  auto st = fb_->QueryRow(
                   "SELECT ARTICULO, DESCRIPCION, CLIENTE, ORDENA, TIPOIVA, IVAPORCIEN, "
                   "IMPORTE, IMPORTECONIVA FROM Y000Y WHERE AUTOI = 1 AND MIDAUTOI = 7")
                .Scan(articulo, descripcion, cliente, ordena, tipoiva, ivaporcien, importe, conIva);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(articulo, "ANODO");
  EXPECT_EQ(descripcion, "\xc1nodo de zinc");
  EXPECT_EQ(cliente, "C0001");
  EXPECT_EQ(ordena, 1);
  EXPECT_EQ(tipoiva, 1);
  EXPECT_EQ(ivaporcien, 21);
  EXPECT_EQ(importe, 20);
  EXPECT_DOUBLE_EQ(conIva, 24.2);

  // With several companies each keeps its rejected rows in a file of its own.
  EXPECT_TRUE(fs::exists(stateDir() / "failed_inbound_acme-01.json"));
  EXPECT_FALSE(fs::exists(stateDir() / "failed_inbound.json"));
  EXPECT_FALSE(fs::exists(stateDir() / "failed_inbound_ghost-01.json"));
}

// Each side's failure is reported on its own line and in the heartbeat; the other side and
// the rest of the company run go on.
TEST_F(SyncE2E, FailuresOfOneSideShowInTheHeartbeat) {
  struct Case {
    const char* name;
    std::function<void()> Arrange;
    std::string Inbound, outbound;
    std::string Line;        // the failure line
    bool QueueFetched;       // GET /api/v1/sync/outbound happened
    bool HeartbeatReceived;  // the backend recorded a heartbeat
    std::string Summary;     // the company's summary line
  };
  const std::string tablesOk = "inbound ✓ 1 of 1 tables, 2 rows pushed, 0 rejected and kept";
  const std::string outboundOk = "outbound ✓ 0 applied, 0 to retry";
  const std::vector<Case> cases = {
      {"config fetch fails",
       [this] { fake_.On("GET", "/api/v1/sync/config", answer(500, "boom")); }, "failed", "success",
       "✗ Sync failed for Acme: failed to fetch sync config: backend returned status 500: boom",
       true, true,
       "✗ Acme: inbound ✗ 0 of 0 tables, 0 rows pushed, 0 rejected and kept: failed to fetch sync "
       "config: backend returned status 500: boom; " +
           outboundOk + "; heartbeat ✓"},
      {"mapping folder missing", [this] { fs::remove_all(work() / "mappings"); }, "success",
       "failed",
       "✗ Failed to load outbound mappings for Acme: outbound mappings directory not found: "
       "mappings/outbound",
       false, true,
       "✗ Acme: " + tablesOk +
           "; outbound ✗ 0 applied, 0 to retry: outbound mappings directory not found: "
           "mappings/outbound; heartbeat ✓"},
      {"queue fetch fails",
       [this] { fake_.On("GET", "/api/v1/sync/outbound", answer(503, "busy")); }, "success",
       "failed", "✗ Outbound sync failed for Acme: backend returned status 503: busy", true, true,
       "✗ Acme: " + tablesOk +
           "; outbound ✗ 0 applied, 0 to retry: backend returned status 503: busy; heartbeat ✓"},
      {"heartbeat refused",
       [this] { fake_.On("POST", "/api/v1/sync/heartbeat", answer(500, "down")); }, "success",
       "success", "✗ Failed to send heartbeat for Acme: backend returned status 500: down", true,
       false,
       "✗ Acme: " + tablesOk + "; " + outboundOk +
           "; heartbeat ✗: backend returned status 500: down"},
      // A column the agent cannot convert fails its table by name; the other table syncs.
      {"array column",
       [this] {
         ASSERT_TRUE(fb_->Exec("CREATE TABLE ARR (ID INTEGER, QTY INTEGER[4])"));
         ASSERT_TRUE(fb_->Exec("INSERT INTO ARR (ID) VALUES (1)"));
         std::string config = kClientsConfig;
         config.pop_back();
         fake_.SetSyncConfig(config + R"(,{"postgres_table":"arr","firebird_table":"ARR",
           "fields":[{"postgres_field":"id","firebird_field":"ID"},
                     {"postgres_field":"qty","firebird_field":"QTY"}]}])");
       },
       "success", "success",
       "Error syncing table arr: column QTY of ARR is an array, which cannot be sent; leave it "
       "out of the mapping",
       true, true,
       "✗ Acme: inbound ✗ 1 of 2 tables, 2 rows pushed, 0 rejected and kept: column QTY of ARR "
       "is an array, which cannot be sent; leave it out of the mapping; " +
           outboundOk + "; heartbeat ✓"},
  };
  configure({acme()});
  storeToken("Acme");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearRequests();
    fake_.ClearScript("GET", "/api/v1/sync/config");
    fake_.ClearScript("GET", "/api/v1/sync/outbound");
    fake_.ClearScript("POST", "/api/v1/sync/heartbeat");
    fs::remove_all(work() / "mappings");
    fs::create_directories(work() / "mappings");
    fs::copy(BRISVANE_EXAMPLE_MAPPINGS, work() / "mappings" / "outbound",
             fs::copy_options::recursive);
    const size_t heartbeatsBefore = fake_.Heartbeats().size();
    c.Arrange();

    auto r = run({"--sync-once"});
    EXPECT_EQ(r.ExitCode, 2) << r.err;
    EXPECT_EQ(r.Out, cycleOut({c.Summary}));
    Lines lines = StripLogPrefix(r.err);
    EXPECT_TRUE(hasLine(lines, c.Line)) << r.err;
    EXPECT_EQ(lines.back(), "=== Finished Acme ===");
    EXPECT_EQ(fake_.count("GET", "/api/v1/sync/outbound") > 0, c.QueueFetched);
    EXPECT_EQ(fake_.count("POST", "/api/v1/sync/heartbeat"), 1u);
    auto hb = fake_.Heartbeats();
    ASSERT_EQ(hb.size(), heartbeatsBefore + (c.HeartbeatReceived ? 1 : 0));
    if (c.HeartbeatReceived) {
      EXPECT_EQ(text(hb.back(), "last_inbound_status"), c.Inbound);
      EXPECT_EQ(text(hb.back(), "last_outbound_status"), c.outbound);
    } else {
      auto sent = fake_.Requests("POST", "/api/v1/sync/heartbeat");
      EXPECT_EQ(sent[0].Body,
                R"({"company_name":"Acme","cli_version":"0.1.0","last_inbound_status":")" +
                    c.Inbound + R"(","last_outbound_status":")" + c.outbound + R"("})");
    }
  }
}

// Ctrl+C in the pause ends the loop at once; Ctrl+C in a cycle lets the cycle finish and ends
// the loop without announcing another one.
TEST_F(SyncE2E, LoopStopsOnInterruptInThePauseOrAfterTheCycle) {
  configure({acme()}, 1);
  storeToken("Acme");
  const std::string start = "Starting sync loop (interval: 1s). Press Ctrl+C to stop.\n";
  const std::string stop = "\nSync loop stopped.\n";
  auto interrupt = [](const std::string& when) {
    return [when](ProcessOptions& o) {
      o.HookWhenStdoutHas = when;
      o.Hook = [](int pid) { ::kill(pid, SIGINT); };
    };
  };

  {
    SCOPED_TRACE("in the pause");
    auto r = run({"--sync"}, {}, interrupt("Next sync in 1s...\n"));
    EXPECT_EQ(r.ExitCode, 0) << r.err;
    EXPECT_EQ(r.Signal, 0);
    EXPECT_EQ(r.Out, start + cycleOut({kAcmeAllWell}) + "Next sync in 1s...\n" + stop);
    EXPECT_EQ(fake_.Heartbeats().size(), 1u);
  }
  {
    SCOPED_TRACE("in a cycle");
    fake_.SetDelay("GET", "/api/v1/sync/config", std::chrono::milliseconds(1500));
    auto r = run({"--sync"}, {}, interrupt("Initializing sync environment...\n"));
    EXPECT_EQ(r.ExitCode, 0) << r.err;
    EXPECT_EQ(r.Signal, 0);
    const std::string cycle = cycleOut({kAcmeAllWell});
    EXPECT_EQ(r.Out, start + "Initializing sync environment...\n" + kStopNotice +
                         cycle.substr(cycle.find('\n') + 1) + stop);
    // The cycle went all the way: tables pushed, heartbeat sent.
    EXPECT_EQ(fake_.Heartbeats().size(), 2u);
    EXPECT_EQ(StripLogPrefix(r.err).back(), "=== Finished Acme ===") << r.err;
  }
  {
    SCOPED_TRACE("twice in a cycle");
    fake_.SetDelay("GET", "/api/v1/sync/config", std::chrono::milliseconds(5000));
    std::chrono::steady_clock::time_point second;
    auto r = run({"--sync"}, {}, [&](ProcessOptions& o) {
      o.HookWhenStdoutHas = "Initializing sync environment...\n";
      o.Hook = [&](int pid) {
        ::kill(pid, SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        second = std::chrono::steady_clock::now();
        ::kill(pid, SIGINT);
      };
    });
    EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::seconds(1));
    EXPECT_EQ(r.ExitCode, 130) << r.err;
    EXPECT_EQ(r.Out, start + "Initializing sync environment...\n" + kStopNotice);
    EXPECT_EQ(fake_.Heartbeats().size(), 2u);  // none from the cut cycle
  }
}

// A backend that refuses a push for now and says when to come back gets the next cycle then,
// not after the whole interval; without that answer the interval stands.
TEST_F(SyncE2E, ARetryAfterShorterThanTheIntervalBringsTheNextCycleForward) {
  configure({acme()}, 300);
  storeToken("Acme");
  std::atomic<int> refused{0};
  fake_.On("POST", "/api/v1/sync/push", [&](const RecordedRequest&) -> std::optional<Reply> {
    if (refused.fetch_add(1) > 0) return std::nullopt;
    Reply busy;
    busy.status = 503;
    busy.Body = "busy";
    busy.Headers = {{"Retry-After", "1"}};
    return busy;
  });
  const std::string soon = "Next sync in 1s (the backend asked to retry then)...\n";
  const auto began = std::chrono::steady_clock::now();
  auto r = run({"--sync"}, {}, [&](ProcessOptions& o) {
    o.HookWhenStdoutHas = "Next sync in 5m0s...\n";
    o.Hook = [](int pid) { ::kill(pid, SIGINT); };
  });
  EXPECT_EQ(r.ExitCode, 0) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  ASSERT_NE(r.Out.find(soon), std::string::npos) << r.Out;
  // The second cycle pushed what the first could not, and then waited the interval again.
  EXPECT_GT(r.Out.find("Next sync in 5m0s...\n"), r.Out.find(soon)) << r.Out;
  EXPECT_EQ(fake_.Pushes().size(), 1u);
  EXPECT_EQ(fake_.Heartbeats().size(), 2u);
}

// --sync-once, login and logout end at once on an interrupt or terminate, while waiting on
// the backend or while the database client reads a large table, and leave every state file
// whole.
TEST_F(SyncE2E, OneShotCommandsEndAtOnceOnAStopSignal) {
  configure({acme()});
  storeToken("Acme");
  // Enough rows that reading and pushing them take a while.
  exec(
      "EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < 200000) DO BEGIN "
      "INSERT INTO Y0001 (CODIGO, NOMBRE, SINIVA) VALUES ('B' || :i, 'Bulk client ' || :i, 'N'); "
      "i = i + 1; END END");
  struct Case {
    const char* name;
    std::vector<std::string> Args;
    int Sig;
    std::function<void()> Arrange;
    std::string When;  // standard-error text after which the signal is sent
  };
  const std::string slow = "Syncing Y0001 -> clients";
  const Case cases[] = {
      {"interrupt, waiting on the backend",
       {"--sync-once"},
       SIGINT,
       [this] { fake_.SetDelay("GET", "/api/v1/sync/config", std::chrono::seconds(20)); },
       "Starting sync routine..."},
      {"terminate, waiting on the backend",
       {"--sync-once"},
       SIGTERM,
       [this] { fake_.SetDelay("GET", "/api/v1/sync/config", std::chrono::seconds(20)); },
       "Starting sync routine..."},
      {"interrupt, reading a large table", {"--sync-once"}, SIGINT, [] {}, slow},
      {"terminate, reading a large table", {"--sync-once"}, SIGTERM, [] {}, slow},
      {"interrupt, login waiting on the backend",
       {"login"},
       SIGINT,
       [this] { fake_.SetDelay("POST", "/api/v1/auth/login", std::chrono::seconds(20)); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetDelay("GET", "/api/v1/sync/config", std::chrono::milliseconds(0));
    fake_.SetDelay("POST", "/api/v1/auth/login", std::chrono::milliseconds(0));
    c.Arrange();
    std::chrono::steady_clock::time_point sent;
    auto r = run(c.Args, {{"VESKAR_API_KEY", "k"}}, [&](ProcessOptions& o) {
      if (c.When.empty()) {
        o.HookWhenStdoutHas = "Authenticating with backend...";
      } else {
        o.HookWhenStderrHas = c.When;
      }
      o.Hook = [&](int pid) {
        // Into the wait or the read, not just before it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sent = std::chrono::steady_clock::now();
        ::kill(pid, c.Sig);
      };
      o.Timeout = std::chrono::seconds(40);
    });
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
    EXPECT_EQ(r.ExitCode, 128 + c.Sig) << r.err;
    EXPECT_EQ(r.Signal, 0);
    EXPECT_EQ(r.Out.find("All companies processed."), std::string::npos) << r.Out;
    EXPECT_EQ(fake_.Heartbeats().size(), 0u);
    // Every state file that exists is whole.
    for (const auto& entry : fs::recursive_directory_iterator(stateDir())) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
      if (name.ends_with(".json")) {
        EXPECT_TRUE(json::Decode(readFile(entry.path()))) << name;
      }
    }
  }
  fake_.SetDelay("GET", "/api/v1/sync/config", std::chrono::milliseconds(0));
  fake_.SetDelay("POST", "/api/v1/auth/login", std::chrono::milliseconds(0));
}

TEST_F(SyncE2E, RejectedRowIsKeptUntilARetryIsAccepted) {
  configure({acme()});
  storeToken("Acme");
  bool reject = true;
  std::mutex mu;
  fake_.SetPushRule([&](std::string_view, const Row& row, size_t) -> std::optional<std::string> {
    std::lock_guard lock(mu);
    if (reject && text(row, "name") == "Marina Sur") return "name not allowed";
    return std::nullopt;
  });
  const fs::path file = stateDir() / "failed_inbound.json";
  // The row exactly as pushed, with the backend's text and the cycles that rejected it.
  auto expectKept = [&](int64_t cycles) {
    auto c = state::DecodeFailedCollection(readFile(file));
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_EQ(c->size(), 1u) << readFile(file);
    const state::TableFailed& tf = c->at("clients");
    EXPECT_EQ(tf.Rows, std::vector<std::string>{R"({"firebird_id":"C0002","name":"Marina Sur"})"});
    const state::RowRejection& x = tf.RejectionAt(0);
    EXPECT_EQ(x.Error, "name not allowed");
    EXPECT_EQ(x.Cycles, cycles);
    EXPECT_GT(x.First, 0);
    EXPECT_GE(x.Last, x.First);
  };

  // First run: the rejected row goes to the file, exactly as pushed.
  // Rejected rows are kept and retried: they do not make the cycle a failure.
  auto r1 = run({"--sync-once"});
  EXPECT_EQ(r1.ExitCode, 0) << r1.err;
  EXPECT_EQ(r1.Out, cycleOut({"✓ Acme: inbound ✓ 1 of 1 tables, 2 rows pushed, 1 rejected and "
                              "kept; outbound ✓ 0 applied, 0 to retry; heartbeat ✓"}));
  expectKept(1);
  EXPECT_FALSE(hasLine(StripLogPrefix(r1.err), "Retrying previously failed inbound rows..."));

  // Second run, still refused: the retry pushes it first, and it stays, once, counted once
  // although both the retry and the table's push were refused.
  auto r2 = run({"--sync-once"});
  EXPECT_TRUE(hasLine(StripLogPrefix(r2.err), "Retrying previously failed inbound rows..."))
      << r2.err;
  auto pushes = fake_.Pushes();
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(pushes[1].Body,
            R"({"table_name":"clients","data":[{"firebird_id":"C0002","name":"Marina Sur"}]})");
  expectKept(2);

  // Third run, accepted: the retry removes it.
  {
    std::lock_guard lock(mu);
    reject = false;
  }
  auto r3 = run({"--sync-once"});
  EXPECT_EQ(r3.ExitCode, 0) << r3.err;
  EXPECT_EQ(r3.Out, cycleOut({kAcmeAllWell}));
  ASSERT_EQ(fake_.Pushes().size(), 5u);
  EXPECT_EQ(fake_.Pushes()[3].Body, pushes[1].Body);
  EXPECT_EQ(readFile(file), "{}");

  auto log = syncLog();
  ASSERT_EQ(log.size(), 5u);  // clients; retry + clients; retry + clients
  for (size_t i : {1u, 3u}) {
    EXPECT_EQ(text(log[i], "message"), "retry failed inbound rows");
    EXPECT_EQ(text(log[i], "rows_total"), "1");
  }
  EXPECT_EQ(text(log[1], "status"), "partial");
  EXPECT_EQ(text(log[3], "status"), "success");
  EXPECT_EQ(text(log[4], "status"), "success");
}

// login stores the tokens that the next sync sends; a company without a key is skipped at
// login and then cannot reach the backend until a later login gives it a token.
TEST_F(SyncE2E, LoginThenSyncUsesTheStoredTokens) {
  configure({acme(), {"Beta", "beta-02", database().path()}});
  const std::string opening = "Authenticating with backend...\n";
  const std::string closing = "Done. Tokens stored in ~/.brisvane/tokens/\n";

  auto login = run({"login"}, {{"VESKAR_API_KEY_ACME_01", "k-acme"}});
  EXPECT_EQ(login.ExitCode, 2) << login.err;
  EXPECT_EQ(login.Out, opening + "Tokens stored for 1 of 2 companies.\n");
  EXPECT_EQ(
      StripLogPrefix(login.err),
      (Lines{"✓ Logged in: Acme",
             "⚠ Skipping Beta: no API key in env (VESKAR_API_KEY_BETA_02 or VESKAR_API_KEY)"}));
  auto stored = json::Decode(readFile(stateDir() / "tokens" / "Acme.json"));
  ASSERT_TRUE(stored && stored->kind() == Value::Kind::row);
  const std::string token = text(stored->AsRow(), "access_token");

  fake_.ClearRequests();
  auto sync = run({"--sync-once"});
  EXPECT_EQ(sync.ExitCode, 2) << sync.err;
  const std::string noToken =
      "authentication required (set VESKAR_API_KEY_BETA_02 or VESKAR_API_KEY and run login): no "
      "stored token for tenant \"Beta\"";
  EXPECT_EQ(sync.Out,
            cycleOut({kAcmeAllWell,
                      "✗ Beta: inbound ✗ 0 of 0 tables, 0 rows pushed, 0 rejected and kept: "
                      "failed to fetch sync config: " +
                          noToken + "; outbound ✗ 0 applied, 0 to retry: " + noToken +
                          "; heartbeat ✗: " + noToken}));
  Lines lines = StripLogPrefix(sync.err);
  for (const std::string& want :
       {std::string("✗ Beta: no stored token for tenant \"Beta\"; set "
                    "VESKAR_API_KEY_BETA_02 or VESKAR_API_KEY and run login"),
        "✗ Sync failed for Beta: failed to fetch sync config: " + noToken,
        "✗ Outbound sync failed for Beta: " + noToken,
        "✗ Failed to send heartbeat for Beta: " + noToken}) {
    EXPECT_TRUE(hasLine(lines, want)) << want << "\n" << sync.err;
  }
  auto requests = fake_.Requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& req : requests) {
    EXPECT_EQ(req.Header("Authorization"), "Bearer " + token) << req.target;
  }
  ASSERT_EQ(fake_.Heartbeats().size(), 1u);
  EXPECT_EQ(text(fake_.Heartbeats()[0], "company_name"), "Acme");

  // Acme's own variable is empty, so both fall back to the shared key.
  auto again = run({"login"}, {{"VESKAR_API_KEY_ACME_01", ""}, {"VESKAR_API_KEY", "shared"}});
  EXPECT_EQ(again.Out, opening + closing);
  EXPECT_EQ(StripLogPrefix(again.err), (Lines{"✓ Logged in: Acme", "✓ Logged in: Beta"}));
  auto logins = fake_.Requests("POST", "/api/v1/auth/login");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0].Body, R"({"api_key":"shared","name":"Acme"})");
  EXPECT_EQ(logins[1].Body, R"({"api_key":"shared","name":"Beta"})");

  auto both = run({"--sync-once"});
  EXPECT_EQ(both.ExitCode, 0) << both.err;
  auto hb = fake_.Heartbeats();
  ASSERT_EQ(hb.size(), 3u);
  EXPECT_EQ(text(hb[1], "company_name"), "Acme");
  EXPECT_EQ(text(hb[2], "company_name"), "Beta");
  EXPECT_EQ(text(hb[2], "last_inbound_status"), "success");
}

// Failures the heartbeat table above does not reach: each makes the cycle's status 2 and
// shows in the company's summary line.
TEST_F(SyncE2E, OtherFailureKindsEndWithStatusTwo) {
  struct Case {
    const char* name;
    std::function<void()> Arrange;
    std::map<std::string, std::string> Env;
    std::string SummaryStart;
  };
  const std::string head = "✗ Acme: inbound ✗ 0 of 0 tables, 0 rows pushed, 0 rejected and kept: ";
  const Case cases[] = {
      {"wrong Firebird password",
       [] {},
       {{"FB_PASSWORD", "not-the-password"}},
       head + "firebird connection failed: "},
      {"backend down",
       [this] {
         auto gone = std::make_unique<FakeBackend>();
         const std::string url = gone->Url();
         gone.reset();
         configure({acme()}, 300, url);
         storeToken("Acme", url);
       },
       {},
       head + "failed to fetch sync config: network error fetching config: "},
      {"outbound acknowledgement fails",
       [this] {
         fake_.AddQueueItem(kOrderLineItem);
         fake_.once("POST", "/api/v1/sync/outbound/ack", answer(502, "ack lost"));
       },
       {},
       "✗ Acme: inbound ✓ 1 of 1 tables, 2 rows pushed, 0 rejected and kept; outbound ✗ 1 applied, "
       "0 to retry: backend returned status 502: ack lost; heartbeat ✓"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure({acme()});
    storeToken("Acme");
    c.Arrange();
    auto r = run({"--sync-once"}, c.Env);
    EXPECT_EQ(r.ExitCode, 2) << r.err;
    Lines summary = summaryOf(r.Out);
    ASSERT_EQ(summary.size(), 1u) << r.Out;
    EXPECT_TRUE(summary[0].starts_with(c.SummaryStart)) << summary[0];
  }
}

// An unattended agent whose token cannot be used logs in again with the API key from its
// environment, once per company and cycle, and never shows a token to a backend that did not
// issue it.
TEST_F(SyncE2E, LoginsHealFromTheEnvironmentKey) {
  configure({acme()});
  const std::string relogged = "Logged in again for Acme with the API key from the environment";
  const std::map<std::string, std::string> key = {{"VESKAR_API_KEY_ACME_01", "k-acme"}};

  {
    SCOPED_TRACE("expired token, refresh refused, key set");
    storeToken("Acme", std::string("<fake>"), -10);
    fake_.RevokeRefreshTokens();
    auto r = run({"--sync-once"}, key);
    EXPECT_EQ(r.ExitCode, 0) << r.err;
    EXPECT_EQ(r.Out, cycleOut({kAcmeAllWell}));
    EXPECT_TRUE(hasLine(StripLogPrefix(r.err), relogged)) << r.err;
    EXPECT_EQ(fake_.count("POST", "/api/v1/auth/refresh"), 1u);
    EXPECT_EQ(fake_.count("POST", "/api/v1/auth/login"), 1u);
  }
  {
    SCOPED_TRACE("expired token, refresh refused, no key");
    fake_.ClearRequests();
    storeToken("Acme", std::string("<fake>"), -10);
    fake_.RevokeRefreshTokens();
    auto r = run({"--sync-once"});
    EXPECT_EQ(r.ExitCode, 2) << r.err;
    Lines lines = StripLogPrefix(r.err);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(
        lines[2].starts_with("✗ Acme: refresh failed for tenant \"Acme\", please login "
                             "again: refresh request failed: HTTP 401: "))
        << lines[2];
    EXPECT_TRUE(lines[2].ends_with("; set VESKAR_API_KEY_ACME_01 or VESKAR_API_KEY and run login"))
        << lines[2];
    EXPECT_EQ(fake_.count("POST", "/api/v1/auth/login"), 0u);
  }
  {
    SCOPED_TRACE("token file without its API URL, key set");
    fake_.ClearRequests();
    const std::string old = storeToken("Acme", std::nullopt);
    auto r = run({"--sync-once"}, key);
    EXPECT_EQ(r.ExitCode, 0) << r.err;
    EXPECT_TRUE(hasLine(StripLogPrefix(r.err), relogged)) << r.err;
    for (const auto& req : fake_.Requests()) {
      EXPECT_NE(req.Header("Authorization"), "Bearer " + old) << req.target;
    }
  }
  {
    SCOPED_TRACE("api_url changed");
    FakeBackend moved;
    moved.SetSyncConfig(kClientsConfig);
    const std::string old = storeToken("Acme");
    fake_.ClearRequests();
    configure({acme()}, 300, moved.Url());

    auto without = run({"--sync-once"});
    EXPECT_EQ(without.ExitCode, 2) << without.err;
    EXPECT_TRUE(hasLine(StripLogPrefix(without.err),
                        "✗ Acme: stored token for tenant \"Acme\" was issued by " + fake_.Url() +
                            ", not " + moved.Url() +
                            "; set VESKAR_API_KEY_ACME_01 or VESKAR_API_KEY and run login"))
        << without.err;

    auto with = run({"--sync-once"}, key);
    EXPECT_EQ(with.ExitCode, 0) << with.err;
    EXPECT_EQ(with.Out, cycleOut({kAcmeAllWell}));
    EXPECT_TRUE(hasLine(StripLogPrefix(with.err), relogged)) << with.err;
    EXPECT_EQ(moved.count("POST", "/api/v1/auth/login"), 1u);
    EXPECT_EQ(moved.Heartbeats().size(), 1u);
    for (const auto& req : moved.Requests()) {
      EXPECT_EQ(req.Body.find(old), std::string::npos) << req.target;
      for (const auto& [name, value] : req.Headers) {
        EXPECT_EQ(value.find(old), std::string::npos) << req.target << " " << name;
      }
    }
    EXPECT_TRUE(fake_.Requests().empty());  // the old backend is not asked either
    auto stored = json::Decode(readFile(stateDir() / "tokens" / "Acme.json"));
    ASSERT_TRUE(stored && stored->kind() == Value::Kind::row);
    EXPECT_EQ(text(stored->AsRow(), "api_url"), moved.Url());
  }
}

// The live line of the table being exported is drawn on a terminal and nowhere else.
TEST_F(SyncE2E, ProgressIsDrawnOnATerminalOnly) {
  configure({acme()});
  storeToken("Acme");
  const std::string draw = "\r\x1b[K";

  auto redirected = run({"--sync-once"});
  EXPECT_EQ(redirected.ExitCode, 0) << redirected.err;
  EXPECT_EQ(redirected.err.find('\r'), std::string::npos);
  EXPECT_EQ(redirected.err.find("\x1b"), std::string::npos);

  // Under a pseudo-terminal of a private tmux server; every byte it shows goes to a file.
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux missing";
  const std::string sock = "bv-progress-" + std::to_string(::getpid());
  const fs::path shown = root_ / "shown.bin", out = root_ / "out.txt";
  std::string cmd = "tmux wait-for go; cd " + work().string() + " && env -i";
  auto env = BaseEnv(home().string());
  env["FB_PASSWORD"] = server().Password;
  env["LSAN_OPTIONS"] = "print_suppressions=0";
  env["TERM"] = "xterm";
  for (const auto& [k, v] : env) cmd += " '" + k + "=" + v + "'";
  cmd += std::string(" ") + BRISVANE_CLI + " --sync-once > " + out.string() + "; echo \\$? >> " +
         out.string() + "; tmux wait-for -S done";
  const std::string tmux = "tmux -L " + sock + " -f /dev/null ";
  ASSERT_EQ(std::system((tmux + "new-session -d -x 200 -y 50 \"" + cmd + "\"").c_str()), 0);
  ASSERT_EQ(std::system((tmux + "pipe-pane -o 'cat >> " + shown.string() + "'").c_str()), 0);
  std::thread done([&] { (void)std::system((tmux + "wait-for done").c_str()); });
  (void)std::system((tmux + "wait-for -S go").c_str());
  done.join();
  (void)std::system((tmux + "kill-server 2>/dev/null").c_str());

  const std::string bytes = readFile(shown);
  EXPECT_NE(bytes.find(draw + "clients: 0 of 1 batches pushed, 0 B"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("Pushed 2 rows to clients in "), std::string::npos) << bytes;
  EXPECT_TRUE(readFile(out).ends_with("All companies processed.\n0\n")) << readFile(out);
}

// Every file under a folder by its path there, with its bytes. The sync lock is left out: a
// dry run takes it as a real cycle does, and it then names the process that held it.
std::map<std::string, std::string> filesUnder(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_regular_file() && rel != "sync.lock") out[rel] = readFile(e.path());
  }
  return out;
}

// The rows a query gives, as text. The database file's bytes may change on any connection
// (page writes of the server's own), its content must not.
std::string rowsOf(firebird::Connection& fb, std::string_view sql) {
  auto rows = fb.Query(sql);
  EXPECT_TRUE(rows) << sql << ": " << rows.error().message();
  if (!rows) return {};
  std::string out;
  std::vector<Value> values;
  while ((*rows)->Next()) {
    EXPECT_TRUE((*rows)->Scan(values));
    for (const Value& v : values) out += (v.IsNull() ? "<null>" : ToText(v)) + "|";
    out += "\n";
  }
  EXPECT_TRUE((*rows)->Err());
  (void)(*rows)->Close();
  return out;
}

// A dry run's file of a table's pushes as the bodies the backend received from `from` on
// would make it.
std::string pushFileOf(const std::vector<testsupport::PushedBatch>& pushes, size_t from,
                       std::string_view table) {
  std::string out;
  for (size_t i = from; i < pushes.size(); ++i) {
    if (pushes[i].table == table) out += (out.empty() ? "[\n" : ",\n") + pushes[i].Body;
  }
  return out + "\n]\n";
}

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The dry run touches nothing: the backend gets only GETs, the database and every state file
// stay as they were, the queued item is applied and rolled back and stays queued. What it
// writes under dry-run/ is exactly what the next real cycle sends, the kept rows' retry
// included, under names no backend table can turn into a path; its exit status is the real
// cycle's (a company without its database fails both).
TEST_F(SyncE2E, DryRunChangesNothingAndHoldsWhatTheNextCycleSends) {
  configure({{"Ghost", "ghost-01", server().Datadir + "/no-such-company.fdb"}, acme()});
  storeToken("Ghost");
  storeToken("Acme");
  std::string config = kClientsConfig;
  config.pop_back();
  fake_.SetSyncConfig(config + R"(,{"postgres_table":"../../Clients/x","firebird_table":"Y0001",
    "fields":[{"postgres_field":"firebird_id","firebird_field":"CODIGO","is_primary_key":true}]}])");
  fake_.SetPushRule([](std::string_view, const Row& row, size_t) -> std::optional<std::string> {
    if (text(row, "firebird_id") == "C0002") return "rejected for the test";
    return std::nullopt;
  });
  ASSERT_EQ(run({"--sync-once"}).ExitCode, 2);
  fake_.SetPushRule(nullptr);
  fake_.AddQueueItem(kOrderLineItem);
  exec("INSERT INTO Y0001 (CODIGO, NOMBRE, SINIVA) VALUES ('C0003', 'Varadero', 'N')");
  fs::create_directories(work() / "dry-run");
  std::ofstream(work() / "dry-run" / "push.Acme.gone.json") << "an earlier dry run's";
  std::ofstream(work() / "dry-run" / "notes.txt") << "the operator's";

  const auto stateBefore = filesUnder(stateDir());
  ASSERT_TRUE(stateBefore.contains("failed_inbound_acme-01.json"));
  ASSERT_TRUE(stateBefore.contains("status_acme-01.json"));
  const std::string clientsSql = "SELECT CODIGO, NOMBRE, SINIVA FROM Y0001 ORDER BY CODIGO";
  const std::string linesSql = "SELECT AUTOI, MIDAUTOI FROM Y000Y";
  const std::string clientsBefore = rowsOf(*fb_, clientsSql);
  ASSERT_EQ(rowsOf(*fb_, linesSql), "");
  fake_.ClearRequests();

  auto dry = run({"--sync-once", "--dry-run"});
  EXPECT_EQ(dry.ExitCode, 2) << dry.err;
  for (const RecordedRequest& req : fake_.Requests()) {
    EXPECT_EQ(req.Method, "GET") << req.target;
  }
  EXPECT_EQ(fake_.count("GET", "/api/v1/sync/outbound"), 1u);
  EXPECT_EQ(filesUnder(stateDir()), stateBefore);
  EXPECT_EQ(rowsOf(*fb_, clientsSql), clientsBefore);
  EXPECT_EQ(rowsOf(*fb_, linesSql), "");
  EXPECT_EQ(fake_.PendingQueueIds(), std::vector<std::string>{"q1"});
  EXPECT_TRUE(fake_.Acks().empty());

  const fs::path out = work() / "dry-run";
  EXPECT_EQ(namesIn(out),
            (std::set<std::string>{"push.Acme.clients.json", "push.Acme.______Clients_x.json",
                                   "ack.Acme.json", "heartbeat.Acme.json", "outbound.Acme.json",
                                   "heartbeat.Ghost.json", "notes.txt"}));
  EXPECT_EQ(namesIn(work()), (std::set<std::string>{"mappings", "dry-run"}));
  EXPECT_TRUE(
      dry.Out.starts_with("Dry run: nothing is sent to the backend, committed to a "
                          "database or stored; what would be sent goes to dry-run/\n"
                          "Initializing sync environment...\n"
                          "Dry run of Ghost, what it would send in dry-run/:\n"
                          "  push: no rows\n"
                          "  outbound: no items applied\n"
                          "  heartbeat: heartbeat.Ghost.json\n"
                          "Dry run of Acme, what it would send in dry-run/:\n"
                          "  push ../../Clients/x: 4 rows in 2 batches: "
                          "push.Acme.______Clients_x.json\n"
                          "  push clients: 4 rows in 2 batches: push.Acme.clients.json\n"
                          "  outbound: 1 applied and rolled back, 0 to retry; 1 "
                          "statement: outbound.Acme.json\n"
                          "  acknowledgement: ack.Acme.json\n"
                          "  heartbeat: heartbeat.Acme.json\n"
                          "Summary (dry run: nothing was sent, committed or stored):\n"))
      << dry.Out;

  // The statement the item ran, its text parameters as UTF-8 (the database got Windows-1252).
  auto statements = json::Decode(readFile(out / "outbound.Acme.json"));
  ASSERT_TRUE(statements && statements->kind() == Value::Kind::list)
      << readFile(out / "outbound.Acme.json");
  ASSERT_EQ(statements->AsList().size(), 1u);
  const Row& item = statements->AsList()[0].AsRow();
  EXPECT_EQ(text(item, "id"), "q1");
  EXPECT_EQ(text(item, "table"), "order_lines");
  const auto& ran = item.at("statements").AsList();
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_TRUE(text(ran[0].AsRow(), "sql").starts_with("INSERT INTO Y000Y (AUTOI, "))
      << text(ran[0].AsRow(), "sql");
  const std::string params = text(ran[0].AsRow(), "params");
  EXPECT_NE(params.find("Ánodo de zinc"), std::string::npos) << params;

  // The next real cycle sends exactly what the dry run wrote, and applies the item.
  fake_.ClearRequests();
  const size_t before = fake_.Pushes().size();
  auto real = run({"--sync-once"});
  EXPECT_EQ(real.ExitCode, 2) << real.err;
  const auto pushes = fake_.Pushes();
  ASSERT_EQ(pushes.size(), before + 4);
  const std::string clients = pushFileOf(pushes, before, "clients");
  EXPECT_TRUE(
      clients.starts_with("[\n{\"table_name\":\"clients\",\"data\":[{\"firebird_id\":"
                          "\"C0002\",\"name\":\"Marina Sur\"}]},\n"))
      << clients;
  EXPECT_EQ(readFile(out / "push.Acme.clients.json"), clients);
  EXPECT_EQ(readFile(out / "push.Acme.______Clients_x.json"),
            pushFileOf(pushes, before, "../../Clients/x"));
  ASSERT_EQ(fake_.Acks().size(), 1u);
  EXPECT_EQ(readFile(out / "ack.Acme.json"), fake_.Acks()[0].Body);
  auto beat = fake_.Requests("POST", "/api/v1/sync/heartbeat");
  ASSERT_EQ(beat.size(), 2u);
  EXPECT_EQ(readFile(out / "heartbeat.Ghost.json"), beat[0].Body);
  EXPECT_EQ(readFile(out / "heartbeat.Acme.json"), beat[1].Body);
  EXPECT_EQ(rowsOf(*fb_, linesSql), "1|7|\n");
}

// Changed-rows mode: the dry run reads from the watermark and leaves index and watermark
// where they were, so the next cycle reads and sends the same changed rows. An expired token
// is refreshed for the dry run in memory only.
TEST_F(SyncE2E, DryRunInChangedRowsModeAdvancesNothing) {
  configure({acme()});
  std::ofstream(home() / ".brisvane.yaml", std::ios::app)
      << "inbound:\n  changed_rows_only: true\n";
  storeToken("Acme");
  ASSERT_EQ(run({"--sync-once"}).ExitCode, 0);
  exec("INSERT INTO Y0001 (CODIGO, NOMBRE, SINIVA) VALUES ('C0003', 'Varadero', 'N')");
  exec("UPDATE Y0001 SET NOMBRE = 'Marina Norte' WHERE CODIGO = 'C0002'");
  storeToken("Acme", std::string("<fake>"), -60);
  const auto stateBefore = filesUnder(stateDir());
  ASSERT_TRUE(std::any_of(stateBefore.begin(), stateBefore.end(),
                          [](const auto& f) { return f.first.starts_with("pushed_rows"); }));
  fake_.ClearRequests();

  auto dry = run({"--sync-once", "--dry-run"});
  EXPECT_EQ(dry.ExitCode, 0) << dry.err;
  for (const RecordedRequest& req : fake_.Requests()) {
    if (req.Method == "POST") {
      EXPECT_EQ(req.target, "/api/v1/auth/refresh");
    } else {
      EXPECT_EQ(req.Method, "GET") << req.target;
    }
  }
  EXPECT_EQ(fake_.count("POST", "/api/v1/auth/refresh"), 1u);
  EXPECT_TRUE(hasLine(StripLogPrefix(dry.err),
                      "⚠ Acme: the token was refreshed in memory only and the backend gave a new "
                      "refresh token; should it no longer take the stored one, the next cycle "
                      "logs in again with the API key (or run login)"))
      << dry.err;
  EXPECT_EQ(filesUnder(stateDir()), stateBefore);
  const std::string written = readFile(work() / "dry-run" / "push.Acme.clients.json");
  EXPECT_NE(written.find(R"({"firebird_id":"C0002","name":"Marina Norte"})"), std::string::npos)
      << written;
  EXPECT_EQ(written.find("C0001"), std::string::npos) << written;

  // This fake takes each refresh token once: the real cycle logs in again with the key.
  const size_t before = fake_.Pushes().size();
  auto real = run({"--sync-once"}, {{"VESKAR_API_KEY", "k"}});
  EXPECT_EQ(real.ExitCode, 0) << real.err;
  EXPECT_EQ(written, pushFileOf(fake_.Pushes(), before, "clients"));
  EXPECT_NE(filesUnder(stateDir()), stateBefore);
}

}  // namespace
}  // namespace brisvane
