/*
 * Scans a row's JSON text for its key members and writes them into the error of a row marked as
 * not sent, keeping the reason already there.
 */
#include "sync/kept_rows.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/json.hpp"

namespace brisvane::sync::detail {

std::string RowKeyText(std::string_view rowJson, const std::vector<std::string>& keyFields) {
  static const std::vector<std::string> kFallback{"firebird_id"};
  const std::vector<std::string>& names = keyFields.empty() ? kFallback : keyFields;
  json::Reader r(rowJson);
  std::string key, out;
  if (!r.begin('{')) return out;
  while (r.Next(&key)) {
    // Matches come out in the order the row's JSON has them, not in that of the key fields; a key
    // field the row lacks is left out.
    if (std::find(names.begin(), names.end(), key) == names.end()) {
      if (!r.Skip()) break;
      continue;
    }
    if (!out.empty()) out += ", ";
    out += key;
    out.push_back(' ');
    if (!r.Copy(out)) break;
  }
  return out;
}

void NameUnsentRow(Row& rowError, std::string_view rowJson,
                   const std::vector<std::string>& keyFields) {
  auto sent = rowError.find("not_sent");
  if (sent == rowError.end() || sent->second != Value(true)) return;
  const std::string key = RowKeyText(rowJson, keyFields);
  auto it = rowError.find("error");
  const std::string why = it != rowError.end() && it->second.IsText()
                              ? std::string(it->second.AsText())
                              : std::string("too large to send");
  // Replaces the old text: key "id 5" and no earlier error text give "row with key id 5: too large
  // to send".
  rowError.insert_or_assign(
      "error",
      Value(fmt::format("row {}: {}", key.empty() ? "without a key" : "with key " + key, why)));
}

}  // namespace brisvane::sync::detail
