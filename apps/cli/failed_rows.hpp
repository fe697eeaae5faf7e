#pragma once
// The failed command: the rows kept for retry, listed, and removed by hand when the backend
// will never take them (`failed drop`).

#include <string>
#include <vector>

#include "config/config.hpp"
#include "exit_status.hpp"
#include "state/state_dir.hpp"

namespace brisvane::cli {

// `args`: what follows "failed": nothing (the list), or
// "drop COMPANY TABLE [KEY…|--all] [--yes]". kExitFailures on a bad argument or a store that
// cannot be read or written; nothing is removed then.
int RunFailed(const config::Config& cfg, const state::StateDir& dir,
              const std::vector<std::string>& args);

}  // namespace brisvane::cli
