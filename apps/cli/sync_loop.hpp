#pragma once
// The sync commands: one cycle over every company (--sync-once), or cycles repeated at the
// configured interval until a stop request (--sync).

#include "config/config.hpp"

namespace brisvane::cli {

// Ends the process (status 1) when the configuration is incomplete.
void runSyncLoop(const config::Config& cfg, bool once);
// One cycle over all companies, in configuration order.
void runSync(const config::Config& cfg);

}  // namespace brisvane::cli
