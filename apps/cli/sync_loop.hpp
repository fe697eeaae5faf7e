#pragma once
// The sync commands: one cycle over every company (--sync-once), or cycles repeated at the
// configured interval until a stop request (--sync).

#include <functional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "exit_status.hpp"
#include "state/state_dir.hpp"

namespace brisvane::cli {

// The process's exit status: --sync-once gives kExitFailures when any company's inbound,
// outbound or heartbeat failed; --sync gives kExitOk once stopped. An interrupt or terminate
// ends --sync-once at once; in --sync the first one lets the cycle finish and the second ends
// the process. kExitConfig when the configuration is incomplete.
// What went wrong in one cycle: one "company: first error" text per company that failed.
using CycleFailures = std::vector<std::string>;

// `afterCycle`, when given, hears of every cycle's failures (the service's event log).
// `console`: started from a console, where Ctrl+C stops it (a service is stopped by Windows).
int runSyncLoop(const config::Config& cfg, const state::StateDir& dir, bool once,
                const std::function<void(const CycleFailures&)>& afterCycle = {},
                bool console = true);
class DryRun;

// One cycle over all companies, in configuration order, ending with a summary line per
// company. Empty when every company succeeded (or another process holds the cycle).
// `dry`: a dry run that changes nothing and records what would be sent there (dry_run.hpp).
CycleFailures runSync(const config::Config& cfg, const state::StateDir& dir, DryRun* dry = nullptr);
// --sync-once --dry-run: the exit status --sync-once would give, with the lock taken as for
// a real cycle; kExitFailures when the dry-run folder cannot be prepared.
int RunDryRun(const config::Config& cfg, const state::StateDir& dir);

}  // namespace brisvane::cli
