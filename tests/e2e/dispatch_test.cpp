/*
 * Runs the built program with different arguments and checks how the first words choose a command,
 * through the exit status and the two output streams. Each test starts in an empty home folder
 * that doubles as the working directory, and writes a configuration file there if it needs one.
 * The broken file, an unclosed list, serves as a probe: a command that reads the configuration
 * fails on it with status 1, and one that does not runs as usual. In these tests status 2 marks a
 * refused command line.
 */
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
    // A process id can recur, so a folder left by an earlier run is removed before the test relies
    // on an empty home.
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  // Runs the program with the home folder also as working directory, so both places a
  // configuration is read from are the same one.
  testsupport::ProcessResult run(std::vector<std::string> args) {
    ProcessOptions o;
    o.Args = std::move(args);
    o.Env = BaseEnv(home_.string());
    o.Cwd = home_.string();
    o.Timeout = std::chrono::seconds(30);
    return RunProcess(BRISVANE_CLI, o);
  }

  fs::path home_;
};

TEST_F(Dispatch, MalformedConfigFailsEveryCommand) {
  std::ofstream(home_ / ".brisvane.yaml") << "companies: [\n";
  // The empty list means no arguments at all, and an unknown word is included too: for all of
  // these the configuration is loaded before the command is chosen. The label below has to guard
  // args[0] because of the empty list.
  for (auto args : std::vector<std::vector<std::string>>{
           {"login"}, {"logout"}, {"--sync"}, {"--sync-once"}, {}, {"other"}}) {
    auto r = run(args);
    EXPECT_EQ(r.ExitCode, 1) << (args.empty() ? "" : args[0]);
    EXPECT_TRUE(r.err.starts_with("Error loading config: While parsing config: ")) << r.err;
    EXPECT_EQ(r.Out, "");
  }
}

TEST_F(Dispatch, LogoutWithEmptyHomePrintsNothing) {
  // The first word decides: a trailing --sync does not start a sync, and having nothing stored to
  // log out from is not an error.
  for (auto args : std::vector<std::vector<std::string>>{{"logout"}, {"logout", "--sync"}}) {
    auto r = run(args);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Dispatch, IncompleteConfigEndsSyncAndLoginBeforeAnyOutput) {
  std::string want =
      "CLI not configured. Create " + (home_ / ".brisvane.yaml").string() + " first.";
  // Plain words after --sync-once do not change the outcome, while an unknown option there is
  // refused, as the help test shows.
  for (auto args : std::vector<std::vector<std::string>>{
           {"--sync-once"}, {"--sync"}, {"login"}, {"--sync-once", "extra", "args"}}) {
    auto r = run(args);
    EXPECT_EQ(r.ExitCode, 1) << args[0];
    EXPECT_EQ(r.Out, "") << args[0];
    // StripLogPrefix leaves the bare messages, so the comparison does not depend on the time of
    // the run. The last check of the loop then confirms that a prefix was there to strip.
    auto lines = StripLogPrefix(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0], want);
    EXPECT_NE(r.err, lines[0] + "\n") << "the line carries the date-time prefix";
  }
}

// Any other word starts the dashboard, which needs a terminal.
TEST_F(Dispatch, OtherWordsStartTheDashboard) {
  // Command words match exactly: another case, a trailing space or an empty string makes an
  // ordinary word, not a command. A word with a leading dash is refused instead, as --SYNC is in
  // the next test.
  for (auto args : std::vector<std::vector<std::string>>{
           {}, {"LOGIN"}, {"sync"}, {""}, {"logout "}, {"HELP"}}) {
    auto r = run(args);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_TRUE(r.err.starts_with("Error running program: ")) << r.err;
    // With no configuration file present, the failure must come from the missing terminal and not
    // from the check that sync and login make.
    EXPECT_EQ(r.Out.find("CLI not configured"), std::string::npos);
  }
}

