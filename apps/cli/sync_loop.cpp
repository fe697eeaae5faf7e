#include "sync_loop.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "api/client.hpp"
#include "auth/token.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "firebird/connection.hpp"
#include "logger/logger.hpp"
#include "outbound/client.hpp"
#include "outbound/engine.hpp"
#include "platform/platform.hpp"
#include "state/failed_inbound.hpp"
#include "sync/engine.hpp"

namespace brisvane::cli {

namespace {

constexpr const char* kCLIVersion = "0.1.0";
constexpr const char* kMappingsDir = "mappings/outbound";

// Plain lines on standard output, flushed at once: an operator (or a supervisor reading a
// pipe) sees each step when it happens.
template <class... Args>
void say(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(f, std::forward<Args>(args)...);
  std::fflush(stdout);
}

void requireConfigured(const config::Config& cfg) {
  if (!cfg.IsConfigured()) {
    plog_fatal("CLI not configured. Create {} first.", config::ConfigPath());
  }
}

std::vector<std::string> companyNames(const config::Config& cfg) {
  std::vector<std::string> names;
  for (const auto& c : cfg.Companies) names.push_back(c.Name);
  return names;
}

// The company's first failure, empty when everything went well.
std::string syncCompany(const config::Config& cfg, const config::CompanyConfig& company,
                        logger::Logger* syncLog, state::FailedInbound* failed) {
  plog("=== Syncing company: {} ===", company.Name);
  plog("Database: {}", company.Database);

  auto conn = firebird::NewConnection(cfg.FirebirdDSN(company.Database));
  if (!conn) {
    plog("✗ Firebird connection failed for {}: {}", company.Name, conn.error().message());
    if (syncLog != nullptr) {
      logger::Entry e;
      e.TenantID = company.TenantID;
      e.Company = company.Name;
      e.Direction = "inbound";
      e.Status = "failed";
      e.Errors.push_back(fmt::format("firebird connection failed: {}", conn.error().message()));
      (void)syncLog->Log(std::move(e));
    }
    return fmt::format("firebird connection failed: {}", conn.error().message());
  }
  std::string firstFailure;
  auto noteFailure = [&firstFailure](std::string_view what, const Error& err) {
    if (firstFailure.empty()) firstFailure = fmt::format("{}: {}", what, err.message());
  };
  firebird::Connection& fb = **conn;

  api::Client apiClient = api::NewClient(cfg.APIURL, company.Name);

  std::string inboundStatus = "success";
  {
    sync::Engine engine =
        sync::NewEngine(apiClient, fb, syncLog, failed, company.TenantID, company.Name);
    if (Status st = engine.Run(); !st) {
      plog("✗ Sync failed for {}: {}", company.Name, st.error().message());
      noteFailure("inbound sync failed", st.error());
      inboundStatus = "failed";
    }
  }

  std::string outboundStatus = "success";
  outbound::Client outClient = outbound::NewClient(cfg.APIURL, company.Name);
  auto outEngine = outbound::NewEngine(fb, kMappingsDir);
  if (!outEngine) {
    plog("✗ Failed to load outbound mappings for {}: {}", company.Name,
         outEngine.error().message());
    noteFailure("failed to load outbound mappings", outEngine.error());
    outboundStatus = "failed";
  } else if (Status st = outbound::RunSync(outClient, *outEngine); !st) {
    plog("✗ Outbound sync failed for {}: {}", company.Name, st.error().message());
    noteFailure("outbound sync failed", st.error());
    outboundStatus = "failed";
  }

  api::HeartbeatPayload hb{company.Name, kCLIVersion, inboundStatus, outboundStatus};
  if (Status st = apiClient.SendHeartbeat(hb); !st) {
    plog("✗ Failed to send heartbeat for {}: {}", company.Name, st.error().message());
    noteFailure("heartbeat failed", st.error());
  }

  (void)fb.Close();
  plog("=== Finished {} ===", company.Name);
  return firstFailure;
}

// One cycle at a time per home folder: a scheduled task that fires while a console loop is
// syncing skips its cycle instead of writing the same tables, files and queue twice.
// Returns a lock that is not held when another process is syncing.
Result<platform::FileLock> takeSyncLock() {
  BV_TRY_ASSIGN(std::string home, platform::home_dir(), "");
  std::string dir = platform::join_path(home, ".brisvane");
  BV_TRY(platform::make_dirs(dir, 0755), "");
  return platform::try_lock_file(platform::join_path(dir, "sync.lock"),
                                 fmt::format("pid {}", platform::process_id()));
}

}  // namespace

CycleFailures runSync(const config::Config& cfg) {
  requireConfigured(cfg);
  CycleFailures failures;
  auto lock = takeSyncLock();
  if (!lock) {
    plog("⚠ Failed to take the sync lock: {}", lock.error().message());
  } else if (!lock->held()) {
    std::string owner = platform::lock_owner(
        platform::join_path(*platform::home_dir(), ".brisvane/sync.lock"));
    plog("⚠ Another sync is running for this user ({}); this cycle is skipped",
         owner.empty() ? std::string("unknown process") : owner);
    return failures;
  }
  say("Initializing sync environment...\n");

  std::unique_ptr<logger::Logger> syncLog;
  if (auto lg = logger::NewDefault()) {
    syncLog = std::move(*lg);
  } else {
    plog("⚠ Failed to create sync logger: {}", lg.error().message());
  }

  // Each company keeps its rejected rows in a file of its own, so a row is only ever
  // retried through the backend client of the company that read it.
  const bool several = cfg.Companies.size() > 1;
  std::vector<std::unique_ptr<state::FailedInbound>> failed(cfg.Companies.size());
  for (size_t i = 0; i < cfg.Companies.size(); ++i) {
    auto st = state::NewFailedInbound(
        state::FailedInboundFileName(cfg.Companies[i].TenantID, several));
    if (!st) {
      plog("⚠ Failed to create failed inbound state: {}", st.error().message());
      break;
    }
    failed[i] = std::move(*st);
  }

  std::vector<std::string> names = companyNames(cfg);
  for (size_t i = 0; i < cfg.Companies.size(); ++i) {
    const auto& company = cfg.Companies[i];
    if (auto clash = auth::FindTokenFileClash(names, i)) {
      plog("✗ Company {} skipped: its token file would be the same as {}'s", company.Name,
           names[*clash]);
      failures.push_back(fmt::format("{}: skipped, its token file would be the same as {}'s",
                                     company.Name, names[*clash]));
      continue;
    }
    std::string failure = syncCompany(cfg, company, syncLog.get(), failed[i].get());
    if (!failure.empty()) failures.push_back(fmt::format("{}: {}", company.Name, failure));
  }

  say("All companies processed.\n");
  if (syncLog) (void)syncLog->Close();
  return failures;
}

void runSyncLoop(const config::Config& cfg, bool once,
                 const std::function<void(const CycleFailures&)>& afterCycle) {
  requireConfigured(cfg);
  if (once) {
    CycleFailures failures = runSync(cfg);
    if (afterCycle) afterCycle(failures);
    return;
  }
  platform::install_stop_handlers();
  const auto interval = std::chrono::seconds(cfg.Interval);
  say("Starting sync loop (interval: {}). Press Ctrl+C to stop.\n", format_duration(interval));
  for (;;) {
    CycleFailures failures = runSync(cfg);
    if (afterCycle) afterCycle(failures);
    if (platform::take_stop_request()) break;
    say("Next sync in {}...\n", format_duration(interval));
    auto wait =
        interval.count() > 0 ? std::chrono::milliseconds(interval) : std::chrono::milliseconds(0);
    if (platform::wait_stop_request(wait)) break;
  }
  say("\nSync loop stopped.\n");
}

}  // namespace brisvane::cli
