/*
 * Reduces each company's database name to a comparison key and pairs every repeat with the first
 * company that has that key. A pair holds positions in the list passed in, so its text must be
 * made from the same list.
 */
#include "shared_database.hpp"

#include <fmt/format.h>

#include <map>

#include "core/strings.hpp"

namespace brisvane::cli {

namespace {

std::string databaseKey(std::string_view database) {
  std::string key(TrimSpace(database));
  const bool windows = key.find('\\') != std::string::npos ||
                       (key.size() >= 2 && key[1] == ':' &&
                        ((key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= 'a' && key[0] <= 'z')));
  if (!windows) return key;
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  return AsciiLower(key);
}

}  // namespace

std::vector<SharedDatabase> FindSharedDatabases(
    const std::vector<config::CompanyConfig>& companies) {
  std::vector<SharedDatabase> out;
  std::map<std::string, size_t> first;
  for (size_t i = 0; i < companies.size(); ++i) {
    // emplace leaves an existing entry alone: with companies 0, 2 and 3 on one database the pairs
    // are (0, 2) and (0, 3).
    auto [it, added] = first.emplace(databaseKey(companies[i].Database), i);
    if (!added) out.push_back({it->second, i});
  }
  return out;
}

std::string SharedDatabaseText(const SharedDatabase& s,
                               const std::vector<config::CompanyConfig>& companies) {
  return fmt::format("companies {} and {} name the same database {}", companies[s.First].Name,
                     companies[s.Other].Name, companies[s.First].Database);
}

}  // namespace brisvane::cli
