#pragma once
// The login and logout commands: one line per configured company, never stopping at one
// that fails.

#include <string>
#include <string_view>

#include "config/config.hpp"

namespace brisvane::cli {

// Exchanges every company's API key for a token pair. Ends the process (status 1) when the
// configuration is incomplete.
void runLogin(const config::Config& cfg);
// Deletes every company's stored token.
void runLogout(const config::Config& cfg);
// The API-key variable suffix shown to the user for a tenant identifier.
std::string envSafe(std::string_view tenant_id);

}  // namespace brisvane::cli
