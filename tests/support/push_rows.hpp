#pragma once
// Decoded rows pushed the way the agent pushes rows: each one's compact JSON text.

#include <string_view>
#include <utility>
#include <vector>

#include "api/client.hpp"
#include "api/encoded_rows.hpp"
#include "core/json.hpp"

namespace brisvane::testsupport {

inline std::pair<api::PushResult, Status> PushRows(const api::Client& client,
                                                   std::string_view table,
                                                   const std::vector<Row>& rows) {
  api::EncodedRows encoded;
  for (const Row& r : rows) {
    auto text = json::Encode(Value(r));
    if (!text) return {api::PushResult{}, std::move(text.error())};
    encoded.Append(*text);
  }
  return client.PushData(table, encoded);
}

}  // namespace brisvane::testsupport
