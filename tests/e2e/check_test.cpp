// The check command through the built binary: a real Firebird database with the ERP's
// tables, the fake backend on loopback, a temporary home folder and working directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "fake_backend.hpp"
#include "firebird/connection.hpp"
#include "process.hpp"
#include "support/erp_schema.hpp"
#include "support/fbtest.hpp"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testsupport::BaseEnv;
using testsupport::FakeBackend;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::RunProcess;

// The good setup's inbound side: one table with two mapped columns, the counts its expected output
// repeats. The lower-case nombre must still be found in the database.
const char* const kClientsConfig = R"([{"postgres_table":"clients","firebird_table":"Y0001",
  "fields":[{"postgres_field":"firebird_id","firebird_field":"CODIGO","is_primary_key":true},
            {"postgres_field":"name","firebird_field":"nombre","is_primary_key":false}]}])";

// The single item waiting in the backend's queue. It would be ready to apply to Y000Y, so a check
// that took work from the queue would show.
const char* const kQueueItem = R"({"id":"q1","table_name":"order_lines","record_id":"r1",
  "action":"upsert","attempts":0,"payload":{"work_order_firebird_id":"1001",
  "chapter_firebird_id":"7","quantity":2}})";

// What a run may leave behind: every file under the folder with its size and time.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Directories are listed too, because their modification time changes when an entry is added or
  // removed: a temporary file created and deleted again inside a subfolder still shows. The root
  // itself is not among the entries.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string what = e.is_directory() ? "dir" : std::to_string(e.file_size());
    what += "@" + std::to_string(e.last_write_time().time_since_epoch().count());
    // Relative keys make a failed comparison read as paths inside the scene.
    out[fs::relative(e.path(), root).string()] = what;
  }
  return out;
}

// The settings a case may change before check runs.
struct Scene {
  std::string ApiUrl;      // configured
  std::string TokenUrl;    // recorded in the token file
  std::string SyncConfig;  // the backend's inbound mappings
  // Laid over the base environment by check(), so a case drops a variable by erasing it here.
  std::map<std::string, std::string> Env;
  // Keyed by file name; a name that the example mappings also use replaces that example.
  std::map<std::string, std::string> MappingFiles;  // extra files in mappings/outbound
  std::string ExtraConfig;                          // appended at the top level
};

