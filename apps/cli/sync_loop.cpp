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
#include "tenant_files.hpp"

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

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

void syncCompany(const config::Config& cfg, const config::CompanyConfig& company,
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
    return;
  }
  firebird::Connection& fb = **conn;

  api::Client apiClient = api::NewClient(cfg.APIURL, company.Name);
  apiClient.httpClient.set_max_body(cfg.MaxAnswerBytes);

  std::string inboundStatus = "success";
  {
    sync::Engine engine =
        sync::NewEngine(apiClient, fb, syncLog, failed, company.TenantID, company.Name);
    if (Status st = engine.Run(); !st) {
      plog("✗ Sync failed for {}: {}", company.Name, st.error().message());
      inboundStatus = "failed";
    }
  }

  std::string outboundStatus = "success";
  outbound::Client outClient = outbound::NewClient(cfg.APIURL, company.Name);
  outClient.httpClient.set_max_body(cfg.MaxAnswerBytes);
  auto outEngine = outbound::NewEngine(fb, kMappingsDir);
  if (outEngine) outEngine->imageMaxBytes = cfg.MaxImageBytes;
  if (!outEngine) {
    plog("✗ Failed to load outbound mappings for {}: {}", company.Name,
         outEngine.error().message());
    outboundStatus = "failed";
  } else if (Status st = outbound::RunSync(outClient, *outEngine); !st) {
    plog("✗ Outbound sync failed for {}: {}", company.Name, st.error().message());
    outboundStatus = "failed";
  }

  api::HeartbeatPayload hb{company.Name, kCLIVersion, inboundStatus, outboundStatus};
  if (Status st = apiClient.SendHeartbeat(hb); !st) {
    plog("✗ Failed to send heartbeat for {}: {}", company.Name, st.error().message());
  }

  (void)fb.Close();
  plog("=== Finished {} ===", company.Name);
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

void runSync(const config::Config& cfg) {
  requireConfigured(cfg);
  auto lock = takeSyncLock();
  if (!lock) {
    // Without the lock nothing tells a second agent to keep off: no cycle rather than two.
    plog("✗ Sync cycle not run: cannot take the sync lock: {}", lock.error().message());
    return;
  }
  if (!lock->held()) {
    std::string owner = platform::lock_owner(
        platform::join_path(*platform::home_dir(), ".brisvane/sync.lock"));
    plog("⚠ Another sync is running for this user ({}); this cycle is skipped",
         owner.empty() ? std::string("unknown process") : owner);
    return;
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

  const auto clashes = FindTenantFileClashes(cfg.Companies);
  for (size_t i = 0; i < cfg.Companies.size(); ++i) {
    const auto& company = cfg.Companies[i];
    if (const auto& clash = clashes[i]) {
      plog("✗ Company {} skipped: its {} would be the same as {}'s", company.Name,
           listed(clash->kinds), cfg.Companies[clash->other].Name);
      continue;
    }
    syncCompany(cfg, company, syncLog.get(), failed[i].get());
  }

  say("All companies processed.\n");
  if (syncLog) (void)syncLog->Close();
}

void runSyncLoop(const config::Config& cfg, bool once) {
  requireConfigured(cfg);
  if (once) {
    runSync(cfg);
    return;
  }
  platform::install_stop_handlers();
  const auto interval = std::chrono::seconds(cfg.Interval);
  say("Starting sync loop (interval: {}). Press Ctrl+C to stop.\n", format_duration(interval));
  for (;;) {
    runSync(cfg);
    if (platform::take_stop_request()) break;
    say("Next sync in {}...\n", format_duration(interval));
    auto wait = interval.count() > 0 ? std::chrono::milliseconds(interval)
                                     : std::chrono::milliseconds(0);
    if (platform::wait_stop_request(wait)) break;
  }
  say("\nSync loop stopped.\n");
}

}  // namespace brisvane::cli
