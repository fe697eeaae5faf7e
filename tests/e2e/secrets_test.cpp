// No secret in anything the agent shows or writes as a record: login, sync cycles with a
// failure of every kind, logout; every standard output, standard error and the sync log are
// searched for the Firebird password, the API key and every access and refresh token.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/json.hpp"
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
using testsupport::Reply;
using testsupport::RunProcess;

// A file that is missing or cannot be opened gives an empty string, not an error; noteTokens() and
// the check on the log both build on that.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Reply answer(int status, std::string body) {
  Reply r;
  r.status = status;
  r.Body = std::move(body);
  return r;
}

// Fixture with two companies: Acme on a real database and Gone on a path that does not exist, so
// each cycle also goes through a Firebird connection failure. Commands must go through run(),
// which gathers their output and tokens for the search at the end of the test.
class Secrets : public testsupport::FirebirdTest {
 protected:
  void SetUp() override {
    FirebirdTest::SetUp();
    // A skip or fatal failure in the base SetUp() only returns from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto conn = firebird::NewConnection(dsn());
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE(testsupport::ApplyErpSchema(**conn));
    (void)(*conn)->Exec("INSERT INTO Y0001 (CODIGO, NOMBRE, SINIVA) VALUES ('C1', 'Uno', 'N')");
    (void)(*conn)->Exec("INSERT INTO Y0001 (CODIGO, NOMBRE, SINIVA) VALUES ('C2', 'Dos', 'N')");
    (void)(*conn)->Close();

    root_ = fs::path(::testing::TempDir()) / ("secrets-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "work" / "mappings");
    fs::copy(BRISVANE_EXAMPLE_MAPPINGS, root_ / "work" / "mappings" / "outbound",
             fs::copy_options::recursive);
    // The password is left out of this file and reaches the agent through FB_PASSWORD in run().
    // The stream is flushed when SetUp() returns, before a command reads the file.
    std::ofstream f(root_ / "home" / ".brisvane.yaml");
    f << "api_url: " << fake_.Url() << "\ninterval: 300\nfirebird:\n"
      << "  firebird_host: " << server().Host << "\n  firebird_port: " << server().Port
      << "\n  firebird_user: " << server().User << "\ncompanies:\n"
      << "  - name: Acme\n    tenant_id: acme\n    database: \"" << database().path() << "\"\n"
      << "  - name: Gone\n    tenant_id: gone\n    database: /no/such/database.fdb\n";
  }
  void TearDown() override { fs::remove_all(root_); }

  ProcessResult run(const std::string& arg) {
    ProcessOptions o;
    o.Args = {arg};
    o.Env = BaseEnv((root_ / "home").string());
    o.Env["FB_PASSWORD"] = server().Password;
    o.Env["VESKAR_API_KEY"] = kApiKey;
    o.Env["LSAN_OPTIONS"] = "print_suppressions=0";
    o.Cwd = (root_ / "work").string();
    o.Timeout = std::chrono::seconds(60);
    auto r = RunProcess(BRISVANE_CLI, o);
    shown_ += r.Out + r.err;
    // Tokens are collected after each command because a refresh or new login can replace the ones
    // on disk; reading them only at the end would miss the earlier values.
    noteTokens();
    return r;
  }
  // Every token that a token file has held.
  void noteTokens() {
    for (const char* tenant : {"Acme", "Gone"}) {
      auto text =
          readFile(root_ / "home" / ".brisvane" / "tokens" / (std::string(tenant) + ".json"));
      auto v = json::Decode(text);
      // A company without a token file reads as empty text and is passed over, as is content that
      // does not decode to an object.
      if (!v || v->kind() != Value::Kind::row) continue;
      for (const char* key : {"access_token", "refresh_token"}) {
        auto it = v->AsRow().find(key);
        if (it != v->AsRow().end() && it->second.IsText()) tokens_.insert(it->second.AsText());
      }
    }
  }

  static constexpr const char* kApiKey = "vk-7Qz9-secret-api-key";
  FakeBackend fake_;
  fs::path root_;
  std::string shown_;
  // Values add up over the whole test and repeats collapse, so a token unchanged between two runs
  // is searched for once.
  std::set<std::string> tokens_;
};

TEST_F(Secrets, NoSecretInAnyOutputOrLog) {
  fake_.SetExpiresIn(61);  // stored as valid for one second: later runs refresh
  ASSERT_EQ(run("login").ExitCode, 0);
  // Without tokens on record the final search would pass without testing them.
  ASSERT_GE(tokens_.size(), 2u) << shown_;

  // A cycle where everything on the backend side fails.
  ::sleep(2);
  fake_.once("GET", "/api/v1/sync/config", answer(500, "config broken"));
  fake_.once("GET", "/api/v1/sync/outbound", answer(503, "queue down"));
  fake_.once("POST", "/api/v1/sync/heartbeat", answer(500, "no heartbeat"));
  EXPECT_EQ(run("--sync-once").ExitCode, 2);  // Gone has no database

  // Rows rejected, an item applied whose acknowledgement fails, and a refresh refused.
  fake_.SetSyncConfig(R"([{"postgres_table":"clients","firebird_table":"Y0001","fields":[
    {"postgres_field":"firebird_id","firebird_field":"CODIGO","is_primary_key":true},
    {"postgres_field":"name","firebird_field":"NOMBRE","is_primary_key":false}]}])");
  // C1 is accepted and C2 refused, so one push holds both outcomes; std::nullopt means accepted.
  fake_.SetPushRule([](std::string_view, const Row& row, size_t) -> std::optional<std::string> {
    if (ToText(row.at("firebird_id")) == "C2") return "rejected";
    return std::nullopt;
  });
  fake_.AddQueueItem(R"({"id":"q1","table_name":"nothing_mapped","record_id":"r1",
    "action":"upsert","payload":{}})");
  fake_.once("POST", "/api/v1/sync/outbound/ack", answer(502, "ack lost"));
  ::sleep(2);
  EXPECT_EQ(run("--sync-once").ExitCode, 2);  // Gone has no database
  // The stored token has expired by the next run and its refresh is refused, so the cycle logs in
  // again with VESKAR_API_KEY, and run() picks up the tokens that gives.
  fake_.RevokeRefreshTokens();
  ::sleep(2);
  EXPECT_EQ(run("--sync-once").ExitCode, 2);  // Gone has no database
  EXPECT_EQ(run("logout").ExitCode, 0);

  const std::string log = readFile(root_ / "home" / ".brisvane" / "sync.log");
  ASSERT_FALSE(log.empty());
  shown_ += log;
  // Shows that the failure text really was captured, so finding no secret is not just the result
  // of searching too little.
  ASSERT_NE(shown_.find("Firebird connection failed for Gone"), std::string::npos) << shown_;

  std::vector<std::pair<std::string, std::string>> secrets = {
      {"Firebird password", server().Password}, {"API key", kApiKey}};
  for (const auto& t : tokens_) secrets.emplace_back("token", t);
  for (const auto& [what, secret] : secrets) {
    // An empty secret would be found at position 0 of any text, and a very short one could match
    // by chance.
    ASSERT_GE(secret.size(), 6u) << what;
    // On failure this prints the label and the position found, not the secret itself.
    EXPECT_EQ(shown_.find(secret), std::string::npos) << what << " shown";
  }
  std::printf("secrets scan: %zu secrets, %zu bytes of output and log, none found\n",
              secrets.size(), shown_.size());
}

}  // namespace
}  // namespace brisvane
