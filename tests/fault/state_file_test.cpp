// Something other than a regular file where the agent keeps one of its files: a FIFO would
// hang the cycle for good while it holds the sync lock, a link would make it write through to
// whatever it points at. Each is refused, named, and the file pointed at is left alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "agent_cycle.hpp"
#include "figures.hpp"

namespace brisvane::fault {
namespace {

namespace fs = std::filesystem;

class StateFiles : public AgentCycle {};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST_F(StateFiles, AFifoOrALinkIsRefusedNamedAndNeverWaitedOn) {
  struct Case {
    const char* What;
    const char* File;  // under the state folder
    bool Link;         // a link to a file outside; else a FIFO
    int ExitCode;
    std::string Said;  // a line of standard error holds this, then the path
  };
  const Case cases[] = {
      // The sync log is a record, not data: the cycle runs without it, warned.
      {"sync log FIFO", "sync.log", false, 0, "⚠ Failed to create sync logger: "},
      {"sync log link", "sync.log", true, 0, "⚠ Failed to create sync logger: "},
      {"sync lock FIFO", "sync.lock", false, 2,
       "✗ Sync cycle not run: cannot take the sync lock: "},
      {"sync lock link", "sync.lock", true, 2, "✗ Sync cycle not run: cannot take the sync lock: "},
      {"failed-row file FIFO", "failed_inbound.json", false, 2,
       "Retry failed inbound error: failed to load failed inbound state: "},
      {"failed-row file link", "failed_inbound.json", true, 2,
       "Retry failed inbound error: failed to load failed inbound state: "},
      {"outbound journal FIFO", "outbound_journal_A.json", false, 2,
       "✗ Outbound sync failed for A: "},
      {"token FIFO", "tokens/A.json", false, 2,
       "✗ A: stored token for tenant \"A\" is unreadable: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    testsupport::FakeBackend fake;
    configure(fake, fake.Url());
    const fs::path path = state() / c.File;
    const fs::path outside = root_ / "outside.txt";
    std::ofstream(outside) << "not the agent's";
    fs::remove(path);
    if (c.Link) {
      fs::create_symlink(outside, path);
    } else {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }

    auto r = syncOnce();
    ASSERT_FALSE(r.TimedOut) << "hung on " << path;
    EXPECT_EQ(r.ExitCode, c.ExitCode) << r.Out << r.err;
    const std::string named = "open " + path.string() + ": " +
                              (c.Link ? "a symbolic link, which is not followed" : "a FIFO") +
                              ", not a regular file";
    bool found = false;
    for (const auto& l : testsupport::StripLogPrefix(r.err)) {
      if (l.starts_with(c.Said) && l.find(named) != std::string::npos) found = true;
    }
    EXPECT_TRUE(found) << c.Said << "…" << named << "\n" << r.err;
    EXPECT_EQ(slurp(outside), "not the agent's");
    figures().Scenarios += 1;

    fs::remove(path);
    if (std::string_view(c.File) == "tokens/A.json") configure(fake, fake.Url());
    nextCycleDeliversEverything();
  }
}

}  // namespace
}  // namespace brisvane::fault
