#pragma once
// The login and logout commands: one line per configured company, never stopping at one
// that fails.

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "exit_status.hpp"
#include "state/state_dir.hpp"

namespace brisvane::cli {

// Exchanges every company's API key for a token pair. Returns the exit status: kExitFailures
// when any company was skipped or failed, kExitConfig when the configuration is incomplete.
// Both commands end at once on an interrupt or terminate.
int runLogin(const config::Config& cfg, const state::StateDir& dir);
// Deletes every company's stored token.
int runLogout(const config::Config& cfg, const state::StateDir& dir);
// The API-key variable suffix shown to the user for a tenant identifier.
std::string envSafe(std::string_view tenantId);

}  // namespace brisvane::cli
