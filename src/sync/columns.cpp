// Column names between the mapping and the database, and the export order of tables.

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "sync/transforms.hpp"

namespace brisvane::sync {
namespace {

// Calls f(code point) for each character; a byte that is not valid UTF-8 is passed as a
// negative number so it still compares only with itself.
template <class F>
void eachCodePoint(std::string_view s, F&& f) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t n = static_cast<utf8proc_ssize_t>(s.size());
  while (n > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len = utf8proc_iterate(p, n, &cp);
    if (len <= 0) {
      f(-1 - static_cast<int32_t>(*p));
      len = 1;
    } else {
      f(cp);
    }
    p += len;
    n -= len;
  }
}

// The simple case folding of one character. utf8proc offers full folding (ß -> ss); where
// that gives more than one character, the simple folding is the lower-case form, except for
// the capital I with dot, which simple folding leaves alone.
int32_t simpleFold(int32_t cp) {
  if (cp < 0) return cp;
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
  if (cp == 0x130) return cp;
  utf8proc_int32_t buf[4];
  int opts = UTF8PROC_CASEFOLD;
  utf8proc_ssize_t n =
      utf8proc_decompose_char(cp, buf, 4, static_cast<utf8proc_option_t>(opts), nullptr);
  if (n == 1) return buf[0];
  return utf8proc_tolower(cp);
}

std::vector<int32_t> folded(std::string_view s) {
  std::vector<int32_t> out;
  eachCodePoint(s, [&](int32_t cp) { out.push_back(simpleFold(cp)); });
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() == b.size() && a == b) return true;
  return folded(a) == folded(b);
}

std::string upper(std::string_view s) {
  std::string out;
  eachCodePoint(s, [&](int32_t cp) {
    if (cp < 0) {
      out.push_back(static_cast<char>(-1 - cp));
      return;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_toupper(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  });
  return out;
}

struct Level {
  std::string_view table;
  int level;
};
constexpr std::array<Level, 23> kOrder = {{
    {"clients", 1},
    {"technicians", 1},
    {"work_centers", 1},
    {"articles", 1},
    {"warehouses", 1},
    {"suppliers", 1},
    {"veskar_users", 1},
    {"payment_methods", 1},
    {"departments", 1},
    {"company", 1},
    {"default_chapters", 1},
    {"vessels", 2},
    {"vessel_engines", 3},
    {"vessel_sails", 3},
    {"work_orders", 3},
    {"work_order_chapters", 4},
    {"documents", 4},
    {"order_lines", 5},
    {"time_entries", 5},
    {"document_lines", 5},
    {"chapter_technicians", 5},
    {"article_serial_numbers", 5},
    {"order_line_serial_numbers", 5},
}};

}  // namespace

std::vector<std::string> collectFirebirdColumns(const std::vector<api::SyncMappingField>& fields) {
  std::vector<std::string> cols;
  std::unordered_set<std::string> seen;
  for (const auto& f : fields) {
    if (seen.insert(upper(f.FirebirdField)).second) cols.push_back(f.FirebirdField);
  }
  return cols;
}

std::string findPGColumn(const std::vector<api::SyncMappingField>& fields,
                         std::string_view column) {
  for (const auto& f : fields) {
    if (equalFold(f.FirebirdField, column)) return f.PostgresField;
  }
  return {};
}

int depOrder(std::string_view postgresTable) {
  for (const Level& l : kOrder) {
    if (l.table == postgresTable) return l.level;
  }
  return 99;
}

void SortMappings(std::vector<api::SyncMapping>& mappings) {
  std::sort(mappings.begin(), mappings.end(),
            [](const api::SyncMapping& a, const api::SyncMapping& b) {
              int la = depOrder(a.PostgresTable), lb = depOrder(b.PostgresTable);
              if (la != lb) return la < lb;
              return a.PostgresTable < b.PostgresTable;
            });
}

}  // namespace brisvane::sync
