#pragma once
// Internal: filling a Value in place so that a reused row keeps its string buffers, and
// reading the client's message buffers, whose fields need not be aligned.

#include <cstddef>
#include <cstring>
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

template <class T>
T load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace brisvane::firebird::detail
