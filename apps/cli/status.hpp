#pragma once
// The status command: how each company's last cycle went, what is kept for a retry, and
// whether a sync runs now, read from the agent's own files only (no backend, no database, no
// lock taken, so it answers while a sync runs).

#include <string>
#include <vector>

#include "config/config.hpp"
#include "exit_status.hpp"
#include "state/state_dir.hpp"

namespace brisvane::cli {

// `args`: what follows "status" ("--json" alone). 0 when every company's last cycle
// succeeded within 3 × interval, kExitFailures otherwise (and on a bad argument).
int RunStatus(const config::Config& cfg, const state::StateDir& dir,
              const std::vector<std::string>& args);

}  // namespace brisvane::cli
