#include "sync_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "auth/token.hpp"
#include "configured.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "dry_run.hpp"
#include "firebird/connection.hpp"
#include "logger/logger.hpp"
#include "login.hpp"
#include "outbound/client.hpp"
#include "outbound/engine.hpp"
#include "platform/platform.hpp"
#include "platform/terminal.hpp"
#include "progress.hpp"
#include "shared_database.hpp"
#include "state/company_status.hpp"
#include "state/failed_inbound.hpp"
#include "state/pushed_index.hpp"
#include "sync/engine.hpp"
#include "tenant_files.hpp"

namespace brisvane::cli {

namespace {

constexpr const char* kCLIVersion = "0.1.0";
constexpr const char* kMappingsDir = "mappings/outbound";
// In the state folder: one cycle at a time per home folder.
constexpr const char* kLockFile = "sync.lock";

// The shortest wait a backend that refused a push for now (429, 503) asked for in this cycle,
// in seconds; 0: none. The loop starts the next cycle then when that comes before the
// interval, so a short outage does not cost a whole interval.
int64_t retryAfterSeconds = 0;

// Plain lines on standard output, flushed at once: an operator (or a supervisor reading a
// pipe) sees each step when it happens.
template <class... Args>
void say(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(f, std::forward<Args>(args)...);
  std::fflush(stdout);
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

// One side of a company's run as the summary shows it.
struct Part {
  bool ok = true;
  std::string error;  // the first failure's text

  void Fail(std::string_view text) {
    if (!ok) return;
    ok = false;
    error = std::string(text);
  }
};

// What one company's run did, for the summary and the exit status.
struct CompanyOutcome {
  std::string name;
  std::optional<std::string> Skipped;  // why the company was not run at all
  sync::InboundStats Inbound;
  Part InboundPart, outbound, Heartbeat;
  outbound::RunCounts applied;

  bool ok() const { return !Skipped && InboundPart.ok && outbound.ok && Heartbeat.ok; }
  // "company: first error", for whoever watches cycles (the service's event log).
  std::string Failure() const {
    if (Skipped) return fmt::format("{}: skipped: {}", name, *Skipped);
    if (!InboundPart.ok) return fmt::format("{}: inbound: {}", name, InboundPart.error);
    if (!outbound.ok) return fmt::format("{}: outbound: {}", name, outbound.error);
    return fmt::format("{}: heartbeat: {}", name, Heartbeat.error);
  }
};

// The summary keeps one line per company: an error is cut at its first line break and at a
// length a console line can show.
std::string shortError(std::string_view text) {
  constexpr size_t kMax = 160;
  text = text.substr(0, text.find('\n'));
  if (text.size() <= kMax) return std::string(text);
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

std::string mark(bool ok) {
  return ok ? "✓" : "✗";
}

std::string partText(const Part& p, std::string counts) {
  std::string out = mark(p.ok);
  if (!counts.empty()) out += " " + counts;
  if (!p.ok) out += ": " + shortError(p.error);
  return out;
}

void printSummary(const std::vector<CompanyOutcome>& outcomes, bool dry) {
  say("Summary{}:\n", dry ? " (dry run: nothing was sent, committed or stored)" : "");
  for (const CompanyOutcome& c : outcomes) {
    if (c.Skipped) {
      say("  ✗ {}: skipped: {}\n", c.name, *c.Skipped);
      continue;
    }
    std::string inbound = fmt::format("{} of {} tables, {} rows pushed, {} rejected and kept",
                                      c.Inbound.TablesDone, c.Inbound.Tables, c.Inbound.RowsPushed,
                                      c.Inbound.RowsRejected - c.Inbound.RowsNotKept);
    if (c.Inbound.RowsNotKept > 0) {
      inbound += fmt::format(", {} rejected and not kept", c.Inbound.RowsNotKept);
    }
    if (c.Inbound.TablesNotTried > 0) {
      inbound += fmt::format(", {} tables not tried after a time-out", c.Inbound.TablesNotTried);
    }
    if (c.Inbound.RowsSkipped > 0) {
      inbound += fmt::format(", {} skipped on scan errors", c.Inbound.RowsSkipped);
    }
    // Only in changed-rows mode are rows read without being pushed.
    if (c.Inbound.RowsRead > 0) {
      inbound +=
          fmt::format(" ({} read, {} unchanged)", c.Inbound.RowsRead, c.Inbound.RowsUnchanged);
    }
    say("  {} {}: inbound {}; outbound {}; heartbeat {}\n", mark(c.ok()), c.name,
        partText(c.InboundPart, inbound),
        partText(c.outbound,
                 fmt::format("{} applied, {} to retry", c.applied.Applied, c.applied.Retry)),
        partText(c.Heartbeat, ""));
  }
}

// "2 of 2 companies synced", "3 of 200 companies failed: Norte, Sur, Este": among 200 summary
// lines the few failures are easy to miss.
std::string countLine(const std::vector<CompanyOutcome>& outcomes) {
  std::vector<std::string> failed;
  for (const CompanyOutcome& c : outcomes) {
    if (!c.ok()) failed.push_back(c.name);
  }
  if (failed.empty()) return fmt::format("{0} of {0} companies synced", outcomes.size());
  std::string names;
  for (const std::string& n : failed) names += (names.empty() ? "" : ", ") + n;
  return fmt::format("{} of {} companies failed: {}", failed.size(), outcomes.size(), names);
}

// What `status` shows of the company's cycle; a failure to keep it is only logged: the cycle
// itself went as the summary says.
void keepStatus(const state::StateDir& dir, const config::CompanyConfig& company, bool several,
                int64_t started, const CompanyOutcome& c) {
  state::CompanyStatus s;
  s.Company = company.Name;
  s.TenantID = company.TenantID;
  s.Started = started;
  s.Finished = UnixSeconds(Now());
  s.Skipped = c.Skipped;
  auto part = [](const Part& p) {
    return state::StatusPart{p.ok, p.ok ? std::nullopt : std::optional<std::string>(p.error)};
  };
  s.Inbound = part(c.InboundPart);
  s.Outbound = part(c.outbound);
  s.Heartbeat = part(c.Heartbeat);
  s.Tables = c.Inbound.Tables;
  s.TablesDone = c.Inbound.TablesDone;
  s.RowsPushed = c.Inbound.RowsPushed;
  s.RowsRejected = c.Inbound.RowsRejected;
  s.RowsRead = c.Inbound.RowsRead;
  s.RowsUnchanged = c.Inbound.RowsUnchanged;
  s.Applied = static_cast<int64_t>(c.applied.Applied);
  s.Retry = static_cast<int64_t>(c.applied.Retry);
  const std::string path = dir.TenantFilePath(state::TenantFile::status, company.TenantID, several);
  if (Status st = state::SaveCompanyStatus(path, s); !st) {
    Plog("⚠ {}: {}", company.Name, st.error().message());
  }
}

// An unattended agent must not stay locked out until someone runs login by hand: with the
// company's API key in the environment it logs in again, once per company and cycle.
void healLogin(const config::Config& cfg, const state::StateDir& dir,
               const config::CompanyConfig& company) {
  auto needed = auth::LoginNeeded(dir, company.Name, cfg.APIURL);
  // A failure that may pass (network, backend) shows in the requests that follow.
  if (!needed || !*needed) return;
  const std::string key = company.APIKey();
  if (key.empty()) {
    Plog("✗ {}: {}; set VESKAR_API_KEY_{} or VESKAR_API_KEY and run login", company.Name, **needed,
         envSafe(company.TenantID));
    return;
  }
  if (auto pair = auth::Login(dir, cfg.APIURL, company.Name, key); !pair) {
    Plog("✗ Login with the API key from the environment failed for {}: {}", company.Name,
         pair.error().message());
    return;
  }
  Plog("Logged in again for {} with the API key from the environment", company.Name);
}

void sendHeartbeat(const api::Client& client, const config::CompanyConfig& company,
                   const std::string& inboundStatus, const std::string& outboundStatus,
                   CompanyOutcome& out) {
  api::HeartbeatPayload hb{company.Name, kCLIVersion, inboundStatus, outboundStatus};
  if (Status st = client.SendHeartbeat(hb); !st) {
    Plog("✗ Failed to send heartbeat for {}: {}", company.Name, st.error().message());
    out.Heartbeat.Fail(st.error().message());
  }
}

void syncCompany(const config::Config& cfg, const state::StateDir& dir,
                 const config::CompanyConfig& company, logger::Logger* syncLog,
                 state::FailedInbound* failed, sync::TableProgress* progress, DryRun* dry,
                 CompanyOutcome& out) {
  Plog("=== Syncing company: {} ===", company.Name);
  if (dry != nullptr) dry->Begin(company.Name);
  Plog("Database: {}", company.Database);
  healLogin(cfg, dir, company);

  // Changed-rows mode scans each table for what changed since the last cycle, and meets
  // every row version those changes left behind: the server's collector clears them beside
  // the scan, which then takes about as long as one over an unchanged table.
  firebird::ConnectOptions connect;
  connect.LeaveGarbage = cfg.ChangedRowsOnly;
  const std::string keyVariables =
      fmt::format("VESKAR_API_KEY_{} or VESKAR_API_KEY", envSafe(company.TenantID));
  api::Client apiClient = api::NewClient(cfg.APIURL, company.Name, dir);
  apiClient.httpClient.SetMaxBody(cfg.MaxAnswerBytes);
  apiClient.MaxPushBytes = static_cast<size_t>(cfg.MaxPushBytes);
  apiClient.APIKey = company.APIKey();
  apiClient.APIKeyVariables = keyVariables;
  apiClient.OnRetryAfter = [](int64_t seconds) {
    if (retryAfterSeconds == 0 || seconds < retryAfterSeconds) retryAfterSeconds = seconds;
  };
  apiClient.DryRun = dry;
  auto conn = firebird::NewConnection(cfg.FirebirdDSN(company.Database), connect);
  // The database client installs signal handlers of its own when it connects.
  platform::reclaim_stop_signals();
  if (!conn) {
    Plog("✗ Firebird connection failed for {}: {}", company.Name, conn.error().message());
    const std::string why = fmt::format("firebird connection failed: {}", conn.error().message());
    out.InboundPart.Fail(why);
    out.outbound.Fail("not run: no database connection");
    if (syncLog != nullptr) {
      logger::Entry e;
      e.TenantID = company.TenantID;
      e.Company = company.Name;
      e.Direction = "inbound";
      e.Status = "failed";
      e.Errors.push_back(why);
      (void)syncLog->Log(std::move(e));
    }
    // The backend must tell an agent that runs but cannot reach its database (no client
    // library, a wrong password) from one that is not running at all.
    sendHeartbeat(apiClient, company, "failed", "failed", out);
    if (dry != nullptr) dry->Report(out.applied);
    return;
  }
  firebird::Connection& fb = **conn;
  // A batch a killed run left in limbo keeps its rows locked, the inbound read's included.
  // Settling it writes to the database: a dry run leaves it to the next real cycle.
  if (Status st = dry != nullptr ? ok() : outbound::SettleInterrupted(fb, dir, company.Name); !st) {
    Plog("✗ Outbound sync failed for {}: {}", company.Name, st.error().message());
    out.outbound.Fail(st.error().message());
  }

  std::string inboundStatus = "success";
  {
    sync::Engine engine =
        sync::NewEngine(apiClient, fb, syncLog, failed, company.TenantID, company.Name);
    engine.Progress = progress;
    sync::ChangedRowsOptions changed;
    if (cfg.ChangedRowsOnly) {
      changed.IndexDir = dir.TenantFilePath(state::TenantFile::pushedRows, company.TenantID,
                                            cfg.Companies.size() > 1);
      changed.APIURL = cfg.APIURL;
      changed.FullPushHours = cfg.FullPushHours;
      changed.ReadOnly = dry != nullptr;
      engine.ChangedRows = &changed;
    }
    if (Status st = engine.Run(); !st) {
      Plog("✗ Sync failed for {}: {}", company.Name, st.error().message());
      inboundStatus = "failed";
    }
    out.Inbound = engine.Stats;
    if (out.Inbound.FirstError) out.InboundPart.Fail(*out.Inbound.FirstError);
  }
  if (dry != nullptr) {
    if (Status st = dry->EndPushes(); !st) out.InboundPart.Fail(st.error().message());
  }

  std::string outboundStatus = "success";
  outbound::Client outClient = outbound::NewClient(cfg.APIURL, company.Name, dir);
  outClient.httpClient.SetMaxBody(cfg.MaxAnswerBytes);
  outClient.APIKey = apiClient.APIKey;
  outClient.APIKeyVariables = keyVariables;
  auto outEngine = outbound::NewEngine(fb, kMappingsDir);
  if (outEngine) {
    outEngine->ImageMaxBytes = cfg.MaxImageBytes;
    outEngine->RedeliveryWindow = std::chrono::hours(cfg.RedeliveryHours);
    if (dry != nullptr) dry->Attach(outClient, *outEngine);
  }
  if (!outEngine) {
    Plog("✗ Failed to load outbound mappings for {}: {}", company.Name,
         outEngine.error().message());
    outboundStatus = "failed";
    out.outbound.Fail(outEngine.error().message());
  } else if (Status st = outbound::RunSync(outClient, *outEngine, &out.applied); !st) {
    Plog("✗ Outbound sync failed for {}: {}", company.Name, st.error().message());
    outboundStatus = "failed";
    out.outbound.Fail(st.error().message());
  }
  if (dry != nullptr) {
    if (Status st = dry->EndOutbound(); !st) out.outbound.Fail(st.error().message());
  }

  sendHeartbeat(apiClient, company, inboundStatus, outboundStatus, out);
  if (dry != nullptr) dry->Report(out.applied);

  (void)fb.Close();
  Plog("=== Finished {} ===", company.Name);
}

// One cycle at a time per home folder: a scheduled task that fires while a console loop is
// syncing skips its cycle instead of writing the same tables, files and queue twice.
// Returns a lock that is not held when another process is syncing.
Result<platform::FileLock> takeSyncLock(const state::StateDir& dir) {
  BV_TRY(dir.Create(), "");
  return platform::try_lock_file(dir.File(kLockFile),
                                 fmt::format("pid {}", platform::process_id()));
}

}  // namespace

CycleFailures runSync(const config::Config& cfg, const state::StateDir& dir, DryRun* dry) {
  retryAfterSeconds = 0;
  auto lock = takeSyncLock(dir);
  if (!lock) {
    // Without the lock nothing tells a second agent to keep off: no cycle rather than two.
    Plog("✗ Sync cycle not run: cannot take the sync lock: {}", lock.error().message());
    return {
        fmt::format("sync cycle not run: cannot take the sync lock: {}", lock.error().message())};
  }
  if (!lock->held()) {
    std::string owner = platform::lock_owner(dir.File(kLockFile));
    Plog("⚠ Another sync is running for this user ({}); this cycle is skipped",
         owner.empty() ? std::string("unknown process") : owner);
    // The other process is doing this cycle's work: nothing failed.
    return {};
  }
  if (dry != nullptr) {
    if (Status st = dry->Prepare(); !st) {
      Plog("✗ Dry run not started: {}", st.error().message());
      return {fmt::format("dry run not started: {}", st.error().message())};
    }
    say("Dry run: nothing is sent to the backend, committed to a database or stored; what "
        "would be sent goes to {}/\n",
        dry->Folder());
    Plog("Dry run: the pushes and heartbeats below go to {}/, not to the backend", dry->Folder());
  }
  say("Initializing sync environment...\n");

  std::unique_ptr<logger::Logger> syncLog;
  if (dry != nullptr) {
    // Nothing to record: the dry run's own output says what it did.
  } else if (auto lg = logger::NewDefault(dir)) {
    syncLog = std::move(*lg);
  } else {
    Plog("⚠ Failed to create sync logger: {}", lg.error().message());
  }

  // Each company keeps its rejected rows in a file of its own, so a row is only ever
  // retried through the backend client of the company that read it.
  const bool several = cfg.Companies.size() > 1;
  std::vector<std::unique_ptr<state::FailedInbound>> failed(cfg.Companies.size());
  for (size_t i = 0; i < cfg.Companies.size(); ++i) {
    auto st = state::NewFailedInbound(
        dir, state::StateDir::TenantFileName(state::TenantFile::failedRows,
                                             cfg.Companies[i].TenantID, several));
    if (!st) {
      Plog("⚠ Failed to create failed inbound state: {}", st.error().message());
      break;
    }
    failed[i] = std::move(*st);
    if (dry != nullptr) failed[i]->SetReadOnly();
  }

  std::optional<ProgressLine> progress;
  if (platform::stderr_is_terminal()) progress.emplace(stderr);

  const auto clashes = FindTenantFileClashes(cfg.Companies, cfg.ChangedRowsOnly);
  for (const SharedDatabase& s : FindSharedDatabases(cfg.Companies)) {
    Plog("⚠ {}: its rows go to both tenants and both queues are applied to it",
         SharedDatabaseText(s, cfg.Companies));
  }
  std::vector<CompanyOutcome> outcomes(cfg.Companies.size());
  for (size_t i = 0; i < cfg.Companies.size(); ++i) {
    const auto& company = cfg.Companies[i];
    outcomes[i].name = company.Name;
    if (const auto& clash = clashes[i]) {
      const std::string why = fmt::format("its {} would be the same as {}'s", listed(clash->Kinds),
                                          cfg.Companies[clash->Other].Name);
      Plog("✗ Company {} skipped: {}", company.Name, why);
      outcomes[i].Skipped = why;
      continue;
    }
    const int64_t started = UnixSeconds(Now());
    syncCompany(cfg, dir, company, syncLog.get(), failed[i].get(), progress ? &*progress : nullptr,
                dry, outcomes[i]);
    if (dry == nullptr) keepStatus(dir, company, several, started, outcomes[i]);
  }

  printSummary(outcomes, dry != nullptr);
  say("{}\n", countLine(outcomes));
  say("All companies processed.\n");
  if (syncLog) (void)syncLog->Close();
  CycleFailures failures;
  for (const CompanyOutcome& c : outcomes) {
    if (!c.ok()) failures.push_back(c.Failure());
  }
  return failures;
}

int RunDryRun(const config::Config& cfg, const state::StateDir& dir) {
  platform::install_stop_handlers(platform::StopAction::exit);
  if (int st = ConfiguredStatus(cfg, dir); st != kExitOk) return st;
  auth::KeepTokensInMemory();
  DryRun dry;
  return runSync(cfg, dir, &dry).empty() ? kExitOk : kExitFailures;
}

int runSyncLoop(const config::Config& cfg, const state::StateDir& dir, bool once,
                const std::function<void(const CycleFailures&)>& afterCycle, bool console) {
  if (once) {
    // Before the database client loads: its threads inherit the blocked signals.
    platform::install_stop_handlers(platform::StopAction::exit);
    if (int st = ConfiguredStatus(cfg, dir); st != kExitOk) return st;
    CycleFailures failures = runSync(cfg, dir);
    if (afterCycle) afterCycle(failures);
    return failures.empty() ? kExitOk : kExitFailures;
  }
  // The notice speaks of the cycle, so it is only given while one runs; in the pause a
  // request ends the wait at once.
  constexpr const char* kCycleNotice =
      "Stop requested: finishing the current cycle (press Ctrl+C again to stop now)\n";
  platform::install_stop_handlers(platform::StopAction::queue_then_exit, kCycleNotice);
  if (int st = ConfiguredStatus(cfg, dir); st != kExitOk) return st;
  const auto interval = std::chrono::seconds(cfg.Interval);
  say("Starting sync loop (interval: {}).{}\n", FormatDuration(interval),
      console ? " Press Ctrl+C to stop." : "");
  for (;;) {
    platform::install_stop_handlers(platform::StopAction::queue_then_exit, kCycleNotice);
    CycleFailures failures = runSync(cfg, dir);
    if (afterCycle) afterCycle(failures);
    if (platform::take_stop_request()) break;
    platform::install_stop_handlers(platform::StopAction::queue_then_exit, nullptr);
    auto wait =
        interval.count() > 0 ? std::chrono::milliseconds(interval) : std::chrono::milliseconds(0);
    if (retryAfterSeconds > 0 && std::chrono::seconds(retryAfterSeconds) < interval) {
      wait = std::chrono::seconds(retryAfterSeconds);
      say("Next sync in {} (the backend asked to retry then)...\n",
          FormatDuration(std::chrono::seconds(retryAfterSeconds)));
    } else {
      say("Next sync in {}...\n", FormatDuration(interval));
    }
    if (platform::wait_stop_request(wait)) break;
  }
  say("\nSync loop stopped.\n");
  return kExitOk;
}

}  // namespace brisvane::cli
