#pragma once
// The sync commands: one cycle over every company (--sync-once), or cycles repeated at the
// configured interval until a stop request (--sync).

#include <functional>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace brisvane::cli {

// What went wrong in one cycle: one "company: first error" text per company that failed.
using CycleFailures = std::vector<std::string>;

// Ends the process (status 1) when the configuration is incomplete. `afterCycle`, when
// given, hears of every cycle's failures.
void runSyncLoop(const config::Config& cfg, bool once,
                 const std::function<void(const CycleFailures&)>& afterCycle = {});
// One cycle over all companies, in configuration order.
CycleFailures runSync(const config::Config& cfg);

}  // namespace brisvane::cli
