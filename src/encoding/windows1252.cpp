/*
 * Converts between Windows-1252 and UTF-8, with a fast path for ASCII runs in both directions.
 * Decoding looks up each remaining byte in a table of ready UTF-8 sequences built at compile time,
 * first to measure the result and then to write it. Encoding alternates between copying an ASCII
 * run and translating one other sequence through NextUtf8Char and byteOf.
 */
#include "encoding/windows1252.hpp"

#include "encoding/utf8_char.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace brisvane::encoding {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Characters of the bytes 0x80-0x9F; 0 marks the five undefined bytes.
constexpr std::array<char32_t, 32> kHigh = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 88-8F
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 98-9F
};

constexpr char32_t charOf(unsigned b) {
  if (b < 0x80 || b >= 0xA0) return b;
  char32_t c = kHigh[b - 0x80];
  return c ? c : kReplacement;
}

struct Utf8 {
  uint8_t Len = 0;
  char bytes[3] = {};
};

// Three bytes suffice because charOf gives nothing above U+FFFD. U+20AC becomes 0xE2 0x82 0xAC.
constexpr Utf8 utf8Of(char32_t c) {
  Utf8 u;
  if (c < 0x80) {
    u.Len = 1;
    u.bytes[0] = static_cast<char>(c);
  } else if (c < 0x800) {
    u.Len = 2;
    u.bytes[0] = static_cast<char>(0xC0 | (c >> 6));
    u.bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    u.Len = 3;
    u.bytes[0] = static_cast<char>(0xE0 | (c >> 12));
    u.bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    u.bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
  }
  return u;
}

constexpr std::array<Utf8, 256> makeDecodeTable() {
  std::array<Utf8, 256> t{};
  for (unsigned b = 0; b < 256; ++b) t[b] = utf8Of(charOf(b));
  return t;
}
constexpr std::array<Utf8, 256> kDecode = makeDecodeTable();

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Length of the leading ASCII run.
size_t asciiPrefix(const unsigned char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    // Copying into a word allows any alignment of p. The test asks only whether some byte has its
    // top bit set, so byte order does not matter; the loop below then finds which one.
    std::memcpy(&w, p + i, 8);
    if (w & kHighBits) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// Byte of a character in the code page, or -1.
int byteOf(char32_t c) {
  // U+0000 must return here: in the scan below it would match the 0 that marks an undefined byte.
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<int>(c);
  if (c == kReplacement) return -1;
  for (unsigned i = 0; i < kHigh.size(); ++i) {
    if (kHigh[i] == c) return static_cast<int>(0x80 + i);
  }
  return -1;
}

}  // namespace

// `bytes` must not point into `out`, whose buffer may move when it grows.
void AppendDecodedWindows1252(std::string& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t ascii = asciiPrefix(p, n);
  if (ascii == n) {
    out.append(bytes);
    return;
  }
  size_t extra = 0;
  // For 0xE9 0x80 this adds 1 and 2, so two input bytes need five output bytes.
  for (size_t i = ascii; i < n; ++i) extra += kDecode[p[i]].Len - 1;
  const size_t old = out.size();
  const size_t total = old + n + extra;
  // Two bytes of slack: every byte writes a full three-byte slot and advances by its length.
  out.resize_and_overwrite(total + 2, [&](char* dst, size_t) {
    char* w = dst + old;
    std::memcpy(w, p, ascii);
    w += ascii;
    for (size_t i = ascii; i < n; ++i) {
      const Utf8& u = kDecode[p[i]];
      // Surplus bytes of a short sequence are overwritten by the next character or cut off by the
      // returned size.
      w[0] = u.bytes[0];
      w[1] = u.bytes[1];
      w[2] = u.bytes[2];
      w += u.Len;
    }
    // Equals the final write position because measuring and writing use the same table entries.
    return total;
  });
}

std::string DecodeWindows1252(std::string_view bytes) {
  std::string out;
  AppendDecodedWindows1252(out, bytes);
  return out;
}

std::string EncodeWindows1252(std::string_view utf8) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    size_t ascii = asciiPrefix(p + i, n - i);
    out.append(utf8.data() + i, ascii);
    i += ascii;
    // NextUtf8Char reads its first byte without checking the length, so it must not be called at
    // the end of the text.
    if (i == n) break;
    char32_t c;
    size_t len;
    // `c` is read only after a successful decode; malformed and unmappable input both end as -1.
    int b = detail::NextUtf8Char(p + i, n - i, c, len) ? byteOf(c) : -1;
    out.push_back(b < 0 ? '?' : static_cast<char>(b));
    i += len;
  }
  return out;
}

}  // namespace brisvane::encoding