// Holds an open database with the ERP's tables and a fake backend for the length of one test,
// while prepare() rebuilds the files on disk for every scene. A test therefore can run many scenes
// against the same database, provided none of them changes it.
class CheckE2E : public testsupport::FirebirdTest {
 protected:
  void SetUp() override {
    FirebirdTest::SetUp();
    // The base class may skip the test or fail; returning here leaves fb_ null, which TearDown
    // allows for, since gtest calls it in both cases.
    if (IsSkipped() || HasFatalFailure()) return;
    auto conn = testsupport::OpenErpDatabase(dsn(), database().path(), false);
    ASSERT_TRUE(conn) << conn.error().message();
    fb_ = std::move(*conn);
    // The process id and the test's name keep tests that run at the same time out of each other's
    // folders.
    root_ = fs::path(::testing::TempDir()) /
            ("check-e2e-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fake_.AddQueueItem(kQueueItem);
  }
  void TearDown() override {
    if (fb_) (void)fb_->Close();
    fs::remove_all(root_);
  }

  fs::path home() const { return root_ / "home"; }
  fs::path work() const { return root_ / "work"; }

  // The baseline that the failure cases alter in one respect. The configured URL and the one
  // recorded with the token are the same, which check requires before it contacts the backend.
  Scene good() const {
    return {fake_.Url(),
            fake_.Url(),
            kClientsConfig,
            {{"VESKAR_API_KEY_ACME_01", "k"}, {"FB_PASSWORD", server().Password}},
            {},
            ""};
  }

  // A fresh home folder and working directory as the setup describes them.
  void prepare(const Scene& s) {
    // Wipes what an earlier scene of the same test left, so a replaced mapping file does not carry
    // over into the next case.
    fs::remove_all(root_);
    fs::create_directories(home() / ".brisvane" / "tokens");
    fs::create_directories(work() / "mappings");
    fs::copy(BRISVANE_EXAMPLE_MAPPINGS, work() / "mappings" / "outbound",
             fs::copy_options::recursive);
    // Must follow the copy: opening the stream truncates an example of the same name, and the
    // case's text takes its place.
    for (const auto& [name, text] : s.MappingFiles) {
      std::ofstream(work() / "mappings" / "outbound" / name) << text;
    }
    std::ofstream(home() / ".brisvane.yaml")
        << "api_url: " << s.ApiUrl << "\nfirebird:\n  firebird_host: " << server().Host
        << "\n  firebird_port: " << server().Port << "\n  firebird_user: " << server().User
        << "\ncompanies:\n  - name: Acme\n    tenant_id: acme-01\n    database: \""
        << database().path() << "\"\n"
        << s.ExtraConfig;
    // The stored token comes from the fake backend itself, and its expiry is set 3000 seconds
    // ahead so that it counts as valid for the whole run.
    auto t = fake_.IssueTokens("Acme");
    std::ofstream(home() / ".brisvane" / "tokens" / "Acme.json")
        << "{\n  \"access_token\": \"" << t.access_token << "\",\n  \"refresh_token\": \""
        << t.refresh_token << "\",\n  \"expires_at\": " << (::time(nullptr) + 3000)
        << ",\n  \"api_url\": \"" << s.TokenUrl << "\",\n  \"tenant_name\": \"Acme\"\n}";
    fake_.SetSyncConfig(s.SyncConfig);
  }

  ProcessResult check(const Scene& s) {
    ProcessOptions o;
    o.Args = {"check"};
    o.Env = BaseEnv(home().string());
    // Keeps LeakSanitizer, in builds that use it, from listing matched suppressions on standard
    // error, which the good setup expects to be empty.
    o.Env["LSAN_OPTIONS"] = "print_suppressions=0";
    // Applied last so that a scene's value wins over the base environment.
    for (const auto& [k, v] : s.Env) o.Env[k] = v;
    // The outbound mappings are found relative to this folder, and a second configuration file
    // would be looked for here.
    o.Cwd = work().string();
    o.Timeout = std::chrono::seconds(60);
    return RunProcess(BRISVANE_CLI, o);
  }

  int64_t rows(const char* table) {
    // Starts at -1 so that a failed query cannot pass for an empty table.
    int64_t n = -1;
    auto st = fb_->QueryRow(std::string("SELECT COUNT(*) FROM ") + table).Scan(n);
    EXPECT_TRUE(st) << st.error().message();
    return n;
  }
  // The inbound table of the good setup and the three tables the example mappings write to.
  std::vector<int64_t> tableRows() {
    return {rows("Y0001"), rows("Y000Y"), rows("ENXPARTE"), rows("ENXPRFOTO")};
  }

  // Runs check and asserts that it changed nothing: no file of the home folder or working
  // directory, no row, no request but GETs of the sync configuration, no queue item taken.
  ProcessResult checkChangingNothing(const Scene& s) {
    // Everything the test itself writes has to be in place before the snapshot, otherwise its own
    // setup would count as a change. The request log is cleared as well, because the fake backend
    // outlives the scenes of a loop.
    prepare(s);
    fake_.ClearRequests();
    const auto files = snapshot(root_);
    const auto before = tableRows();
    ProcessResult r = check(s);
    EXPECT_EQ(snapshot(root_), files);
    EXPECT_EQ(tableRows(), before);
    // Passes with no requests too, since several failures stop check before it contacts the
    // backend; a test that needs an exact count asserts it separately.
    for (const auto& req : fake_.Requests()) {
      EXPECT_EQ(req.Method + " " + req.path, "GET /api/v1/sync/config");
    }
    // Still pending means the item was neither claimed nor completed.
    EXPECT_EQ(fake_.PendingQueueIds(), std::vector<std::string>{"q1"});
    return r;
  }

  std::unique_ptr<firebird::Connection> fb_;
  fs::path root_;
  FakeBackend fake_;
};

// Compares pieces of the report and cuts them off before the parts that differ between runs or
// machines, such as the token's expiry and the server's version.
TEST_F(CheckE2E, AGoodSetupPassesEveryCheck) {
  auto r = checkChangingNothing(good());
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.Out.find("✗"), std::string::npos) << r.Out;
  // A braced list in a range-for needs one element type, so bare literals are wrapped in
  // std::string to match the concatenated entries.
  for (const std::string& want :
       {"✓ file " + (home() / ".brisvane.yaml").string(), std::string("\nFirebird client\n  ✓ "),
        std::string("✓ API key in VESKAR_API_KEY_ACME_01"),
        "✓ stored token from " + fake_.Url() + ", valid until ",
        "✓ backend " + fake_.Url() + " answers with the token: 1 tables to sync inbound",
        "✓ Firebird " + server().Host + ":" + std::to_string(server().Port) + " database " +
            database().path() + ": connected, server ",
        std::string(", default character set NONE\n"),
        std::string("✓ inbound clients <- Y0001: table and its 2 columns present"),
        std::string("✓ mappings/outbound/order_lines.yaml: order_lines -> Y000Y (upsert)"),
        std::string("✓ outbound order_lines -> Y000Y: table and its 40 columns present"),
        std::string("✓ outbound time_entries -> ENXPARTE: table and its 16 columns present"),
        std::string("✓ outbound time_entry_photos -> ENXPRFOTO: table and its 5 columns present"),
        std::string("\nAll checks passed.\n")}) {
    EXPECT_NE(r.Out.find(want), std::string::npos) << want << "\n" << r.Out;
  }
  // Exactly one request: the answer that proves the token works also supplies the inbound
  // mappings.
  EXPECT_EQ(fake_.count("GET", "/api/v1/sync/config"), 1u);
}

