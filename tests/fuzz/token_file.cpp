// Token files as read by the token store: any bytes load or fail cleanly, and what loads is
// saved and loaded back unchanged.
#include "auth/token.hpp"
#include "platform/platform.hpp"
#include "targets.hpp"

namespace brisvane::fuzz {

void TokenFile(std::string_view data) {
  UseScratchHome();
  static const std::string tenant = "Fuzz Tenant";
  static const state::StateDir dir = *state::StateDir::AtHome();
  static auto path = auth::storePath(dir, tenant);
  Check(path.has_value(), "no token path");
  if (!platform::write_file(*path, data, 0600)) return;
  auto s = auth::LoadStoredToken(dir, tenant);
  if (!s) return;
  auth::TokenStore store = *s;
  store.TenantName = tenant;  // SaveToken writes the file of the store's own tenant
  Check(static_cast<bool>(auth::SaveToken(dir, store)), "saving a loaded token failed");
  auto back = auth::LoadStoredToken(dir, tenant);
  Check(back.has_value(), "our own token file does not load");
  Check(back->AccessToken == store.AccessToken && back->RefreshToken == store.RefreshToken &&
            back->ExpiresAt == store.ExpiresAt && back->APIURL == store.APIURL &&
            back->TenantName == store.TenantName,
        "token file round trip changed");
}

}  // namespace brisvane::fuzz
