// Token files: one per tenant, owner-only, replaced atomically.

#include <fmt/format.h>

#include "auth/token.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "platform/platform.hpp"

namespace brisvane::auth {
namespace {

std::string encode_store(const TokenStore& s) {
  std::string out;
  json::Writer w(out, /*indent=*/true);
  w.begin_object();
  w.key("access_token");
  w.string(s.AccessToken);
  w.key("refresh_token");
  w.string(s.RefreshToken);
  w.key("expires_at");
  w.integer(s.ExpiresAt);
  w.key("api_url");
  w.string(s.APIURL);
  w.key("tenant_name");
  w.string(s.TenantName);
  w.end_object();
  return out;
}

Result<TokenStore> decode_store(std::string_view text) {
  BV_TRY_ASSIGN(Value v, json::decode(text), "");
  TokenStore s;
  if (v.is_null()) return s;
  if (v.kind() != Value::Kind::row) {
    return Error(fmt::format("json: cannot unmarshal {} into an object", json::json_kind(v)),
                 ErrorKind::parse);
  }
  json::RecordReader r(v.as_row());
  BV_TRY(r.text("access_token", s.AccessToken), "");
  BV_TRY(r.text("refresh_token", s.RefreshToken), "");
  BV_TRY(r.integer("expires_at", s.ExpiresAt), "");
  BV_TRY(r.text("api_url", s.APIURL), "");
  BV_TRY(r.text("tenant_name", s.TenantName), "");
  return s;
}

}  // namespace

std::string sanitize(std::string_view tenant) {
  return state::SafeFileName(tenant);
}

Result<std::string> storePath(const state::StateDir& dir, std::string_view tenant) {
  // A failure here shows up in the file operation that follows.
  (void)dir.CreateTokens();
  return dir.TenantFilePath(state::TenantFile::token, tenant);
}

Result<TokenStore> LoadStoredToken(const state::StateDir& dir, std::string_view tenant) {
  BV_TRY_ASSIGN(std::string path, storePath(dir, tenant), "");
  BV_TRY_ASSIGN(std::string text, platform::read_file(path), "");
  return decode_store(text);
}

Status SaveToken(const state::StateDir& dir, const TokenStore& store) {
  BV_TRY_ASSIGN(std::string path, storePath(dir, store.TenantName), "");
  return platform::write_file_atomic(path, encode_store(store), 0600);
}

void ClearToken(const state::StateDir& dir, std::string_view tenant) {
  auto path = storePath(dir, tenant);
  if (path) (void)platform::remove_file(*path);
}

std::optional<size_t> FindTokenFileClash(const std::vector<std::string>& names, size_t i) {
  if (i >= names.size()) return std::nullopt;
  const std::string mine = ascii_lower(sanitize(names[i]));
  for (size_t j = 0; j < i; ++j) {
    if (ascii_lower(sanitize(names[j])) == mine) return j;
  }
  return std::nullopt;
}

}  // namespace brisvane::auth
