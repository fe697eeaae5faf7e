#pragma once
// Internal: filling a Value in place so that a reused row keeps its string buffers, and
// reading the client's message buffers, whose fields need not be aligned.

#include <cstddef>
#include <cstring>
#include <string>

#include "core/value.hpp"

namespace brisvane::firebird::detail {

inline std::string& PrepareText(Value& v) {
  if (!v.IsText()) v = std::string();
  return v.AsText();
}

inline std::string& PrepareBytes(Value& v) {
  if (!v.IsBytes()) v = Bytes{};
  return v.AsBytes().data;
}

inline void SetText(Value& v, const char* p, size_t n) {
  PrepareText(v).assign(p, n);
}
inline void SetBytes(Value& v, const char* p, size_t n) {
  PrepareBytes(v).assign(p, n);
}

template <class T>
T Load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace brisvane::firebird::detail
