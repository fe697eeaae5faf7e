/*
 * Finds companies whose files would land on the same name. For each kind of file it builds every
 * company's file name and looks it up in a map made afresh for that kind, so names are compared
 * only within a kind. A name already in the map marks both companies, which is how every member of
 * a clashing group ends up with an entry.
 */
#include "tenant_files.hpp"

#include <unordered_map>

#include "core/strings.hpp"
#include "state/state_dir.hpp"

namespace brisvane::cli {

namespace {

// The company's value that names its file of `kind`.
const std::string& keyOf(state::TenantFile kind, const config::CompanyConfig& c) {
  // These three kinds are named by tenant ID and the rest by company name, so two companies may
  // clash in some kinds only.
  const bool byTenant = kind == state::TenantFile::failedRows ||
                        kind == state::TenantFile::pushedRows || kind == state::TenantFile::status;
  return byTenant ? c.TenantID : c.Name;
}

}  // namespace

std::vector<std::optional<TenantFileClash>> FindTenantFileClashes(
    const std::vector<config::CompanyConfig>& companies, bool pushedRowIndex) {
  const size_t n = companies.size();
  const bool several = n > 1;
  std::vector<std::optional<TenantFileClash>> out(n);
  auto note = [&](size_t i, size_t other, const char* what) {
    if (!out[i]) out[i] = TenantFileClash{other, {}};
    // Only the first partner is named; its shared kinds are listed once each.
    if (out[i]->Other == other) out[i]->Kinds.emplace_back(what);
  };
  std::vector<state::TenantFile> kinds(std::begin(state::kTenantFiles),
                                       std::end(state::kTenantFiles));
  if (pushedRowIndex) kinds.push_back(state::TenantFile::pushedRows);
  for (state::TenantFile kind : kinds) {
    const char* what = state::DescribeTenantFile(kind);
    std::unordered_map<std::string, size_t> first;
    first.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const std::string file =
          state::StateDir::TenantFileName(kind, keyOf(kind, companies[i]), several);
      // The map keeps the first holder of a name, in lower case. If companies 0, 1 and 2 share
      // one, 0 names 1, while 1 and 2 both name 0.
      auto [it, fresh] = first.try_emplace(AsciiLower(file), i);
      if (fresh) continue;
      note(i, it->second, what);
      note(it->second, i, what);
    }
  }
  return out;
}

}  // namespace brisvane::cli
