// Token files: one per tenant, owner-only, replaced atomically.

#include <fmt/format.h>

#include <map>
#include <optional>

#include "auth/token.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "core/thread_annotations.hpp"
#include "platform/platform.hpp"

namespace brisvane::auth {
namespace {

// The keys must match those `decodeStore` reads, or saved tokens would not load back.
std::string encodeStore(const TokenStore& s) {
  std::string out;
  json::Writer w(out, /*indent=*/true);
  w.BeginObject();
  w.key("access_token");
  w.String(s.AccessToken);
  w.key("refresh_token");
  w.String(s.RefreshToken);
  w.key("expires_at");
  w.Integer(s.ExpiresAt);
  w.key("api_url");
  w.String(s.APIURL);
  w.key("tenant_name");
  w.String(s.TenantName);
  w.EndObject();
  return out;
}

Result<TokenStore> decodeStore(std::string_view text) {
  BV_TRY_ASSIGN(Value v, json::Decode(text), "");
  TokenStore s;
  // A file holding just null gives an empty store, which the tenant check in GetValidAccessToken
  // then turns down.
  if (v.IsNull()) return s;
  if (v.kind() != Value::Kind::row) {
    return Error(fmt::format("json: cannot unmarshal {} into an object", json::JsonKind(v)),
                 ErrorKind::parse);
  }
  json::RecordReader r(v.AsRow());
  BV_TRY(r.Text("access_token", s.AccessToken), "");
  BV_TRY(r.Text("refresh_token", s.RefreshToken), "");
  BV_TRY(r.Integer("expires_at", s.ExpiresAt), "");
  BV_TRY(r.Text("api_url", s.APIURL), "");
  BV_TRY(r.Text("tenant_name", s.TenantName), "");
  return s;
}

// The tokens a dry run got or dropped, by file path; nullopt: the file counts as deleted.
struct MemoryTokens {
  Mutex mu;
  bool On BV_GUARDED_BY(mu) = false;
  std::map<std::string, std::optional<TokenStore>, std::less<>> ByPath BV_GUARDED_BY(mu);
};

// One instance for the whole process, created on first use; its fields are read and written under
// `mu`.
MemoryTokens& memoryTokens() {
  static MemoryTokens m;
  return m;
}

}  // namespace

// Nothing here turns it off again. Token files that already exist are still read until memory
// holds an entry for their path.
void KeepTokensInMemory() {
  MemoryTokens& m = memoryTokens();
  MutexLock lock(m.mu);
  m.On = true;
}

bool TokensInMemory() {
  MemoryTokens& m = memoryTokens();
  MutexLock lock(m.mu);
  return m.On;
}

std::string sanitize(std::string_view tenant) {
  return state::SafeFileName(tenant);
}

Result<std::string> storePath(const state::StateDir& dir, std::string_view tenant) {
  // A failure here shows up in the file operation that follows.
  (void)dir.CreateTokens();
  return dir.TenantFilePath(state::TenantFile::token, tenant);
}

// Uses the plain path at first, because storePath would create the folder.
Result<TokenStore> LoadStoredToken(const state::StateDir& dir, std::string_view tenant) {
  std::string path = dir.TenantFilePath(state::TenantFile::token, tenant);
  {
    MemoryTokens& m = memoryTokens();
    MutexLock lock(m.mu);
    if (m.On) {
      auto it = m.ByPath.find(path);
      if (it != m.ByPath.end()) {
        // Reported as not_found, the same kind as a missing file, so callers go on to a new login.
        if (!it->second) return Error("token dropped in this dry run", ErrorKind::not_found);
        return *it->second;
      }
    }
  }
  // A dry run creates no folder either.
  if (!TokensInMemory()) {
    BV_TRY_ASSIGN(path, storePath(dir, tenant), "");
  }
  BV_TRY_ASSIGN(std::string text, platform::read_state_file(path), "");
  return decodeStore(text);
}

// The path comes from store.TenantName, so a caller must fill it in; the memory entry uses the
// same path that LoadStoredToken looks up.
Status SaveToken(const state::StateDir& dir, const TokenStore& store) {
  {
    MemoryTokens& m = memoryTokens();
    MutexLock lock(m.mu);
    if (m.On) {
      m.ByPath.insert_or_assign(dir.TenantFilePath(state::TenantFile::token, store.TenantName),
                                store);
      return ok();
    }
  }
  BV_TRY_ASSIGN(std::string path, storePath(dir, store.TenantName), "");
  return platform::write_file_atomic(path, encodeStore(store), 0600);
}

void ClearToken(const state::StateDir& dir, std::string_view tenant) {
  {
    MemoryTokens& m = memoryTokens();
    MutexLock lock(m.mu);
    if (m.On) {
      // Stores an explicit nullopt instead of erasing the entry: with no entry, LoadStoredToken
      // would fall back to the file and bring the dropped token back.
      m.ByPath.insert_or_assign(dir.TenantFilePath(state::TenantFile::token, tenant), std::nullopt);
      return;
    }
  }
  auto path = storePath(dir, tenant);
  if (path) (void)platform::remove_file(*path);
}

// Looks only at earlier names, so the first holder of a file name is not reported. For "A b" and
// "a_b" both become "a_b", and index 1 gives 0. An `i` past the end gives nullopt.
std::optional<size_t> FindTokenFileClash(const std::vector<std::string>& names, size_t i) {
  if (i >= names.size()) return std::nullopt;
  const std::string mine = AsciiLower(sanitize(names[i]));
  for (size_t j = 0; j < i; ++j) {
    if (AsciiLower(sanitize(names[j])) == mine) return j;
  }
  return std::nullopt;
}

}  // namespace brisvane::auth
