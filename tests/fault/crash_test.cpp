// SIGKILL at random moments while the failed-row file, a token file and the outbound journal
// are being rewritten: afterwards every file holds its old or its new content, and loads.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "figures.hpp"
#include "process.hpp"

namespace brisvane::fault {
namespace {

namespace fs = std::filesystem;
using testsupport::BaseEnv;
using testsupport::ProcessOptions;
using testsupport::RunProcess;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// BRISVANE_FAULT_KILLS overrides the count for a quick look.
int killCount() {
  const char* v = std::getenv("BRISVANE_FAULT_KILLS");
  return v != nullptr ? std::atoi(v) : 1000;
}

TEST(CrashConsistency, KilledWritersLeaveOldOrNewContent) {
  const int kKills = killCount();
  const fs::path root = fs::path(::testing::TempDir()) / ("crash-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path home = root / "home", variants = root / "variants";
  fs::create_directories(home);
  fs::create_directories(variants);

  ProcessOptions o;
  o.Env = BaseEnv((root / "scratch").string());
  o.Env["LSAN_OPTIONS"] = "print_suppressions=0";
  o.Args = {"variants", variants.string()};
  fs::create_directories(root / "scratch");
  auto v = RunProcess(BRISVANE_STATE_WRITER, o);
  ASSERT_EQ(v.ExitCode, 0) << v.err;

  struct File {
    fs::path path;
    std::vector<std::string> Allowed;
  };
  const fs::path state = home / ".brisvane";
  std::vector<File> files = {
      {state / "failed_inbound.json",
       {readAll(variants / "failed.1"), readAll(variants / "failed.300")}},
      {state / "tokens" / "Acme.json",
       {readAll(variants / "token.0"), readAll(variants / "token.1")}},
      {state / "outbound_journal_Acme.json",
       {readAll(variants / "journal.0"), readAll(variants / "journal.1")}},
  };

  std::mt19937 rng(20251215);
  std::uniform_int_distribution<int> delayUs(0, 60000);
  o.Env = BaseEnv(home.string());
  o.Env["LSAN_OPTIONS"] = "print_suppressions=0";
  o.Args = {"loop"};
  o.HookWhenStdoutHas = "writing\n";
  long corrupt = 0, seen = 0;
  for (int k = 0; k < kKills; ++k) {
    const int wait = delayUs(rng);
    o.Hook = [wait](int pid) {
      ::usleep(static_cast<useconds_t>(wait));
      ::kill(pid, SIGKILL);
    };
    auto r = RunProcess(BRISVANE_STATE_WRITER, o);
    ASSERT_EQ(r.Signal, SIGKILL) << r.err;
    figures().Kills++;
    for (const File& f : files) {
      if (!fs::exists(f.path)) continue;  // killed before its first write
      ++seen;
      const std::string now = readAll(f.path);
      if (std::find(f.Allowed.begin(), f.Allowed.end(), now) == f.Allowed.end()) {
        ++corrupt;
        ADD_FAILURE() << f.path << " after kill " << k << " holds " << now.size() << " bytes";
      }
    }
  }
  figures().Scenarios++;
  figures().CorruptFiles += corrupt;
  EXPECT_GT(seen, kKills);  // the files were there to check, most of the time

  // Killed writers leave temporary files behind; the next complete write of each file
  // removes them.
  auto temporaries = [&] {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(state)) {
      if (e.path().filename().string().find(".tmp-") != std::string::npos) ++n;
    }
    return n;
  };
  const size_t leftovers = temporaries();
  o.Hook = nullptr;
  o.Args = {"once"};
  auto once = RunProcess(BRISVANE_STATE_WRITER, o);
  ASSERT_EQ(once.ExitCode, 0) << once.err;
  EXPECT_EQ(temporaries(), 0u);
  std::printf(
      "crash consistency: %d kills, %ld file checks, %ld corrupt, %zu temporary files left by "
      "killed writers, removed by the next write\n",
      kKills, seen, corrupt, leftovers);
  fs::remove_all(root);
}

}  // namespace
}  // namespace brisvane::fault
