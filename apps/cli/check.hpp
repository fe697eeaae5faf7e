#pragma once
// The check command: tests what a sync needs, company by company, before a real cycle does.
// It changes nothing anywhere: no token is refreshed or written, nothing is pushed or
// acknowledged, no database is written, and no file or folder of the agent is created.

#include "config/config.hpp"
#include "exit_status.hpp"
#include "state/state_dir.hpp"

namespace brisvane::cli {

// One ✓ or ✗ line per item on standard output, each ✗ followed by its fix. Returns 0 when
// every item passed, kExitFailures otherwise.
int RunCheck(const config::Config& cfg, const state::StateDir& dir);

}  // namespace brisvane::cli