// Help and version work whatever the configuration holds (here: a file that cannot be
// parsed); an unknown option is refused before anything else happens.
TEST_F(Dispatch, HelpVersionAndUnknownOptions) {
  std::ofstream(home_ / ".brisvane.yaml") << "companies: [\n";
  struct Case {
    std::vector<std::string> Args;
    int status;
    // Prefixes of the two streams; an empty one means that the stream must be empty.
    std::string OutStarts, ErrStarts;
  } cases[] = {
      {{"--help"}, 0, "Usage: brisvane-cli [command]\n", ""},
      {{"-h"}, 0, "Usage: brisvane-cli [command]\n", ""},
      {{"help"}, 0, "Usage: brisvane-cli [command]\n", ""},
      {{"--help", "login"}, 0, "Usage: brisvane-cli [command]\n", ""},
      {{"--version"}, 0, "brisvane-cli 0.1.0\n", ""},
      {{"version"}, 0, "brisvane-cli 0.1.0\n", ""},
      {{"--sync-once2"}, 2, "", "unknown option --sync-once2\n\nUsage: brisvane-cli [command]\n"},
      {{"-v"}, 2, "", "unknown option -v\n\nUsage: brisvane-cli [command]\n"},
      {{"-"}, 2, "", "unknown option -\n\nUsage: brisvane-cli [command]\n"},
      {{"--SYNC"}, 2, "", "unknown option --SYNC\n\nUsage: brisvane-cli [command]\n"},
      // A dry run is one cycle; a mistyped one must not run a real cycle.
      {{"--sync", "--dry-run"},
       2,
       "",
       "--dry-run works only with --sync-once (one cycle): brisvane-cli --sync-once --dry-run\n\n"
       "Usage: brisvane-cli [command]\n"},
      {{"--dry-run", "--sync-once"},
       2,
       "",
       "--dry-run goes after --sync-once: brisvane-cli --sync-once --dry-run\n\nUsage: "},
      {{"--sync-once", "--dry-rn"},
       2,
       "",
       "unknown option --dry-rn for --sync-once\n\nUsage: brisvane-cli [command]\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.Args);
    EXPECT_EQ(r.ExitCode, c.status) << c.Args[0];
    EXPECT_TRUE(r.Out.starts_with(c.OutStarts)) << c.Args[0] << ": " << r.Out;
    EXPECT_TRUE(r.err.starts_with(c.ErrStarts)) << c.Args[0] << ": " << r.err;
    // Every string starts with the empty string, so an empty expectation needs this equality to
    // test anything.
    if (c.OutStarts.empty()) {
      EXPECT_EQ(r.Out, "") << c.Args[0];
    }
    if (c.ErrStarts.empty()) {
      EXPECT_EQ(r.err, "") << c.Args[0];
    }
  }
  // The usage names what an installer looks for.
  auto help = run({"--help"});
  for (const char* part :
       {"check", "login", "--sync-once", "--sync-once --dry-run", "--sync", "logout",
        ".brisvane.yaml", "FB_PASSWORD", "VESKAR_API_KEY_<TENANT>", "Exit status",
        "mappings/outbound", "sync.log", "service install [--account NAME]", "service uninstall"}) {
    EXPECT_NE(help.Out.find(part), std::string::npos) << part;
  }
#if !defined(_WIN32)
  // On other systems the usage still lists the service commands and marks them.
  EXPECT_NE(help.Out.find("(Windows only)"), std::string::npos) << help.Out;
#endif
}

// Unknown keys are reported on every command and do not stop it.
TEST_F(Dispatch, ConfigWarningsDoNotStopTheCommand) {
  std::ofstream(home_ / ".brisvane.yaml") << "company:\n  - name: A\n";
  // With no stored tokens logout prints nothing of its own, so the warning must be the one line on
  // standard error.
  auto r = run({"logout"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(StripLogPrefix(r.err), std::vector<std::string>{"⚠ unknown key 'company' in " +
                                                            (home_ / ".brisvane.yaml").string() +
                                                            " line 1; did you mean 'companies'?"});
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
  // Standard error is compared whole, so a form that belongs to one group cannot also print the
  // other group's message.
  struct Case {
    std::vector<std::string> Args;
    std::string err;
  };
  // The form is judged before the system: a wrong case, a missing or empty account name or a
  // surplus word gives the usage, and just the well-formed commands get as far as the Windows
  // message.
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
    auto r = run(c.Args);
    // Labels a failure with the subcommand; the bare service form has none.
    std::string line = c.Args.size() > 1 ? c.Args[1] : "";
    EXPECT_EQ(r.ExitCode, 2) << line;
    EXPECT_EQ(r.Out, "") << line;
    EXPECT_EQ(r.err, c.err) << line;
  }
}

TEST_F(Dispatch, VersionNeedsNoConfiguration) {
  // Compares the whole output here, where the table of the help test looks just at its start.
  std::ofstream(home_ / ".brisvane.yaml") << "companies: [\n";
  for (auto args : std::vector<std::vector<std::string>>{{"--version"}, {"version"}}) {
    auto r = run(args);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out, "brisvane-cli 0.1.0\n");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace brisvane
