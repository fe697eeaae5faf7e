/*
 * Runs the command line program as a child process for login and logout, and checks what a user
 * and the backend see: exit status, output, log lines, requests received and token files. A test
 * writes a config into its own temporary home, runs the command there with chosen API key
 * variables, then inspects the results. The config must be written before the run, because the
 * child reads it from that home. The fake backend belongs to the fixture, so accepted keys and
 * recorded requests start fresh in each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "fake_backend.hpp"
#include "process.hpp"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testsupport::BaseEnv;
using testsupport::FakeBackend;
using testsupport::ProcessOptions;
using testsupport::RunProcess;
using testsupport::StripLogPrefix;

// Stdout starts with this line even when no login succeeds. The closing line below appears when
// every company was stored; otherwise a count such as "1 of 2" takes its place.
const std::string kOpening = "Authenticating with backend...\n";
const std::string kClosing = "Done. Tokens stored in ~/.brisvane/tokens/\n";

class LoginCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep parallel runs out of each other's home; clearing it first removes
    // leftovers of a killed run that had the same pid.
    home_ = fs::path(::testing::TempDir()) /
            ("login-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  // Companies as (name, tenant_id).
  void configure(const std::vector<std::pair<std::string, std::string>>& companies,
                 std::string url = "") {
    std::ofstream f(home_ / ".brisvane.yaml");
    // An empty url means the fixture's own backend.
    f << "api_url: " << (url.empty() ? fake_.Url() : url)
      << "\nfirebird:\n  firebird_host: db\ncompanies:\n";
    for (const auto& [name, tenant] : companies) {
      f << "  - name: \"" << name << "\"\n    tenant_id: \"" << tenant << "\"\n    database: x\n";
    }
  }

  testsupport::ProcessResult run(const std::string& cmd,
                                 std::map<std::string, std::string> env = {}) {
    ProcessOptions o;
    o.Args = {cmd};
    o.Env = BaseEnv(home_.string());
    // insert() keeps existing keys, so a variable already set by BaseEnv wins over one passed by
    // the test.
    o.Env.insert(env.begin(), env.end());
    o.Cwd = home_.string();
    o.Timeout = std::chrono::seconds(60);
    return RunProcess(BRISVANE_CLI, o);
  }

  bool hasToken(const std::string& file) const {
    return fs::exists(home_ / ".brisvane" / "tokens" / (file + ".json"));
  }

  fs::path home_;
  FakeBackend fake_;
};

TEST_F(LoginCommand, SkipsCompaniesWithoutKeyAndStoresTheOthers) {
  configure({{"Acme", "acme-01"}, {"Beta Co", "beta-02"}});
  auto r = run("login", {{"VESKAR_API_KEY_ACME_01", "k1"}});
  // One company was stored, but a partial result still exits with 2.
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Out, std::string(kOpening) + "Tokens stored for 1 of 2 companies.\n");
  EXPECT_EQ(
      StripLogPrefix(r.err),
      (std::vector<std::string>{
          "✓ Logged in: Acme",
          "⚠ Skipping Beta Co: no API key in env (VESKAR_API_KEY_BETA_02 or VESKAR_API_KEY)"}))
      << r.err;
  // The skipped company must not reach the backend, hence one request for two companies.
  auto logins = fake_.Requests("POST", "/api/v1/auth/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].Body, R"({"api_key":"k1","name":"Acme"})");
  EXPECT_TRUE(hasToken("Acme"));
  EXPECT_FALSE(hasToken("Beta_Co"));

  // Beta Co has no token file, yet logout reports it as cleared and still exits with 0.
  auto out = run("logout");
  EXPECT_EQ(out.ExitCode, 0);
  EXPECT_EQ(out.Out, "");
  EXPECT_EQ(StripLogPrefix(out.err),
            (std::vector<std::string>{"✓ Cleared token for: Acme", "✓ Cleared token for: Beta Co"}))
      << out.err;
  EXPECT_FALSE(hasToken("Acme"));
}

TEST_F(LoginCommand, ReportsFailuresAndTokenFileClashesPerCompany) {
  configure({{"Acme", "acme-01"}, {"Taller Sur", "sur"}, {"taller_sur", "sur-2"}});
  // The shared key is therefore refused for this company, while Acme, with no key set on the fake,
  // is accepted.
  fake_.SetApiKey("Taller Sur", "right");
  // Acme's own variable is empty, so it falls back to the shared key like the others.
  auto r = run("login", {{"VESKAR_API_KEY_ACME_01", ""}, {"VESKAR_API_KEY", "shared"}});
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Out, std::string(kOpening) + "Tokens stored for 1 of 3 companies.\n");
  EXPECT_EQ(
      StripLogPrefix(r.err),
      (std::vector<std::string>{
          "✓ Logged in: Acme",
          R"(✗ Login failed for Taller Sur: login request failed: HTTP 401: {"error":"invalid api key"})",
          "✗ Company taller_sur skipped: its token file would be the same as Taller Sur's"}))
      << r.err;
  auto logins = fake_.Requests("POST", "/api/v1/auth/login");
  // The clash is judged by name: taller_sur is skipped without a request although Taller Sur's
  // refused login left no file.
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0].Body, R"({"api_key":"shared","name":"Acme"})");
  EXPECT_FALSE(hasToken("Taller_Sur"));
}

TEST_F(LoginCommand, AllStoredIsTheOnlySuccess) {
  configure({{"Acme", "acme-01"}, {"Beta", "beta-02"}});
  struct Case {
    const char* name;
    std::map<std::string, std::string> Env;
    int status;
    std::string Closing;
  };
  // In the middle case Acme logs in with its own "ka" and Beta falls back to "wrong", giving 1 of
  // 2. Tokens stay on disk between cases, so the counts must come from the current run.
  const Case cases[] = {
      {"every login refused",
       {{"VESKAR_API_KEY", "wrong"}},
       2,
       "Tokens stored for 0 of 2 companies.\n"},
      {"one of two refused",
       {{"VESKAR_API_KEY", "wrong"}, {"VESKAR_API_KEY_ACME_01", "ka"}},
       2,
       "Tokens stored for 1 of 2 companies.\n"},
      {"both stored",
       {{"VESKAR_API_KEY_ACME_01", "ka"}, {"VESKAR_API_KEY_BETA_02", "kb"}},
       0,
       kClosing},
  };
  fake_.SetApiKey("Acme", "ka");
  fake_.SetApiKey("Beta", "kb");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run("login", c.Env);
    EXPECT_EQ(r.ExitCode, c.status) << r.err;
    EXPECT_EQ(r.Out, kOpening + c.Closing);
  }
}

TEST_F(LoginCommand, UnreachableBackendFailsTheLogin) {
  // Starting a backend and destroying it yields a well-formed address that refuses connections.
  auto gone = std::make_unique<FakeBackend>();
  const std::string url = gone->Url();
  gone.reset();  // nothing listens there any more
  configure({{"Acme", "acme-01"}}, url);
  auto r = run("login", {{"VESKAR_API_KEY", "k"}});
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Out, std::string(kOpening) + "Tokens stored for 0 of 1 companies.\n");
  auto lines = StripLogPrefix(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  // Just the prefix is compared; the rest is the connection error's own text.
  EXPECT_TRUE(lines[0].starts_with("✗ Login failed for Acme: login request failed: Post \"" + url +
                                   "/api/v1/auth/login\": "))
      << lines[0];
  EXPECT_FALSE(hasToken("Acme"));
}

}  // namespace
}  // namespace brisvane
