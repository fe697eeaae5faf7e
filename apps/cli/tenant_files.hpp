#pragma once
// Files kept per company under ~/.brisvane. Two companies whose names or tenant IDs come out
// the same once made safe for a file name (or differ only in letter case, as Windows file
// names do) would read and overwrite each other's files, so such companies are not synced.

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace brisvane::cli {

struct TenantFileClash {
  size_t Other = 0;                // index of a company it clashes with
  std::vector<std::string> Kinds;  // the files the two would share, e.g. "token file"
};

// For every company, in configuration order, the clash that refuses it, or nullopt. Every
// company of a clashing group is refused. Linear in the number of companies. The pushed-row
// index folder counts only where the agent keeps one (changed rows only).
std::vector<std::optional<TenantFileClash>> FindTenantFileClashes(
    const std::vector<config::CompanyConfig>& companies, bool pushedRowIndex = false);

}  // namespace brisvane::cli
