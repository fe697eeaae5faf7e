#pragma once
// Whole cycles of the built binary for one company against the test database and the fake
// backend: what the operator sees (exit status, summary line, log lines) when something in
// its way misbehaves, and whether the next normal cycle brings every row to the backend.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "fake_backend.hpp"
#include "firebird/connection.hpp"
#include "process.hpp"
#include "support/erp_schema.hpp"
#include "support/fbtest.hpp"

namespace brisvane::fault {

class AgentCycle : public testsupport::FirebirdTest {
 protected:
  static constexpr int kClients = 300;
  static constexpr int kVessels = 20;

  void SetUp() override {
    FirebirdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto conn = testsupport::OpenErpDatabase(dsn(), database().path(), true);
    ASSERT_TRUE(conn) << conn.error().message();
    for (int i = 0; i < kClients; ++i) {
      auto st = (*conn)->Exec(
          fmt::format("INSERT INTO Y0001 (CODIGO, NOMBRE) VALUES ('C{:04}', 'Client {}')", i, i),
          {});
      ASSERT_TRUE(st) << st.error().message();
    }
    for (int i = 0; i < kVessels; ++i) {
      auto st = (*conn)->Exec(
          fmt::format("INSERT INTO Y0002 (CODIGO, NOMBRE) VALUES ('V{:03}', 'Vessel {}')", i, i),
          {});
      ASSERT_TRUE(st) << st.error().message();
    }
    (void)(*conn)->Close();
    root_ = std::filesystem::path(::testing::TempDir()) /
            fmt::format("cycle-{}-{}", ::getpid(), ++runs_);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(state() / "tokens");
    std::filesystem::create_directories(root_ / "work" / "mappings");
    std::filesystem::copy(BRISVANE_EXAMPLE_MAPPINGS, root_ / "work" / "mappings" / "outbound",
                          std::filesystem::copy_options::recursive);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path state() const { return root_ / "home" / ".brisvane"; }

  // Company A (tenant A) talking to `apiUrl` (the fake's, or a proxy's in front of it) with a
  // token the fake issued; clients and vessels mapped. Rows are rejected while `reject_` is
  // set; the accepted ones are noted by table and id.
  void configure(testsupport::FakeBackend& fake, const std::string& apiUrl) {
    std::ofstream f(root_ / "home" / ".brisvane.yaml");
    f << "api_url: " << apiUrl << "\nfirebird:\n  firebird_host: " << server().Host
      << "\n  firebird_port: " << server().Port << "\n  firebird_user: " << server().User
      << "\ncompanies:\n  - name: A\n    tenant_id: A\n    database: \"" << database().path()
      << "\"\n";
    auto t = fake.IssueTokens("A");
    std::ofstream(state() / "tokens" / "A.json")
        << "{\"access_token\":\"" << t.access_token << "\",\"refresh_token\":\"" << t.refresh_token
        << "\",\"expires_at\":" << (::time(nullptr) + 3000) << ",\"api_url\":\"" << apiUrl
        << "\",\"tenant_name\":\"A\"}";
    fake.SetSyncConfig(R"([
      {"postgres_table":"clients","firebird_table":"Y0001","fields":[
        {"postgres_field":"firebird_id","firebird_field":"CODIGO","is_primary_key":true},
        {"postgres_field":"name","firebird_field":"NOMBRE"}]},
      {"postgres_table":"vessels","firebird_table":"Y0002","fields":[
        {"postgres_field":"firebird_id","firebird_field":"CODIGO","is_primary_key":true},
        {"postgres_field":"name","firebird_field":"NOMBRE"}]}])");
    {
      std::lock_guard<std::mutex> lock(mu_);
      accepted_.clear();
    }
    fake.SetPushRule(
        [this](std::string_view table, const Row& row, size_t) -> std::optional<std::string> {
          std::lock_guard<std::mutex> lock(mu_);
          if (reject_) return std::string("refused by the test");
          auto it = row.find("firebird_id");
          if (it != row.end() && it->second.IsText()) {
            accepted_[std::string(table)].insert(it->second.AsText());
          }
          return std::nullopt;
        });
  }

  void rejectRows(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    reject_ = on;
  }
  size_t accepted(const std::string& table) {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_[table].size();
  }

  // One cycle; `shell`, when given, runs first in a shell that then becomes the binary (to
  // set a limit on it).
  testsupport::ProcessResult syncOnce(const std::map<std::string, std::string>& env = {},
                                      const std::string& shell = "") {
    testsupport::ProcessOptions o;
    o.Env = testsupport::BaseEnv((root_ / "home").string());
    o.Env["FB_PASSWORD"] = server().Password;
    o.Env["LSAN_OPTIONS"] = "print_suppressions=0";
    for (const auto& [k, v] : env) o.Env[k] = v;
    o.Cwd = (root_ / "work").string();
    o.Timeout = std::chrono::seconds(60);
    if (shell.empty()) {
      o.Args = {"--sync-once"};
      return testsupport::RunProcess(BRISVANE_CLI, o);
    }
    o.Args = {"-c", shell + "; exec \"$0\" --sync-once", BRISVANE_CLI};
    return testsupport::RunProcess("/bin/sh", o);
  }

  // The company's line of the summary, or empty.
  static std::string summary(const testsupport::ProcessResult& r) {
    size_t at = r.Out.find(" A: inbound ");
    if (at == std::string::npos) return {};
    size_t begin = r.Out.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return r.Out.substr(begin, r.Out.find('\n', at) - begin);
  }

  // A normal cycle after the fault is gone ends well with every row on the backend.
  void nextCycleDeliversEverything() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      reject_ = false;
      accepted_.clear();
    }
    auto r = syncOnce();
    EXPECT_EQ(r.ExitCode, 0) << r.Out << r.err;
    EXPECT_EQ(accepted("clients"), size_t{kClients});
    EXPECT_EQ(accepted("vessels"), size_t{kVessels});
  }

  std::filesystem::path root_;

 private:
  static inline int runs_ = 0;
  std::mutex mu_;
  bool reject_ = false;
  std::map<std::string, std::set<std::string>> accepted_;
};

}  // namespace brisvane::fault
