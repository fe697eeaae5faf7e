#pragma once
// Rows held in their compact JSON object encoding, appended one by one. The export keeps a
// table's rows this way instead of as Value trees: one contiguous buffer with the rows
// separated by ',' plus the end offset of each row, so a batch body is a single copy.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::api {

class EncodedRows {
 public:
  // `json_object` is one row's compact JSON text (no validation here).
  void Append(std::string_view json_object);
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // The JSON text of row i (i < size()).
  std::string Row(size_t i) const;
  // Appends rows [begin, end) joined by ',' (nothing when begin >= end).
  void AppendJoined(std::string& out, size_t begin, size_t end) const;
  // Total JSON bytes held, the separating commas included.
  size_t bytes() const { return buf_.size(); }
  void clear();

 private:
  size_t start(size_t i) const { return i == 0 ? 0 : ends_[i - 1] + 1; }
  std::string buf_;
  std::vector<size_t> ends_;
};

}  // namespace brisvane::api