// Each mistake gives its ✗ line with a fix, status 2, and still changes nothing.
TEST_F(CheckE2E, EachFailureHasItsLine) {
  // An address on loopback where nothing is expected to listen, for the case with the backend
  // down.
  const std::string other = "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  // Created once, ahead of the loop, for the array column case. The table is not part of tableRows
  // and the other cases do not map it.
  ASSERT_TRUE(fb_->Exec("CREATE TABLE ARR (ID INTEGER, QTY INTEGER[4])"));
  struct Case {
    const char* name;
    // Edits a fresh copy of the good scene, so each case differs from it just by what this
    // function does.
    std::function<void(Scene&)> Change;
    std::string Line;  // the start of the ✗ line
    // The start of the line directly below the ✗ line, without its indent of six spaces.
    std::string Fix;
  } cases[] = {
      {"wrong password", [](Scene& s) { s.Env["FB_PASSWORD"] = "wrong-password"; },
       "✗ Firebird " + server().Host + ":" + std::to_string(server().Port) + " database " +
           database().path() + ": failed to ping Firebird: ",
       "fix: set FB_PASSWORD to the password of Firebird user " + server().User},
      {"missing table",
       [](Scene& s) {
         s.SyncConfig = R"([{"postgres_table":"vessels","firebird_table":"Y9999",
           "fields":[{"postgres_field":"id","firebird_field":"CODIGO"}]}])";
       },
       "✗ inbound vessels <- Y9999: table Y9999 not found in the database",
       "fix: correct the backend's mapping of vessels"},
      {"missing outbound column",
       [](Scene& s) {
         // Replaces the example of the same name. AUTOI and descripcion exist in the table, so the
         // misspelt CANTIDADX is what the line has to name.
         s.MappingFiles["order_lines.yaml"] =
             "postgres_table: order_lines\nfirebird_table: Y000Y\noperation: insert\n"
             "columns: {AUTOI: firebird_id, CANTIDADX: quantity, descripcion: description}\n";
       },
       "✗ outbound order_lines -> Y000Y: column CANTIDADX not found in table Y000Y",
       "fix: correct mappings/outbound/order_lines.yaml"},
      {"refused mapping file",
       [](Scene& s) {
         // The misspelt key is on the third line of the file, which the message must report along
         // with the closest known key.
         s.MappingFiles["order_lines.yaml"] =
             "postgres_table: order_lines\nfirebird_table: Y000Y\noperaton: upsert\n";
       },
       "✗ mappings/outbound/order_lines.yaml refused: unknown key 'operaton' on line 3; did you "
       "mean 'operation'?",
       "fix: correct it: until then the items of order_lines wait in the backend's queue"},
      {"backend down",
       [&](Scene& s) {
         // Both URLs move together. With the configured one alone changed, check would report a
         // token from another backend and not try to connect.
         s.ApiUrl = other;
         s.TokenUrl = other;
       },
       "✗ backend " + other + " cannot be reached: ", "fix: check api_url"},
      {"token from another URL", [](Scene& s) { s.TokenUrl = "http://old.example.com"; },
       "✗ the stored token was issued by http://old.example.com, not by the configured api_url " +
           fake_.Url(),
       "fix: run brisvane-cli login, then check again"},
      {"no API key", [](Scene& s) { s.Env.erase("VESKAR_API_KEY_ACME_01"); },
       "✗ no API key: neither VESKAR_API_KEY_ACME_01 nor VESKAR_API_KEY is set",
       "fix: set VESKAR_API_KEY_ACME_01 to the company's API key"},
      {"array column",
       [](Scene& s) {
         s.SyncConfig = R"([{"postgres_table":"arr","firebird_table":"ARR",
           "fields":[{"postgres_field":"id","firebird_field":"ID"},
                     {"postgres_field":"qty","firebird_field":"QTY"}]}])";
       },
       "✗ inbound arr <- ARR: column QTY of ARR is an array, which cannot be sent\n",
       "fix: leave it out of the mapping"},
      // The sync refuses such a name, so check may not pass it.
      {"quoted column",
       [](Scene& s) {
         // The escaped quotes are part of the column name, so the name begins with a quote and not
         // with a letter.
         s.SyncConfig = R"([{"postgres_table":"clients","firebird_table":"Y0001",
           "fields":[{"postgres_field":"lead","firebird_field":"\"$LEAD\""}]}])";
       },
       R"(✗ inbound clients <- Y0001: invalid identifier in mapping for firebird table "Y0001": )"
       R"(column "\"$LEAD\"": a name is a letter followed by letters, digits, _ or $)",
       "fix: write the name as accepted in the backend's mapping of clients"},
      {"two companies naming one database",
       [&](Scene& s) {
         // Continues the companies list of the generated file with a second entry that has the
         // same database path.
         s.ExtraConfig =
             "  - name: Other\n    tenant_id: other\n    database: \"" + database().path() + "\"\n";
       },
       "✗ companies Acme and Other name the same database " + database().path(),
       "fix: give each company its own database"},
      {"unknown configuration key", [](Scene& s) { s.ExtraConfig = "intervall: 60\n"; },
       "✗ unknown key 'intervall' in " + (home() / ".brisvane.yaml").string() +
           " line 10; did you mean 'interval'?",
       "fix: correct the key's name, or remove it"},
  };
  for (const auto& c : cases) {
    // Starting again from good() keeps one case's mistake out of the next.
    Scene s = good();
    c.Change(s);
    auto r = checkChangingNothing(s);
    EXPECT_EQ(r.ExitCode, 2) << c.name << "\n" << r.Out << r.err;
    // The two spaces are the indent of a check's line, so the match cannot begin inside other
    // text.
    const size_t at = r.Out.find("  " + c.Line);
    ASSERT_NE(at, std::string::npos) << c.name << "\n" << r.Out;
    // Start of the line after the ✗ line. If no line break follows, npos + 1 wraps to 0 and the
    // comparison below fails without an out-of-range substr.
    const size_t fix = r.Out.find('\n', at) + 1;
    EXPECT_EQ(r.Out.substr(fix, 6 + c.Fix.size()), "      " + c.Fix) << c.name << "\n" << r.Out;
    // Matches both the singular and the plural of the closing count.
    EXPECT_NE(r.Out.find(" problem"), std::string::npos) << r.Out;
  }
}

