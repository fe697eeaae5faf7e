// The commands that answer "how is it going" without running a cycle: status (and --json)
// and failed (and failed drop), each after real cycles against a Firebird database and the
// fake backend on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "fake_backend.hpp"
#include "firebird/connection.hpp"
#include "platform/platform.hpp"
#include "process.hpp"
#include "state/company_status.hpp"
#include "state/failed_inbound.hpp"
#include "support/erp_schema.hpp"
#include "support/fbtest.hpp"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testsupport::ProcessResult;

// Maps CODIGO to the key firebird_id and NOMBRE to name. The key's name shows up again in the
// output of failed and in the log, as in "firebird_id=C0002".
const char* const kClientsConfig = R"([{"postgres_table":"clients","firebird_table":"Y0001",
  "fields":[{"postgres_field":"firebird_id","firebird_field":"CODIGO","is_primary_key":true},
            {"postgres_field":"name","firebird_field":"NOMBRE","is_primary_key":false}]}])";

// A file that can't be opened reads as an empty string. Binary mode keeps the bytes as they are,
// which the before and after comparisons of the kept-row store depend on.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A field's text form; JSON's null reads "null".
std::string text(const Row& r, std::string_view key) {
  auto it = r.find(key);
  // Kept apart from "null" so that a check for null fails when the key is missing altogether.
  if (it == r.end()) return "<absent>";
  return it->second.IsNull() ? "null" : ToText(it->second);
}

// On a missing key or another kind it records a failure and returns a static empty row, so nested
// calls such as obj(obj(...)) go on without a crash. Otherwise the reference points into the
// caller's row, which must outlive it.
const Row& obj(const Row& r, std::string_view key) {
  static const Row none;
  auto it = r.find(key);
  EXPECT_TRUE(it != r.end() && it->second.kind() == Value::Kind::row) << key;
  return it != r.end() && it->second.kind() == Value::Kind::row ? it->second.AsRow() : none;
}

// Works like obj(), but the fallback has no elements, so an ASSERT_EQ on size() before indexing
// keeps a mismatch from reading past the end.
const std::vector<Value>& list(const Row& r, std::string_view key) {
  static const std::vector<Value> none;
  auto it = r.find(key);
  EXPECT_TRUE(it != r.end() && it->second.kind() == Value::Kind::list) << key;
  return it != r.end() && it->second.kind() == Value::Kind::list ? it->second.AsList() : none;
}

