#pragma once
// The sync commands: one cycle over every company (--sync-once), or cycles repeated at the
// configured interval until a stop request (--sync).

#include "config/config.hpp"
#include "exit_status.hpp"

namespace brisvane::cli {

// The process's exit status: --sync-once gives kExitFailures when any company's inbound,
// outbound or heartbeat failed; --sync gives kExitOk once stopped. An interrupt or terminate
// ends --sync-once at once; in --sync the first one lets the cycle finish and the second ends
// the process. Ends the process (status 1) when the configuration is incomplete.
int runSyncLoop(const config::Config& cfg, bool once);
// One cycle over all companies, in configuration order, ending with a summary line per
// company. True when every company succeeded (or another process holds the cycle).
bool runSync(const config::Config& cfg);

}  // namespace brisvane::cli
