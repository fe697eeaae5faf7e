#pragma once
// Internal: reading one character of UTF-8 text, shared by the character-set encoders.

#include <cstddef>

namespace brisvane::encoding::detail {

// Decodes one UTF-8 sequence at p[0..n). On success gives the character and its length; on a
// malformed sequence gives length of the maximal valid prefix (at least 1) and returns false.
inline bool NextUtf8Char(const unsigned char* p, size_t n, char32_t& c, size_t& len) {
  unsigned b0 = p[0];
  size_t need;
  char32_t min;
  if (b0 < 0x80) {
    c = b0;
    len = 1;
    return true;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    c = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    c = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    c = b0 & 0x07;
    min = 0x10000;
  } else {
    len = 1;
    return false;
  }
  for (size_t i = 1; i < need; ++i) {
    if (i >= n || (p[i] & 0xC0) != 0x80) {
      len = i;
      return false;
    }
    c = (c << 6) | (p[i] & 0x3F);
    // Reject overlong forms, surrogates and values past U+10FFFF at the earliest byte.
    if (i == 1) {
      if ((need == 3 && b0 == 0xE0 && p[1] < 0xA0) || (need == 3 && b0 == 0xED && p[1] > 0x9F) ||
          (need == 4 && b0 == 0xF0 && p[1] < 0x90) || (need == 4 && b0 == 0xF4 && p[1] > 0x8F)) {
        len = 1;
        return false;
      }
    }
  }
  if (c < min) {
    len = 1;
    return false;
  }
  len = need;
  return true;
}

}  // namespace brisvane::encoding::detail
