// brisvane-cli: the first argument alone selects the command; help, version and unknown
// options are answered first; any other word starts the dashboard. Every command returns its
// exit status here, the process's one way out.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "dashboard.hpp"
#include "dry_run.hpp"
#include "exit_status.hpp"
#include "failed_rows.hpp"
#include "login.hpp"
#include "service.hpp"
#include "state/state_dir.hpp"
#include "status.hpp"
#include "sync_loop.hpp"
#include "usage.hpp"

namespace {

namespace cli = brisvane::cli;

int run(std::string_view cmd, const std::vector<std::string>& rest, const cli::SyncOptions& sync,
        const brisvane::config::Config& cfg, const brisvane::state::StateDir& dir) {
  if (cmd == "status") return cli::RunStatus(cfg, dir, rest);
  if (cmd == "failed") return cli::RunFailed(cfg, dir, rest);
  if (cmd == "login") return cli::runLogin(cfg, dir);
  if (cmd == "logout") return cli::runLogout(cfg, dir);
  if (cmd == "check") return cli::RunCheck(cfg, dir);
  if (cmd == "--sync-once" && sync.DryRun) return cli::RunDryRun(cfg, dir);
  if (cmd == "--sync" || cmd == "--sync-once")
    return cli::runSyncLoop(cfg, dir, cmd == "--sync-once");
  return cli::RunDashboard(cfg, dir);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view cmd = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (argc > 1) {
    if (auto status = cli::RunInfoArgument(cmd)) return *status;
  }
  // Before the configuration: the service finds it from the program's folder.
  if (cmd == "service") return cli::RunService(argc, argv);
  const std::vector<std::string> rest(argv + std::min(argc, 2), argv + argc);
  cli::SyncOptions sync;
  if (cmd == "--sync" || cmd == "--sync-once") {
    auto o = cli::ReadSyncOptions(cmd, rest);
    if (!o) return o.error();
    sync = *o;
  }

  auto dir = brisvane::state::StateDir::AtHome();
  auto cfg =
      dir ? brisvane::config::Load(*dir) : brisvane::Result<brisvane::config::Config>(dir.error());
  if (!cfg) {
    fmt::print(stderr, "Error loading config: {}\n", cfg.error().message());
    return cli::kExitConfig;
  }
  // check reports them among its own lines.
  if (cmd != "check") {
    for (const auto& w : cfg->Warnings) brisvane::Plog("⚠ {}", w);
  }
  const int status = run(cmd, rest, sync, *cfg, *dir);
  std::fflush(stdout);
  return status;
}
