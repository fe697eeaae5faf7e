#include "configured.hpp"

#include <cstdio>

#include "core/log.hpp"
#include "exit_status.hpp"

namespace brisvane::cli {

int configuredStatus(const config::Config& cfg) {
  if (cfg.IsConfigured()) return kExitOk;
  plog("CLI not configured. Create {} first.", config::ConfigPath());
  std::fflush(stdout);
  return kExitConfig;
}

}  // namespace brisvane::cli
