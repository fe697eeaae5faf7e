// The configuration loader on any ".brisvane.yaml": loads or fails with an error, never
// throws, and what loads gives connection strings without a crash.
#include "config/config.hpp"
#include "platform/platform.hpp"
#include "support/config_at_home.hpp"
#include "targets.hpp"

namespace brisvane::fuzz {

void ConfigFile(std::string_view data) {
  UseScratchHome();
  static const std::string path = config::ConfigPath();
  if (!platform::write_file(path, data, 0644)) return;
  auto cfg = config::Load();
  if (!cfg) return;
  (void)cfg->IsConfigured();
  for (const auto& c : cfg->Companies) {
    (void)cfg->FirebirdDSN(c.Database);
    (void)c.APIKey();
  }
}

}  // namespace brisvane::fuzz
