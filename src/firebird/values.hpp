#pragma once
// Internal: filling a Value in place so that a reused row keeps its string buffers.

#include <cstddef>
#include <string>

#include "core/value.hpp"

namespace brisvane::firebird::detail {

inline std::string& prepareText(Value& v) {
  if (!v.is_text()) v = std::string();
  return v.as_text();
}

inline std::string& prepareBytes(Value& v) {
  if (!v.is_bytes()) v = Bytes{};
  return v.as_bytes().data;
}

inline void setText(Value& v, const char* p, size_t n) {
  prepareText(v).assign(p, n);
}
inline void setBytes(Value& v, const char* p, size_t n) {
  prepareBytes(v).assign(p, n);
}

}  // namespace brisvane::firebird::detail
