#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "process.hpp"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testsupport::BaseEnv;
using testsupport::ProcessOptions;
using testsupport::RunProcess;
using testsupport::StripLogPrefix;

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::path(::testing::TempDir()) /
            ("dispatch-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  testsupport::ProcessResult run(std::vector<std::string> args) {
    ProcessOptions o;
    o.args = std::move(args);
    o.env = BaseEnv(home_.string());
    o.cwd = home_.string();
    o.timeout = std::chrono::seconds(30);
    return RunProcess(BRISVANE_CLI, o);
  }

  fs::path home_;
};

TEST_F(Dispatch, MalformedConfigFailsEveryCommand) {
  std::ofstream(home_ / ".brisvane.yaml") << "companies: [\n";
  for (auto args : std::vector<std::vector<std::string>>{
           {"login"}, {"logout"}, {"--sync"}, {"--sync-once"}, {}, {"other"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 1) << (args.empty() ? "" : args[0]);
    EXPECT_TRUE(r.err.starts_with("Error loading config: While parsing config: ")) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Dispatch, LogoutWithEmptyHomePrintsNothing) {
  for (auto args : std::vector<std::vector<std::string>>{{"logout"}, {"logout", "--sync"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Dispatch, IncompleteConfigEndsSyncAndLoginBeforeAnyOutput) {
  std::string want =
      "CLI not configured. Create " + (home_ / ".brisvane.yaml").string() + " first.";
  for (auto args : std::vector<std::vector<std::string>>{
           {"--sync-once"}, {"--sync"}, {"login"}, {"--sync-once", "extra", "args"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    auto lines = StripLogPrefix(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0], want);
    EXPECT_NE(r.err, lines[0] + "\n") << "the line carries the date-time prefix";
  }
}

// Anything but the four exact words starts the dashboard, which needs a terminal.
TEST_F(Dispatch, OtherWordsStartTheDashboard) {
  for (auto args : std::vector<std::vector<std::string>>{
           {}, {"LOGIN"}, {"sync"}, {"--sync-once2"}, {""}, {"logout "}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("Error running program: ")) << r.err;
    EXPECT_EQ(r.out.find("CLI not configured"), std::string::npos);
  }
}

// The service commands need Windows; wrong forms get the usage first, on any system. Neither
// reads the configuration, so a broken file does not matter.
TEST_F(Dispatch, ServiceCommandsSayTheyAreForWindows) {
  std::ofstream(home_ / ".brisvane.yaml") << "companies: [\n";
  const std::string usage =
      "usage: brisvane-cli service install [--account NAME]\n"
      "       brisvane-cli service uninstall\n"
      "       brisvane-cli service run\n";
  const std::string windowsOnly = "The service commands are only available on Windows.\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{"service", "install"}, windowsOnly},
           {{"service", "install", "--account", "taller"}, windowsOnly},
           {{"service", "uninstall"}, windowsOnly},
           {{"service", "run"}, windowsOnly},
           {{"service"}, usage},
           {{"service", "start"}, usage},
           {{"service", "INSTALL"}, usage},
           {{"service", "install", "--account"}, usage},
           {{"service", "install", "--account", ""}, usage},
           {{"service", "install", "extra"}, usage},
           {{"service", "run", "--sync"}, usage},
       }) {
    auto r = run(c.args);
    std::string line = c.args.size() > 1 ? c.args[1] : "";
    EXPECT_EQ(r.exit_code, 2) << line;
    EXPECT_EQ(r.out, "") << line;
    EXPECT_EQ(r.err, c.err) << line;
  }
}

TEST_F(Dispatch, VersionNeedsNoConfiguration) {
  std::ofstream(home_ / ".brisvane.yaml") << "companies: [\n";
  for (auto args : std::vector<std::vector<std::string>>{{"--version"}, {"version"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "brisvane-cli 0.1.0\n");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace brisvane
