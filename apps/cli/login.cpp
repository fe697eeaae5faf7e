/*
 * Takes the configured companies one by one, to exchange each API key for stored tokens or to
 * clear them. A login checks the configuration first; after that a clash, a missing key or a
 * failed exchange is logged and the loop goes on. The count of stored tokens alone decides the
 * closing line and the exit status.
 */
#include "login.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "auth/token.hpp"
#include "configured.hpp"
#include "core/log.hpp"
#include "platform/platform.hpp"

namespace brisvane::cli {

std::string envSafe(std::string_view tenantId) {
  return config::sanitizeEnvName(tenantId);
}

int runLogin(const config::Config& cfg, const state::StateDir& dir) {
  platform::install_stop_handlers(platform::StopAction::exit);
  if (int st = ConfiguredStatus(cfg, dir); st != kExitOk) return st;

  fmt::print("Authenticating with backend...\n");
  std::fflush(stdout);

  // Kept in the order of cfg.Companies, because the clash check takes a position in this list and
  // returns the position of the earlier company.
  std::vector<std::string> names;
  names.reserve(cfg.Companies.size());
  for (const auto& c : cfg.Companies) names.push_back(c.Name);

  size_t stored = 0;
  for (size_t i = 0; i < cfg.Companies.size(); ++i) {
    const config::CompanyConfig& company = cfg.Companies[i];
    // Both companies would read and overwrite one token file.
    if (auto earlier = auth::FindTokenFileClash(names, i)) {
      Plog("✗ Company {} skipped: its token file would be the same as {}'s", company.Name,
           names[*earlier]);
      continue;
    }
    std::string key = company.APIKey();
    if (key.empty()) {
      Plog("⚠ Skipping {}: no API key in env (VESKAR_API_KEY_{} or VESKAR_API_KEY)", company.Name,
           envSafe(company.TenantID));
      continue;
    }
    auto pair = auth::Login(dir, cfg.APIURL, company.Name, key);
    if (!pair) {
      Plog("✗ Login failed for {}: {}", company.Name, pair.error().message());
    } else {
      Plog("✓ Logged in: {}", company.Name);
      ++stored;
    }
  }

  // Skipped companies count as not stored: of 3 companies with one lacking a key, stored is 2 and
  // the status is kExitFailures.
  const size_t all = cfg.Companies.size();
  if (stored == all) {
#if defined(_WIN32)
    // "~" means nothing to a Windows user: the folder as it is.
    fmt::print("Done. Tokens stored in {}\\\n", dir.Tokens());
#else
    fmt::print("Done. Tokens stored in ~/.brisvane/tokens/\n");
#endif
  } else {
    fmt::print("Tokens stored for {} of {} companies.\n", stored, all);
  }
  std::fflush(stdout);
  return stored == all ? kExitOk : kExitFailures;
}

// Needs only the company names, so it runs without the configuration check that a login makes.
int runLogout(const config::Config& cfg, const state::StateDir& dir) {
  platform::install_stop_handlers(platform::StopAction::exit);
  for (const auto& company : cfg.Companies) {
    auth::ClearToken(dir, company.Name);
    Plog("✓ Cleared token for: {}", company.Name);
  }
  return kExitOk;
}

}  // namespace brisvane::cli
