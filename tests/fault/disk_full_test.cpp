// A disk that refuses to grow a file (RLIMIT_FSIZE): every state file keeps its old content
// and the write reports the failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "agent_cycle.hpp"
#include "auth/token.hpp"
#include "figures.hpp"
#include "outbound/journal.hpp"
#include "platform/platform.hpp"
#include "state/failed_inbound.hpp"
#include "temp_home.hpp"

namespace brisvane::fault {
namespace {

TEST(DiskFull, StateFilesKeepTheirOldContentAndTheFailureIsReported) {
  testsupport::TempHome home;
  auto store = state::NewDefaultFailedInbound(home.Dir());
  ASSERT_TRUE(store.has_value());
  state::FailedCollection small, big;
  small["clients"].Rows.push_back(R"({"firebird_id":"C1"})");
  for (int i = 0; i < 500; ++i) {
    big["clients"].Rows.push_back(fmt::format(R"({{"firebird_id":{}}})", i));
  }
  ASSERT_TRUE((*store)->Save(small).has_value());
  ASSERT_TRUE(auth::SaveToken(home.Dir(), {"access", "refresh", 1, "http://127.0.0.1:1", "Acme"})
                  .has_value());
  auto jpath = outbound::JournalPath(home.Dir(), "Acme");
  ASSERT_TRUE(jpath.has_value());
  {
    auto j = outbound::Journal::Open(*jpath, 1);
    ASSERT_TRUE(j.has_value());
    ASSERT_TRUE(j->Record("q1", {"done", "t", "r", "1", 1}).has_value());
  }
  const std::string oldFailed = *platform::read_file((*store)->Path());
  const std::string oldToken = *platform::read_file(*auth::storePath(home.Dir(), "Acme"));
  const std::string oldJournal = *platform::read_file(*jpath);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the process
    rlimit lim{2048, 2048};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    std::string report;
    auto note = [&](const Status& st) {
      report += st ? std::string("ok") : st.error().message();
      report += '\n';
    };
    note((*store)->Save(big));
    note(auth::SaveToken(home.Dir(),
                         {std::string(5000, 'a'), "r", 2, "http://127.0.0.1:1", "Acme"}));
    auto j = outbound::Journal::Open(*jpath, 1);
    if (j) note(j->Record("q2", {"done", std::string(3000, 't'), "r", "1", 1}));
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << report;

  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = report.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(report.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 3u) << report;
  EXPECT_TRUE(lines[0].starts_with("failed to write failed inbound state: write ")) << lines[0];
  EXPECT_NE(lines[0].find("File too large"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("File too large"), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("failed to write outbound journal ")) << lines[2];

  figures().Scenarios += 3;
  long corrupt = 0;
  corrupt += *platform::read_file((*store)->Path()) != oldFailed;
  corrupt += *platform::read_file(*auth::storePath(home.Dir(), "Acme")) != oldToken;
  corrupt += *platform::read_file(*jpath) != oldJournal;
  figures().CorruptFiles += corrupt;
  EXPECT_EQ(corrupt, 0);
  // Nor does a failed write leave its temporary file behind.
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

// Rows the backend rejected while the failed-row file cannot grow are not kept anywhere: the
// cycle must say so and fail, not count them as kept, and the next cycle reads them again.
class DiskFullCycle : public AgentCycle {};

TEST_F(DiskFullCycle, RejectedRowsThatCannotBeKeptFailTheCycle) {
  testsupport::FakeBackend fake;
  configure(fake, fake.Url());
  rejectRows(true);
  // 16 KiB: room for the 20 vessels with why each was rejected, far less than the 300
  // rejected clients need. The limit ends the process with SIGXFSZ unless the signal is
  // ignored, as a full disk would not.
  auto r = syncOnce({}, "trap '' XFSZ; ulimit -f 16");
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 2) << r.Out << r.err;
  const std::string line = summary(r);
  // The 20 vessels still fit in the file.
  EXPECT_TRUE(
      line.starts_with("  ✗ A: inbound ✗ 1 of 2 tables, 320 rows pushed, 20 rejected and "
                       "kept, 300 rejected and not kept: 300 rows of clients rejected and "
                       "not kept for a retry: failed to write failed inbound state: "))
      << line;
  EXPECT_NE(r.err.find("Failed to save failed inbound rows for clients: failed to write failed "
                       "inbound state: write "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
  figures().Scenarios += 1;

  nextCycleDeliversEverything();
}

}  // namespace
}  // namespace brisvane::fault
