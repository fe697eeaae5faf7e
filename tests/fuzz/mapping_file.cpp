// One outbound mapping file: parses or fails with an error, never throws.
#include "outbound/internal.hpp"
#include "targets.hpp"

namespace brisvane::fuzz {

void MappingFile(std::string_view data) {
  auto m = outbound::ParseMapping(data);
  if (!m) return;
  // A where template rendered against a payload made of the mapping's own keys.
  Row payload;
  for (const auto& [col, key] : m->Columns) payload[key] = Value(col);
  for (const auto& [key, value] : m->Defaults) payload.emplace(key, value);
  auto r = outbound::renderTemplate(m->Where, payload);
  size_t marks = 0;
  for (char c : r.Sql) marks += c == '?';
  Check(marks >= r.Args.size(), "more bound values than markers");
}

}  // namespace brisvane::fuzz
