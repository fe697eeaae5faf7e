/*
 * Gates a command on a usable configuration; the message is flushed at once, since the caller may
 * exit right after.
 */
#include "configured.hpp"

#include <cstdio>

#include "core/log.hpp"
#include "exit_status.hpp"

namespace brisvane::cli {

int ConfiguredStatus(const config::Config& cfg, const state::StateDir& dir) {
  if (cfg.IsConfigured()) return kExitOk;
  Plog("CLI not configured. Create {} first.", dir.ConfigFile());
  std::fflush(stdout);
  return kExitConfig;
}

}  // namespace brisvane::cli
