#include "api/encoded_rows.hpp"

namespace brisvane::api {

void EncodedRows::Append(std::string_view json_object) {
  if (!ends_.empty()) buf_.push_back(',');
  buf_.append(json_object);
  ends_.push_back(buf_.size());
}

std::string EncodedRows::Row(size_t i) const {
  size_t s = start(i);
  return buf_.substr(s, ends_[i] - s);
}

void EncodedRows::AppendJoined(std::string& out, size_t begin, size_t end) const {
  if (end > ends_.size()) end = ends_.size();
  if (begin >= end) return;
  size_t s = start(begin);
  out.append(buf_, s, ends_[end - 1] - s);
}

void EncodedRows::clear() {
  buf_.clear();
  ends_.clear();
}

}  // namespace brisvane::api
