#include "service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/log.hpp"
#include "login.hpp"
#include "platform/platform.hpp"
#include "platform/service.hpp"
#include "sync_loop.hpp"

namespace brisvane::cli {

namespace {

constexpr const char* kDisplayName = "brisvane sync agent";
constexpr const char* kLogName = "service.log";
constexpr uint64_t kLogMaxSize = 10485760;  // as the sync log
// How long uninstall waits for the running cycle before leaving the removal to the manager.
constexpr std::chrono::seconds kUninstallWait{120};

constexpr const char* kUsage =
    "usage: brisvane-cli service install [--account NAME]\n"
    "       brisvane-cli service uninstall\n"
    "       brisvane-cli service run\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

std::string folderOf(const std::string& path) {
  size_t sep = path.find_last_of("\\/");
  return sep == std::string::npos ? std::string(".") : path.substr(0, sep);
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

// What the agent reads from the environment; a service does not see variables set with setx
// until the machine restarts, so they travel in the service's own environment.
std::vector<std::pair<std::string, std::string>> secretsFromEnvironment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [name, value] : platform::environment()) {
    if ((name.size() == 11 && startsWithNoCase(name, "FB_PASSWORD")) ||
        startsWithNoCase(name, "VESKAR_API_KEY")) {
      out.emplace_back(name, value);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

int install(const std::string& account) {
  auto exe = platform::exe_path();
  if (!exe) {
    fmt::print(stderr, "✗ Failed to install the service: {}\n", exe.error().message());
    return 1;
  }
  const std::string folder = folderOf(*exe);
  platform::ServiceSettings settings;
  settings.name = kServiceName;
  settings.display_name = kDisplayName;
  settings.description =
      "Syncs the workshop's Firebird company databases with the veskar backend. Folder: " + folder;
  settings.arguments = {"service", "run"};
  settings.account = account;
  settings.environment = secretsFromEnvironment();
  if (!account.empty()) {
    // A mistyped name is told before anyone types a password for it.
    if (Status known = platform::check_account(account); !known) {
      fmt::print(stderr, "✗ Failed to install the service: {}\n", known.error().message());
      return 1;
    }
    auto pw = platform::read_secret(fmt::format("Password for {}: ", account));
    if (!pw) {
      fmt::print(stderr, "✗ Failed to install the service: {}\n", pw.error().message());
      return 1;
    }
    settings.password = std::move(*pw);
  }
  auto st = platform::install_service(settings);
  std::fill(settings.password.begin(), settings.password.end(), '\0');
  if (!st) {
    fmt::print(stderr, "✗ Failed to install the service: {}\n", st.error().message());
    if (st.error().message().find("already installed") != std::string::npos) {
      fmt::print(stderr, "  Run \"brisvane-cli service uninstall\" first.\n");
    }
    return 1;
  }

  std::vector<std::string> names;
  for (const auto& kv : settings.environment) names.push_back(kv.first);
  auto profile = platform::account_profile_dir(account);
  std::string home = profile ? *profile : std::string("(the account's profile folder)");
  // Only what the service manager holds: it may have kept another setting than asked.
  fmt::print("✓ Installed the service {} (\"{}\"): automatic{} start as {}{}.\n", kServiceName,
             kDisplayName, st->delayed_start ? " (delayed)" : "",
             account.empty() ? "LocalSystem" : account,
             st->restarts_on_failure ? ", restarted 60 s after a failure" : "");
  for (const auto& w : st->warnings) fmt::print("  ⚠ {}\n", w);
  fmt::print("  Program:       {} service run\n", *exe);
  fmt::print("  Folder:        {} (mappings\\outbound, service.log)\n", folder);
  fmt::print("  Configuration: {}\\.brisvane.yaml, or {}\\.brisvane.yaml when that is missing\n",
             home, folder);
  fmt::print("  State files:   {}\\.brisvane\\ (tokens, sync.log, failed rows)\n", home);
  if (names.empty()) {
    fmt::print(
        "  ⚠ No FB_PASSWORD or VESKAR_API_KEY* variable was set in this window: the "
        "service has none. Set them and install again.\n");
  } else {
    fmt::print("  Environment:   {} (readable by administrators only)\n", fmt::join(names, ", "));
  }
  fmt::print(
      "Start it with \"sc start {}\" or from the Services console; it also starts at "
      "boot.\n",
      kServiceName);
  return 0;
}

int uninstall() {
  auto removed = platform::uninstall_service(kServiceName, kUninstallWait,
                                             [](std::string_view msg) { fmt::print("{}\n", msg); });
  if (!removed) {
    fmt::print(stderr, "✗ Failed to remove the service: {}\n", removed.error().message());
    return 1;
  }
  if (!*removed) {
    fmt::print("The service {} is not installed.\n", kServiceName);
  } else {
    fmt::print("✓ Removed the service {}.\n", kServiceName);
  }
  return 0;
}

// A body that ends early (the configuration cannot be used) or exit() from a stop request:
// the reason is in the log; the event log and the file get their last lines before the
// process ends.
bool gBodyEnded = false;

void onExit() {
  if (gBodyEnded) return;
  platform::report_event(platform::EventType::error,
                         fmt::format("{} stopped with status 1; see {}", kDisplayName, kLogName));
  platform::finish_output_log();
}

int serviceBody() {
  auto exe = platform::exe_path();
  const std::string folder = exe ? folderOf(*exe) : std::string(".");
  // The manager starts services in the system folder; the mapping files, the service log and
  // a configuration file beside the program are found from the program's own folder.
  Status cd = platform::set_current_dir(folder);
  Status out = platform::start_output_log(platform::join_path(folder, kLogName), kLogMaxSize);
  if (!out) {
    platform::report_event(platform::EventType::warning,
                           fmt::format("no {}: {}", kLogName, out.error().message()));
  }
  std::atexit(onExit);
  Plog("Service {} started in {}", kServiceName, folder);
  if (!cd) Plog("⚠ {}", cd.error().message());
  platform::report_event(platform::EventType::info,
                         fmt::format("{} started in {}", kDisplayName, folder));

  auto dir = state::StateDir::AtHome();
  auto cfg = dir ? config::Load(*dir) : Result<config::Config>(dir.error());
  // The manager reports the service stopped as soon as the body returns: the log gets its
  // last lines first, or whoever reads it then may find them missing.
  auto endEarly = [] {
    std::fflush(stdout);
    platform::finish_output_log();
    return kExitConfig;
  };
  if (!cfg) {
    Plog("Error loading config: {}", cfg.error().message());
    return endEarly();
  }
  // The service's account has a profile of its own, where nobody ran `login`: it logs in
  // with the API keys of its environment at every start.
  if (runLogin(*cfg, *dir) == kExitConfig) return endEarly();
  const int status = runSyncLoop(
      *cfg, *dir, false,
      [](const CycleFailures& failures) {
        if (failures.empty()) return;
        std::string text = "sync cycle failed for " + std::to_string(failures.size()) +
                           (failures.size() == 1 ? " company" : " companies") + ":";
        for (const auto& f : failures) text += "\n" + f;
        platform::report_event(platform::EventType::error, text);
      },
      /*console=*/false);
  platform::report_event(platform::EventType::info, fmt::format("{} stopped", kDisplayName));
  // The loop's own last line has no time; the log says when the service ended.
  Plog("Service {} stopped", kServiceName);
  std::fflush(stdout);
  platform::finish_output_log();
  gBodyEnded = true;
  return status;
}

int run() {
  auto rc = platform::run_service(kServiceName, serviceBody);
  if (!rc) {
    fmt::print(stderr,
               "service run: {}. Windows starts it once it is installed (brisvane-cli service "
               "install); to sync in this window use --sync.\n",
               rc.error().message());
    return 2;
  }
  return *rc;
}

}  // namespace

int RunService(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 2, argv + argc);
  std::string account;
  if (args.empty()) return usage();
  if (args[0] == "install") {
    if (args.size() == 3 && args[1] == "--account" && !args[2].empty()) {
      account = args[2];
    } else if (args.size() != 1) {
      return usage();
    }
  } else if ((args[0] != "uninstall" && args[0] != "run") || args.size() != 1) {
    return usage();
  }
  if (!platform::services_supported()) {
    std::fputs("The service commands are only available on Windows.\n", stderr);
    return 2;
  }
  if (args[0] == "install") return install(account);
  if (args[0] == "uninstall") return uninstall();
  return run();
}

}  // namespace brisvane::cli