// Without a configuration file the fix names both places it is read from, in that order.
TEST_F(CheckE2E, AMissingConfigurationNamesWhereItIsRead) {
  // Calls prepare and check directly, because checkChangingNothing would write the configuration
  // file again after its removal.
  prepare(good());
  fs::remove(home() / ".brisvane.yaml");
  auto r = check(good());
  EXPECT_EQ(r.ExitCode, 2) << r.Out << r.err;
  EXPECT_NE(
      r.Out.find("  ✗ no configuration file found\n      fix: copy brisvane.yaml, the "
                 "example beside the program, to " +
                 (home() / ".brisvane.yaml").string() + " (this account only, read first) or to " +
                 (work() / ".brisvane.yaml").string() + "\n"),
      std::string::npos)
      << r.Out;
}

// The backend is never sent a token it did not issue, and an expired token is not renewed.
TEST_F(CheckE2E, TokensAreNeitherSentElsewhereNorRenewed) {
  // First half: the token is valid but recorded for another URL. No request at all may reach the
  // configured backend, not even the usual GET.
  Scene s = good();
  s.TokenUrl = "http://old.example.com";
  auto r = checkChangingNothing(s);
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(fake_.Requests().size(), 0u);
  EXPECT_NE(r.Out.find("✗ backend " + fake_.Url() +
                       " not tried: the stored token belongs to another backend"),
            std::string::npos)
      << r.Out;

  // Second half, set up by hand: prepare stores a valid token, so the expired one has to be
  // written after it and the snapshot taken after that. An expires_at of 1 is one second past the
  // epoch.
  prepare(good());
  std::ofstream(home() / ".brisvane" / "tokens" / "Acme.json")
      << R"({"access_token":"a","refresh_token":"r","expires_at":1,"api_url":")" << fake_.Url()
      << R"(","tenant_name":"Acme"})";
  fake_.ClearRequests();
  const auto files = snapshot(root_);
  auto expired = check(good());
  EXPECT_EQ(expired.ExitCode, 2);
  // An unchanged token file together with an empty request log shows that the refresh token was
  // not used.
  EXPECT_EQ(snapshot(root_), files);
  EXPECT_EQ(fake_.Requests().size(), 0u);
  EXPECT_NE(expired.Out.find("its access token expired at"), std::string::npos) << expired.Out;
}

}  // namespace
}  // namespace brisvane
