/*
 * Decides which table and column names a mapping may give, and turns a name into its system-table
 * spelling. The two are independent: CatalogName also handles quoted names, which
 * CheckMappingNames refuses.
 */
#include "firebird/identifier.hpp"

#include <fmt/format.h>

#include "core/strings.hpp"

namespace brisvane::firebird {

namespace {

// Needs at least one character between the quotes. Inner quotes must come in pairs, so "a""b"
// passes and "a"b" does not.
bool isQuoted(std::string_view name) {
  if (name.size() < 3 || name.front() != '"' || name.back() != '"') return false;
  const std::string_view inner = name.substr(1, name.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (static_cast<unsigned char>(inner[i]) < 0x20) return false;
    if (inner[i] == '"') {
      if (i + 1 >= inner.size() || inner[i + 1] != '"') return false;
      ++i;
    }
  }
  return true;
}

}  // namespace

bool IsAcceptedName(std::string_view name) {
  return IsPlainIdentifier(name);
}

Status CheckMappingNames(std::string_view table, std::span<const std::string> columns) {
  if (!IsAcceptedName(table)) {
    return Error(fmt::format("invalid identifier in mapping for firebird table {:?}: {}", table,
                             kAcceptedNames));
  }
  for (const auto& c : columns) {
    if (!IsAcceptedName(c)) {
      return Error(
          fmt::format("invalid identifier in mapping for firebird table {:?}: column "
                      "{:?}: {}",
                      table, c, kAcceptedNames));
    }
  }
  return ok();
}

std::string CatalogName(std::string_view name) {
  if (!isQuoted(name)) return AsciiUpper(name);
  std::string out;
  const std::string_view inner = name.substr(1, name.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    out.push_back(inner[i]);
    // Skips the second of a doubled quote: "a""b" gives a"b. isQuoted has already established that
    // the pair is complete.
    if (inner[i] == '"') ++i;
  }
  return out;
}

}  // namespace brisvane::firebird
