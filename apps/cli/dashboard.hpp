#pragma once
// The full-screen dashboard, started when no command word is given.

#include "config/config.hpp"
#include "state/state_dir.hpp"

namespace brisvane::cli {

// Runs the dashboard in the alternate screen until the operator quits: 0, or 1 after
// "Error running program: %v" on standard error when the terminal fails.
int RunDashboard(const config::Config& cfg, const state::StateDir& dir);

}  // namespace brisvane::cli
