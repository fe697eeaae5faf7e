#pragma once
// The check every command that talks to the databases or the backend makes first.

#include "config/config.hpp"
#include "state/state_dir.hpp"

namespace brisvane::cli {

// kExitOk when the configuration names a Firebird server and at least one company; else
// says which file to create and gives kExitConfig.
int ConfiguredStatus(const config::Config& cfg, const state::StateDir& dir);

}  // namespace brisvane::cli
