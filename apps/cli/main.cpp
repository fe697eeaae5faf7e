// brisvane-cli: the first argument alone selects the command; anything else starts the
// dashboard.
#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "config/config.hpp"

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
    brisvane::cli::runLogin(cfg);
    return 0;
#else
    return unavailable("login");
#endif
  }
  if (argc > 1 && cmd == "logout") {
#ifdef BV_HAVE_LOGIN
    brisvane::cli::runLogout(cfg);
    return 0;
#else
    return unavailable("logout");
#endif
  }
  if (argc > 1 && (cmd == "--sync" || cmd == "--sync-once")) {
#ifdef BV_HAVE_SYNC
    brisvane::cli::runSyncLoop(cfg, cmd == "--sync-once");
    return 0;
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
  std::string_view first = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (first == "--version" || first == "version") {
    fmt::print("brisvane-cli 0.1.0\n");
    return 0;
  }
#ifdef BV_HAVE_SERVICE
  // Before the configuration: the service finds it from the program's folder.
  if (first == "service") return brisvane::cli::runService(argc, argv);
#endif
  auto cfg = brisvane::config::Load();
  if (!cfg) {
    fmt::print(stderr, "Error loading config: {}\n", cfg.error().message());
    return 1;
  }
  int status = run(argc, argv, *cfg);
  std::fflush(stdout);
  return status;
}
