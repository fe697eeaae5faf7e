#include "tenant_files.hpp"

#include <functional>
#include <unordered_map>

#include "auth/token.hpp"
#include "core/strings.hpp"
#include "outbound/journal.hpp"
#include "state/failed_inbound.hpp"
#include "state/pushed_index.hpp"

namespace brisvane::cli {

namespace {

struct FileKind {
  const char* what;
  std::function<std::string(const config::CompanyConfig&, bool several)> file;
  bool pushedRowIndex = false;  // kept only in changed-rows mode
};

// Every file kind kept per company; a new kind joins the check by being listed here.
const std::vector<FileKind>& fileKinds() {
  static const std::vector<FileKind> kinds = {
      {"token file",
       [](const config::CompanyConfig& c, bool) { return auth::sanitize(c.Name) + ".json"; }},
      {"failed-row file",
       [](const config::CompanyConfig& c, bool several) {
         return state::FailedInboundFileName(c.TenantID, several);
       }},
      {"pushed-row index folder",
       [](const config::CompanyConfig& c, bool several) {
         return state::PushedIndexDirName(c.TenantID, several);
       },
       true},
      {"outbound journal",
       [](const config::CompanyConfig& c, bool) { return outbound::JournalFileName(c.Name); }},
  };
  return kinds;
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
    if (out[i]->other == other) out[i]->kinds.emplace_back(what);
  };
  for (const FileKind& kind : fileKinds()) {
    if (kind.pushedRowIndex && !pushedRowIndex) continue;
    std::unordered_map<std::string, size_t> first;
    first.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      auto [it, fresh] = first.try_emplace(ascii_lower(kind.file(companies[i], several)), i);
      if (fresh) continue;
      note(i, it->second, kind.what);
      note(it->second, i, kind.what);
    }
  }
  return out;
}

}  // namespace brisvane::cli
