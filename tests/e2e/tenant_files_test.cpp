#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "process.hpp"

namespace brisvane {
namespace {

namespace fs = std::filesystem;

// Pairs of companies that would share one of the files kept per company, each kind of file
// on its own and all at once, refused before any company runs; the others still run.
TEST(TenantFiles, CompaniesThatWouldShareAFileAreRefused) {
  const fs::path home =
      fs::path(::testing::TempDir()) / ("tenantfiles-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  struct Company {
    const char* name;
    const char* tenant;
  } companies[] = {
      {"Taller Sur", "sur"},
      {"taller_sur", "sur-2"},  // token file and journal (by name)
      {"C", "x.y"},
      {"D", "x/y"},  // failed-row and status files (by tenant ID)
      {"E", "ACME"},
      {"F", "acme"},  // the same, by letter case alone
      {"G", "g"},     // shares nothing: runs
      {"P.Q", "pq"},
      {"p/q", "PQ"},  // every file
  };
  // A database nobody listens for: the company that runs fails fast.
  std::ofstream cfg(home / ".brisvane.yaml");
  cfg << "api_url: http://127.0.0.1:9\nfirebird:\n  firebird_host: 127.0.0.1\n"
         "  firebird_port: 9\ncompanies:\n";
  for (const auto& c : companies) {
    cfg << "  - name: \"" << c.name << "\"\n    tenant_id: \"" << c.tenant << "\"\n    database: /"
        << c.tenant << ".fdb\n";
  }
  cfg.close();

  testsupport::ProcessOptions o;
  o.Args = {"--sync-once"};
  o.Env = testsupport::BaseEnv(home.string());
  o.Cwd = home.string();
  auto r = testsupport::RunProcess(BRISVANE_CLI, o);
  fs::remove_all(home);

  EXPECT_EQ(r.ExitCode, 2);
  auto lines = testsupport::StripLogPrefix(r.err);
  const std::vector<std::string> refused = {
      "✗ Company Taller Sur skipped: its token file and outbound journal would be the same as "
      "taller_sur's",
      "✗ Company taller_sur skipped: its token file and outbound journal would be the same as "
      "Taller Sur's",
      "✗ Company C skipped: its failed-row file and status file would be the same as D's",
      "✗ Company D skipped: its failed-row file and status file would be the same as C's",
      "✗ Company E skipped: its failed-row file and status file would be the same as F's",
      "✗ Company F skipped: its failed-row file and status file would be the same as E's",
  };
  ASSERT_EQ(lines.size(), refused.size() + 7) << r.err;
  for (size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(lines[i], refused[i]);
  EXPECT_EQ(lines[6], "=== Syncing company: G ===");
  EXPECT_EQ(lines[7], "Database: /g.fdb");
  EXPECT_TRUE(lines[8].starts_with("✗ G: no stored token")) << lines[8];
  EXPECT_TRUE(lines[9].starts_with("✗ Firebird connection failed for G: ")) << lines[9];
  EXPECT_TRUE(lines[10].starts_with("✗ Failed to send heartbeat for G: ")) << lines[10];
  EXPECT_EQ(lines[11],
            "✗ Company P.Q skipped: its token file, failed-row file, outbound journal and status "
            "file would be the same as p/q's");
  EXPECT_EQ(lines[12],
            "✗ Company p/q skipped: its token file, failed-row file, outbound journal and status "
            "file would be the same as P.Q's");
}

}  // namespace
}  // namespace brisvane
