#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/platform.hpp"
#include "process.hpp"

namespace brisvane {
namespace {

namespace fs = std::filesystem;

class SyncLock : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::path(::testing::TempDir()) / ("synclock-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / ".brisvane");
    // A database nobody listens for: the company fails fast and the cycle ends.
    std::ofstream(home_ / ".brisvane.yaml")
        << "api_url: http://127.0.0.1:9\nfirebird:\n  firebird_host: 127.0.0.1\n"
           "  firebird_port: 9\ncompanies:\n  - name: A\n    tenant_id: a\n    database: /x.fdb\n";
  }
  void TearDown() override { fs::remove_all(home_); }

  testsupport::ProcessResult syncOnce() {
    testsupport::ProcessOptions o;
    o.Args = {"--sync-once"};
    o.Env = testsupport::BaseEnv(home_.string());
    o.Cwd = home_.string();
    return testsupport::RunProcess(BRISVANE_CLI, o);
  }

  fs::path home_;
};

TEST_F(SyncLock, SecondCycleIsSkippedWhileOneRuns) {
  auto held = platform::try_lock_file((home_ / ".brisvane" / "sync.lock").string(), "pid 4242");
  ASSERT_TRUE(held && held->held());
  auto r = syncOnce();
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out, "");
  auto lines = testsupport::StripLogPrefix(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0], "⚠ Another sync is running for this user (pid 4242); this cycle is skipped");
}

TEST_F(SyncLock, LockLeftByADeadProcessIsTakenOver) {
  std::ofstream(home_ / ".brisvane" / "sync.lock") << "pid 99999999";
  auto r = syncOnce();
  EXPECT_EQ(r.ExitCode, 2);  // the company failed
  EXPECT_TRUE(r.Out.starts_with("Initializing sync environment...\nSummary:\n  ✗ A: inbound ✗ "))
      << r.Out;
  EXPECT_TRUE(r.Out.ends_with("\nAll companies processed.\n")) << r.Out;
  EXPECT_NE(r.err.find("✗ Firebird connection failed for A: "), std::string::npos) << r.err;
}

// A lock that cannot be taken for any other reason than another agent holding it stops the
// cycle: running without it could let two agents sync the same company at once.
TEST_F(SyncLock, LockThatCannotBeTakenStopsTheCycle) {
  fs::create_directories(home_ / ".brisvane" / "sync.lock");
  auto r = syncOnce();
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Out, "");
  auto lines = testsupport::StripLogPrefix(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_TRUE(lines[0].starts_with("✗ Sync cycle not run: cannot take the sync lock: "))
      << lines[0];
  EXPECT_NE(lines[0].find("sync.lock"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace brisvane
