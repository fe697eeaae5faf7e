// brisvane-cli: the first argument alone selects the command; help, version and unknown
// options are answered first; any other word starts the dashboard.
#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "check.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "usage.hpp"

#if __has_include("login.hpp")
#include "login.hpp"
#define BV_HAVE_LOGIN 1
#endif
#if __has_include("sync_loop.hpp")
#include "sync_loop.hpp"
#define BV_HAVE_SYNC 1
#endif
#if __has_include("service.hpp")
#include "service.hpp"
#define BV_HAVE_SERVICE 1
#endif
#if __has_include("dashboard.hpp")
#include "dashboard.hpp"
#define BV_HAVE_DASHBOARD 1
#endif

namespace {

// A command this build does not contain yet must never look as if it had worked.
[[maybe_unused]] int unavailable(std::string_view what) {
  fmt::print(stderr, "{} is not available in this build\n", what);
  return 1;
}

int run(int argc, char** argv, [[maybe_unused]] const brisvane::config::Config& cfg) {
  std::string_view cmd = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (argc > 1 && cmd == "login") {
#ifdef BV_HAVE_LOGIN
    return brisvane::cli::runLogin(cfg);
#else
    return unavailable("login");
#endif
  }
  if (argc > 1 && cmd == "logout") {
#ifdef BV_HAVE_LOGIN
    return brisvane::cli::runLogout(cfg);
#else
    return unavailable("logout");
#endif
  }
  if (argc > 1 && cmd == "check") return brisvane::cli::runCheck(cfg);
  if (argc > 1 && (cmd == "--sync" || cmd == "--sync-once")) {
#ifdef BV_HAVE_SYNC
    return brisvane::cli::runSyncLoop(cfg, cmd == "--sync-once");
#else
    return unavailable(cmd);
#endif
  }
#ifdef BV_HAVE_DASHBOARD
  return brisvane::cli::runDashboard(cfg);
#else
  return unavailable("the dashboard");
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (auto status = brisvane::cli::runInfoArgument(argv[1])) return *status;
  }
#ifdef BV_HAVE_SERVICE
  // Before the configuration: the service finds it from the program's folder.
  if (argc > 1 && std::string_view(argv[1]) == "service") {
    return brisvane::cli::runService(argc, argv);
  }
#endif
  auto cfg = brisvane::config::Load();
  if (!cfg) {
    fmt::print(stderr, "Error loading config: {}\n", cfg.error().message());
    return 1;
  }
  // check reports them among its own lines.
  if (argc < 2 || std::string_view(argv[1]) != "check") {
    for (const auto& w : cfg->Warnings) brisvane::plog("⚠ {}", w);
  }
  int status = run(argc, argv, *cfg);
  std::fflush(stdout);
  return status;
}