// Gives each test a Firebird database with two clients, C0001 and C0002, a home for the program's
// config and state, and a work directory that is its current directory. A test calls configure()
// first, then run() or statusJSON(). Commands are separate processes, so state passes between them
// through the files in stateDir(), the database and the fake backend.
class Operate : public testsupport::FirebirdTest {
 protected:
  void SetUp() override {
    FirebirdTest::SetUp();
    // A skip or fatal failure in the base SetUp() returns from that function alone, so it has to
    // be checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto conn = testsupport::OpenErpDatabase(dsn(), database().path(), true);
    ASSERT_TRUE(conn) << conn.error().message();
    fb_ = std::move(*conn);
    root_ = fs::path(::testing::TempDir()) /
            ("operate-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    // The parent must exist first, because fs::copy creates the target directory but not the
    // directories above it.
    fs::create_directories(work() / "mappings");
    fs::copy(BRISVANE_EXAMPLE_MAPPINGS, work() / "mappings" / "outbound",
             fs::copy_options::recursive);
    for (const char* sql : {"INSERT INTO Y0001 (CODIGO, NOMBRE, SINIVA) VALUES ('C0001', "
                            "'Nautica Pena', 'N')",
                            "INSERT INTO Y0001 (CODIGO, NOMBRE, SINIVA) VALUES ('C0002', "
                            "'Marina Sur', 'N')"}) {
      auto st = fb_->Exec(sql, {});
      ASSERT_TRUE(st) << st.error().message();
    }
    fake_.SetSyncConfig(kClientsConfig);
  }

  void TearDown() override {
    // GoogleTest calls TearDown() even after SetUp() was skipped or failed, and then fb_ can still
    // be null.
    if (fb_) (void)fb_->Close();
    fs::remove_all(root_);
  }

  fs::path home() const { return root_ / "home"; }
  fs::path work() const { return root_ / "work"; }
  fs::path stateDir() const { return home() / ".brisvane"; }

  // Companies as name -> database; every one gets a token the fake accepts.
  void configure(const std::vector<std::pair<std::string, std::string>>& companies,
                 int interval = 300, const std::string& extra = "") {
    std::ofstream f(home() / ".brisvane.yaml");
    // extra is written first, at the top level of the YAML, so it must be whole top-level entries
    // that end in a newline.
    f << extra << "api_url: " << fake_.Url() << "\ninterval: " << interval << "\nfirebird:\n"
      << "  firebird_host: " << server().Host << "\n  firebird_port: " << server().Port
      << "\n  firebird_user: " << server().User << "\ncompanies:\n";
    for (const auto& [name, db] : companies) {
      f << "  - name: \"" << name << "\"\n    tenant_id: \"" << name << "-t\"\n    database: \""
        << db << "\"\n";
      // The token file is written by hand, so no test here has to run login. It expires 3000
      // seconds from now, well after a test ends. The names used here have no spaces, so the name
      // serves as the file name unchanged.
      auto t = fake_.IssueTokens(name);
      fs::create_directories(stateDir() / "tokens");
      std::ofstream tf(stateDir() / "tokens" / (name + ".json"));
      tf << "{\"access_token\": \"" << t.access_token << "\", \"refresh_token\": \""
         << t.refresh_token << "\", \"expires_at\": " << (::time(nullptr) + 3000)
         << ", \"api_url\": \"" << fake_.Url() << "\", \"tenant_name\": \"" << name << "\"}";
    }
  }

  void rejectClients(std::vector<std::string> ids) {
    // The returned text is the reason for rejecting that row, and nullopt accepts it. The ids are
    // captured by value because the rule is called long after this function has returned. Setting
    // a rule again replaces the earlier one.
    fake_.SetPushRule(
        [ids](std::string_view, const Row& row, size_t) -> std::optional<std::string> {
          const std::string id = text(row, "firebird_id");
          if (std::find(ids.begin(), ids.end(), id) != ids.end()) return "unknown vessel for " + id;
          return std::nullopt;
        });
  }

  ProcessResult run(std::vector<std::string> args) {
    testsupport::ProcessOptions o;
    o.Args = std::move(args);
    o.Env = testsupport::BaseEnv(home().string());
    // The config names host, port and user but no password; the child gets that through its
    // environment.
    o.Env["FB_PASSWORD"] = server().Password;
    // Under LeakSanitizer this keeps the list of matched suppressions out of the child's output.
    o.Env["LSAN_OPTIONS"] = "print_suppressions=0";
    o.Cwd = work().string();
    return RunProcess(BRISVANE_CLI, o);
  }

  // status --json, parsed; its exit status must be the plain command's.
  Row statusJSON(int wantExit) {
    auto plain = run({"status"});
    EXPECT_EQ(plain.ExitCode, wantExit) << plain.Out << plain.err;
    auto r = run({"status", "--json"});
    EXPECT_EQ(r.ExitCode, wantExit) << r.Out << r.err;
    // The tests read times such as now and finished with AsInt() and subtract them, so integers
    // must stay integers.
    auto v = json::Decode(r.Out, json::Integers::exact);
    EXPECT_TRUE(v && v->kind() == Value::Kind::row) << r.Out;
    // If the output is no JSON object, the empty row makes later text() checks show "<absent>"
    // beside the failure recorded above.
    return v && v->kind() == Value::Kind::row ? v->AsRow() : Row{};
  }

  std::unique_ptr<firebird::Connection> fb_;
  fs::path root_;
  testsupport::FakeBackend fake_;
};

TEST_F(Operate, StatusFollowsTheLastCycleAndItsAge) {
  // With an interval of 60 the limit is 3 × 60 = 180 seconds, which the summary below prints as
  // 3m0s. The blocks that follow share one home and build on each other's state, so their order
  // matters.
  configure({{"Acme", database().path()}}, 60);
  const fs::path statusFile = stateDir() / "status.json";

  // No cycle yet: named, and not well.
  {
    auto r = run({"status"});
    EXPECT_EQ(r.ExitCode, 2) << r.Out << r.err;
    // A missing status file is reported as no cycle yet, with the path where it was expected, and
    // not as a damaged file.
    EXPECT_NE(r.Out.find("  no cycle yet (no " + statusFile.string() + ")\n"), std::string::npos)
        << r.Out;
    EXPECT_TRUE(r.Out.ends_with("✗ 1 of 1 companies behind or failing: Acme (no cycle yet)\n"))
        << r.Out;
  }

  // A clean cycle that kept one rejected row.
  rejectClients({"C0002"});
  // A lower bound for the times the cycle writes. The clock counts whole seconds and a cycle can
  // finish within the same one, so the checks use GE and not GT.
  const int64_t before = ::time(nullptr);
  // The cycle exits with 0 although C0002 is rejected: a rejected row is kept for a later retry
  // and doesn't make the cycle a failure.
  ASSERT_EQ(run({"--sync-once"}).ExitCode, 0);
  Row st = statusJSON(0);
  EXPECT_EQ(text(st, "ok"), "true");
  EXPECT_EQ(text(st, "summary"), "✓ All 1 companies synced within the last 3m0s");
  EXPECT_EQ(text(st, "interval"), "60");
  EXPECT_EQ(text(st, "sync_running"), "false");
  EXPECT_EQ(text(st, "sync_holder"), "null");
  EXPECT_EQ(text(st, "service"), "null") << "no Windows service here";
  EXPECT_GE(st.at("now").AsInt().V, before);
  ASSERT_EQ(list(st, "companies").size(), 1u);
  const Row& acme = list(st, "companies")[0].AsRow();
  EXPECT_EQ(text(acme, "company"), "Acme");
  EXPECT_EQ(text(acme, "tenant_id"), "Acme-t");
  EXPECT_EQ(text(acme, "ok"), "true");
  EXPECT_EQ(text(acme, "problem"), "null");
  EXPECT_EQ(text(acme, "status_file"), statusFile.string());
  for (const char* e : {"status_file_error", "kept_rows_error", "journal_error", "token_error"}) {
    EXPECT_EQ(text(acme, e), "null") << e;
  }
  const Row& last = obj(acme, "last_cycle");
  // The age must come from the same now that this output prints. That makes the equality exact
  // even if the clock ticks between two runs.
  EXPECT_EQ(last.at("age_seconds").AsInt().V,
            st.at("now").AsInt().V - last.at("finished").AsInt().V);
  EXPECT_GE(last.at("finished").AsInt().V, before);
  EXPECT_GE(last.at("finished").AsInt().V, last.at("started").AsInt().V);
  EXPECT_EQ(text(last, "ok"), "true");
  EXPECT_EQ(text(last, "skipped"), "null");
  EXPECT_EQ(text(obj(last, "inbound"), "ok"), "true");
  EXPECT_EQ(text(obj(last, "inbound"), "error"), "null");
  EXPECT_EQ(text(obj(last, "inbound"), "tables"), "1");
  EXPECT_EQ(text(obj(last, "inbound"), "tables_done"), "1");
  // Counts rows sent, including the refused one: both clients went out and one of them came back
  // rejected.
  EXPECT_EQ(text(obj(last, "inbound"), "rows_pushed"), "2");
  EXPECT_EQ(text(obj(last, "inbound"), "rows_rejected"), "1");
  EXPECT_EQ(text(obj(last, "outbound"), "applied"), "0");
  EXPECT_EQ(text(obj(last, "outbound"), "retry"), "0");
  EXPECT_EQ(text(obj(last, "heartbeat"), "ok"), "true");
  // Kept rows are grouped by table, so one rejected client gives one entry with a row count, the
  // time of its oldest rejection and that row's error.
  ASSERT_EQ(list(acme, "kept_rows").size(), 1u);
  const Row& kept = list(acme, "kept_rows")[0].AsRow();
  EXPECT_EQ(text(kept, "table"), "clients");
  EXPECT_EQ(text(kept, "rows"), "1");
  EXPECT_GE(kept.at("oldest_first_rejected").AsInt().V, before);
  EXPECT_EQ(text(kept, "oldest_error"), "unknown vessel for C0002");
  EXPECT_EQ(text(acme, "journal_pending"), "0");
  EXPECT_EQ(text(obj(acme, "token"), "api_url"), fake_.Url());
  EXPECT_GT(obj(acme, "token").at("expires_at").AsInt().V, before);
  EXPECT_EQ(text(acme, "index"), "[]");
  // It read files only: the backend heard nothing more than the cycle's requests.
  const size_t requests = fake_.Requests().size();
  statusJSON(0);
  EXPECT_EQ(fake_.Requests().size(), requests);

  // A sync running now (another process holds the lock) is named; it changes no verdict.
  {
    const std::string owner = "pid " + std::to_string(::getpid());
    // The test process holds the lock, so to the child it is another process's, and the owner text
    // given here must come back as sync_holder. The lock lasts for this block; the check after it
    // needs the lock released.
    auto lock = platform::try_lock_file((stateDir() / "sync.lock").string(), owner);
    ASSERT_TRUE(lock && lock->held());
    Row running = statusJSON(0);
    EXPECT_EQ(text(running, "sync_running"), "true");
    EXPECT_EQ(text(running, "sync_holder"), owner);
    EXPECT_NE(run({"status"})
                  .Out.find("A sync is running or waiting for its next cycle (" + owner + ")."),
              std::string::npos);
  }

  // A killed cycle leaves its pid in the lock file: nothing runs.
  std::ofstream(stateDir() / "sync.lock", std::ios::trunc) << "pid 99999999";
  // The file still names a pid, so null shows that the text alone is not taken for a running sync.
  EXPECT_EQ(text(statusJSON(0), "sync_holder"), "null");

  // Behind: the last cycle ended longer than 3 × interval ago.
  auto saved = state::LoadCompanyStatus(statusFile.string());
  ASSERT_TRUE(saved && *saved);
  state::CompanyStatus old = **saved;
  // 3 × 60 + 30 = 210 seconds ago is 3m30s, half a minute over the limit. The checks below compare
  // up to "3m3", so they hold from 3m30s to 3m39s and a slow run has nine seconds to spare.
  old.Finished = ::time(nullptr) - 3 * 60 - 30;
  // The real status is loaded, changed in one field and saved again, so the age is the one thing
  // that can turn the verdict.
  ASSERT_TRUE(state::SaveCompanyStatus(statusFile.string(), old));
  Row behind = statusJSON(2);
  EXPECT_EQ(text(behind, "ok"), "false");
  const Row& acmeBehind = list(behind, "companies")[0].AsRow();
  EXPECT_TRUE(text(acmeBehind, "problem").starts_with("last cycle 3m3"))
      << text(acmeBehind, "problem");
  EXPECT_TRUE(text(behind, "summary")
                  .starts_with("✗ 1 of 1 companies behind or failing: Acme (last cycle 3m3"))
      << text(behind, "summary");

  // Damaged or cut files are named, and the company counts as not synced.
  for (const std::string& bad : {std::string("{\"company\": \"Acme\", \"fini"), std::string("[]"),
                                 std::string("{\"company\": 5}"), std::string("")}) {
    // The inputs are cut-off JSON, a list where an object belongs, a field of the wrong type and
    // an empty file. An empty file counts as damaged, unlike the missing one at the start. The
    // temporary stream closes at the end of the statement, so the bytes are on disk before status
    // runs.
    std::ofstream(statusFile, std::ios::binary) << bad;
    Row damaged = statusJSON(2);
    const Row& c = list(damaged, "companies")[0].AsRow();
    EXPECT_EQ(text(c, "last_cycle"), "null") << bad;
    EXPECT_TRUE(
        text(c, "status_file_error").starts_with(statusFile.string() + ": damaged status file: "))
        << bad << ": " << text(c, "status_file_error");
  }
}

// Changed rows only: each table's index is shown; a damaged index, kept-row store or token
// file is named with its path, and the rest of the company is still shown. failed names the
// store too.
TEST_F(Operate, StatusShowsTheIndexAndNamesDamagedSideFiles) {
  configure({{"Acme", database().path()}}, 300, "inbound:\n  changed_rows_only: true\n");
  const int64_t before = ::time(nullptr);
  // The first cycle pushes both clients and fills the index that the second one compares against.
  ASSERT_EQ(run({"--sync-once"}).ExitCode, 0);
  // Rewritten as it was: read again by the next cycle, and not sent.
  auto touch = fb_->Exec("UPDATE Y0001 SET NOMBRE = NOMBRE WHERE CODIGO = 'C0001'", {});
  ASSERT_TRUE(touch) << touch.error().message();
  ASSERT_EQ(run({"--sync-once"}).ExitCode, 0);
  Row st = statusJSON(0);
  const Row& acme = list(st, "companies")[0].AsRow();
  const Row& inbound = obj(obj(acme, "last_cycle"), "inbound");
  // C0001 was rewritten and C0002 was not, so one row is read. Its content equals what was pushed
  // before, which makes it 1 unchanged and 0 pushed, while the index still holds both rows.
  EXPECT_EQ(text(inbound, "rows_read"), "1");
  EXPECT_EQ(text(inbound, "rows_unchanged"), "1");
  EXPECT_EQ(text(inbound, "rows_pushed"), "0");
  ASSERT_EQ(list(acme, "index").size(), 1u);
  const Row& idx = list(acme, "index")[0].AsRow();
  EXPECT_EQ(text(idx, "file"), "clients");
  EXPECT_EQ(text(idx, "error"), "null");
  EXPECT_EQ(text(idx, "rows"), "2");
  // The second cycle read just the touched row, but the time of the full read must still be shown.
  EXPECT_GE(idx.at("last_full_read").AsInt().V, before);
  const std::string shown = run({"status"}).Out;
  EXPECT_NE(shown.find("  inbound ✓ 1 of 1 tables, 0 rows pushed, 0 rejected (1 read, 1 "
                       "unchanged)\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("  index clients: last full read "), std::string::npos) << shown;

  const fs::path index = stateDir() / "pushed_rows" / "default" / "clients.idx";
  const fs::path store = stateDir() / "failed_inbound.json";
  const fs::path token = stateDir() / "tokens" / "Acme.json";
  ASSERT_TRUE(fs::exists(index));
  // All three are damaged at once, so reporting the first must not hide the other two. The status
  // file stays intact, which is why the last cycle can still be shown below.
  for (const fs::path& p : {index, store, token}) std::ofstream(p, std::ios::binary) << "junk";
  auto plain = run({"status"});
  for (const fs::path& p : {index, store, token}) {
    EXPECT_NE(plain.Out.find(p.string() + ": "), std::string::npos) << p << plain.Out;
  }
  EXPECT_NE(plain.Out.find("  last cycle: "), std::string::npos) << plain.Out;
  // The plain command's own exit status is passed on: this test asks that both forms agree,
  // without fixing which verdict damaged side files give.
  Row damaged = statusJSON(plain.ExitCode);
  const Row& c = list(damaged, "companies")[0].AsRow();
  EXPECT_TRUE(text(c, "token_error").starts_with(token.string() + ": ")) << text(c, "token_error");
  EXPECT_NE(text(c, "kept_rows_error").find(store.string()), std::string::npos);
  EXPECT_TRUE(text(list(c, "index")[0].AsRow(), "error").starts_with(index.string() + ": "));

  auto listed = run({"failed"});
  // A store that can't be decoded is an error, not an empty list; exit 0 would read as if no rows
  // were kept.
  EXPECT_EQ(listed.ExitCode, 2);
  EXPECT_TRUE(listed.Out.starts_with("✗ Acme: failed to decode failed inbound state " +
                                     store.string() + ": "))
      << listed.Out;
}

TEST_F(Operate, StatusNamesTheFailedCompanyAndTheCycleCountsIt) {
  // The good company stands between two whose database files don't exist, so its success shows
  // that the first failure doesn't stop the ones after it.
  configure({{"Ghost", server().Datadir + "/no-such-company.fdb"},
             {"Acme", database().path()},
             {"Dim", server().Datadir + "/no-such-company-either.fdb"}});
  auto cycle = run({"--sync-once"});
  EXPECT_EQ(cycle.ExitCode, 2);
  // The failed companies are named in config order, and the closing line about all companies still
  // follows.
  EXPECT_TRUE(
      cycle.Out.ends_with("\n2 of 3 companies failed: Ghost, Dim\nAll companies processed.\n"))
      << cycle.Out;

  Row st = statusJSON(2);
  const auto& companies = list(st, "companies");
  ASSERT_EQ(companies.size(), 3u);
  const Row& ghost = companies[0].AsRow();
  EXPECT_EQ(text(ghost, "ok"), "false");
  EXPECT_TRUE(text(ghost, "problem").starts_with("failed: inbound: firebird connection failed: "))
      << text(ghost, "problem");
  // Inbound already failed to connect, so outbound was not tried. It carries its own reason, so
  // that its count of 0 applied can't be read as a clean run with nothing to do.
  EXPECT_EQ(text(obj(obj(ghost, "last_cycle"), "outbound"), "error"),
            "not run: no database connection");
  EXPECT_EQ(text(obj(ghost, "last_cycle"), "ok"), "false");
  EXPECT_EQ(text(companies[1].AsRow(), "ok"), "true");
  // With several companies the file name carries the tenant id; the single company of the other
  // tests uses plain status.json.
  EXPECT_EQ(text(companies[1].AsRow(), "status_file"),
            (stateDir() / "status_Acme-t.json").string());
  // The summary shortens each problem to "(failed)"; the full connection error stays in the
  // company's problem field.
  EXPECT_EQ(text(st, "summary"),
            "✗ 2 of 3 companies behind or failing: Ghost (failed), Dim (failed)");

  auto plain = run({"status"});
  EXPECT_NE(plain.Out.find("✗ Ghost (Ghost-t)\n"), std::string::npos) << plain.Out;
  EXPECT_NE(plain.Out.find("✓ Acme (Acme-t)\n"), std::string::npos) << plain.Out;
  EXPECT_NE(plain.Out.find("  outbound ✗ 0 applied, 0 to retry: not run: no database connection\n"),
            std::string::npos)
      << plain.Out;
}

TEST_F(Operate, KeptRowsAreListedAndDroppedByHand) {
  configure({{"Acme", database().path()}});
  // Both rows are refused in two cycles. Each must stay a single kept row whose count rises to 2,
  // so the list shows 2 rows and not 4.
  rejectClients({"C0001", "C0002"});
  ASSERT_EQ(run({"--sync-once"}).ExitCode, 0);
  ASSERT_EQ(run({"--sync-once"}).ExitCode, 0);
  const fs::path store = stateDir() / "failed_inbound.json";

  auto listed = run({"failed"});
  // Listing kept rows exits with 0: the command reports them and gives no verdict on the company.
  EXPECT_EQ(listed.ExitCode, 0) << listed.err;
  EXPECT_NE(listed.Out.find("Acme (Acme-t), clients: 2 rows kept for retry\n"), std::string::npos)
      << listed.Out;
  for (const char* id : {"C0001", "C0002"}) {
    EXPECT_NE(
        listed.Out.find(std::string("  firebird_id=") + id + ": rejected in 2 cycles, first "),
        std::string::npos)
        << listed.Out;
    EXPECT_NE(listed.Out.find(std::string(": unknown vessel for ") + id + "\n"), std::string::npos)
        << listed.Out;
  }

  // Refused before anything changes: no terminal to ask on, an unknown key or company, no keys.
  const std::string unchanged = readFile(store);
  // The second case mixes a kept key, C0002, with an unknown one, C0009: nothing may be removed,
  // so all keys have to be checked before the first is dropped. The first case leaves out --yes,
  // and the child has no terminal to ask on.
  struct Refusal {
    std::vector<std::string> Args;
    std::string Says;
  } refusals[] = {
      {{"failed", "drop", "Acme", "clients", "C0002"}, "not on a terminal: add --yes"},
      {{"failed", "drop", "Acme", "clients", "C0002", "C0009", "--yes"},
       "no kept row of clients in Acme has the key C0009 (nothing removed)"},
      {{"failed", "drop", "Nobody", "clients", "--all", "--yes"}, "no company named Nobody"},
      {{"failed", "drop", "Acme", "vessels", "--all", "--yes"},
       "Acme keeps no rows of table vessels"},
      {{"failed", "drop", "Acme", "clients", "--yes"}, "give the rows' keys or --all"},
  };
  for (const Refusal& c : refusals) {
    auto r = run(c.Args);
    EXPECT_EQ(r.ExitCode, 2) << c.Says;
    EXPECT_NE(r.err.find(c.Says), std::string::npos) << r.err;
    EXPECT_EQ(readFile(store), unchanged) << c.Says;
  }

  // One key: that row goes, the other is still retried by the next cycle.
  auto one = run({"failed", "drop", "Acme", "clients", "C0002", "--yes"});
  EXPECT_EQ(one.ExitCode, 0) << one.err;
  EXPECT_NE(one.Out.find("Removed 1 row of clients from Acme's kept rows.\n"), std::string::npos)
      << one.Out;
  // With no rule the fake accepts rows again, so the retry of C0001 can succeed and empty the
  // store.
  fake_.SetPushRule({});
  // The number of pushes so far is the index of the next cycle's first push.
  const size_t pushed = fake_.Pushes().size();
  ASSERT_EQ(run({"--sync-once"}).ExitCode, 0);
  auto pushes = fake_.Pushes();
  ASSERT_EQ(pushes.size(), pushed + 2);  // the retry, then the table
  // The retry carries C0001 alone. The dropped C0002 is still in the database, so it goes out with
  // the normal push of the table that follows.
  EXPECT_EQ(pushes[pushed].Body,
            R"({"table_name":"clients","data":[{"firebird_id":"C0001","name":"Nautica Pena"}]})");
  // When the last kept row is gone the file stays as an empty object, with no entry left for the
  // table.
  EXPECT_EQ(readFile(store), "{}");

  // --all, and the drop is in the sync log.
  rejectClients({"C0001", "C0002"});
  ASSERT_EQ(run({"--sync-once"}).ExitCode, 0);
  auto all = run({"failed", "drop", "Acme", "clients", "--all", "--yes"});
  EXPECT_EQ(all.ExitCode, 0) << all.err;
  EXPECT_NE(all.Out.find("Removed 2 rows of clients from Acme's kept rows.\n"), std::string::npos);
  EXPECT_EQ(readFile(store), "{}");
  EXPECT_EQ(run({"failed"}).Out, "No rows are kept for retry.\n");
  std::istringstream log(readFile(stateDir() / "sync.log"));
  std::vector<Row> dropped;
  for (std::string line; std::getline(log, line);) {
    // The log holds one JSON object per line, and the cycles write to it too, so entries with
    // another status are passed over.
    auto v = json::Decode(line);
    if (v && v->kind() == Value::Kind::row && text(v->AsRow(), "status") == "dropped") {
      dropped.push_back(v->AsRow());
    }
  }
  // One entry for each drop that went through, in order: the single key, then --all with 2 rows.
  // The five refused drops must leave no such entry.
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(text(dropped[0], "rows_total"), "1");
  EXPECT_EQ(text(dropped[0], "table"), "clients");
  EXPECT_EQ(text(dropped[0], "tenant_id"), "Acme-t");
  EXPECT_NE(text(dropped[0], "message").find("firebird_id=C0002"), std::string::npos);
  EXPECT_EQ(text(dropped[1], "rows_total"), "2");

  // A sync holding the lock: the store is left alone.
  rejectClients({"C0001"});
  // The store must hold a row before the lock is taken; otherwise the unchanged file would prove
  // nothing.
  ASSERT_EQ(run({"--sync-once"}).ExitCode, 0);
  const std::string before = readFile(store);
  // The message repeats the owner text of whoever holds the lock. This made-up pid shows that the
  // held lock decides, whether or not such a process exists.
  auto lock = platform::try_lock_file((stateDir() / "sync.lock").string(), "pid 4242");
  ASSERT_TRUE(lock && lock->held());
  auto busy = run({"failed", "drop", "Acme", "clients", "--all", "--yes"});
  EXPECT_EQ(busy.ExitCode, 2);
  EXPECT_NE(busy.err.find("a sync is running (pid 4242)"), std::string::npos) << busy.err;
  EXPECT_EQ(readFile(store), before);
}

}  // namespace
}  // namespace brisvane
