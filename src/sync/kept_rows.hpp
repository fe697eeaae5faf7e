#pragma once
// Internal to the inbound engine: what is kept with a row the backend did not take.

#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace brisvane::sync::detail {

// The key of a row given as its JSON text, e.g. `id 5, code "A"`: the members named in
// `keyFields` (none: "firebird_id"), as they are written; empty when none is there.
std::string RowKeyText(std::string_view rowJson, const std::vector<std::string>& keyFields);

// A row kept back unsent for its size gets its key into its error, so the row is found.
void NameUnsentRow(Row& rowError, std::string_view rowJson,
                   const std::vector<std::string>& keyFields);

}  // namespace brisvane::sync::detail
