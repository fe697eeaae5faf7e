#pragma once
// Two companies naming one database would push its rows to two tenants and apply both
// tenants' queues to it: the cycle warns, check fails.

#include <string>
#include <vector>

#include "config/config.hpp"

namespace brisvane::cli {

// Each company whose database is that of an earlier one, with the first company naming it.
struct SharedDatabase {
  size_t First = 0;
  size_t Other = 0;
};

// Names are compared as the server reads them: blanks around them dropped, and a Windows path
// ("C:\..." or with backslashes) without regard to letter case or the kind of slash.
std::vector<SharedDatabase> FindSharedDatabases(
    const std::vector<config::CompanyConfig>& companies);

// "companies A and B name the same database <database>"
std::string SharedDatabaseText(const SharedDatabase& s,
                               const std::vector<config::CompanyConfig>& companies);

}  // namespace brisvane::cli
