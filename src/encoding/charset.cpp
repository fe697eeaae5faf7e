/*
 * Converts database text to and from UTF-8. Decoding chooses a route by set: Windows-1252 goes to
 * its own codec, Latin-1 and ASCII bytes serve as code points, UTF-8 is checked and copied, and
 * the other sets index a table by byte. Encoding reads characters with NextUtf8Char and searches
 * the same table backwards.
 */
#include "encoding/charset.hpp"

#include "encoding/single_byte_tables.hpp"
#include "encoding/utf8_char.hpp"
#include "encoding/windows1252.hpp"

namespace brisvane::encoding {
namespace {

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

// The byte of `c` in a table's set, or '?'. Outbound text is short: a scan of the table costs
// nothing worth a reverse index.
char byteOf(const char16_t* table, char32_t c) {
  // Undefined bytes hold U+FFFD in the table, so the scan would match the first of them and write
  // a byte that has no character.
  if (c == kReplacement) return '?';
  // The entry is compared, not assumed, so a table that differs from ASCII here still gets its
  // answer from the scan.
  if (c < 0x80 && table[c] == c) return static_cast<char>(c);
  for (int b = 0; b < 256; ++b) {
    if (table[b] == c) return static_cast<char>(b);
  }
  return '?';
}

}  // namespace

void AppendDecoded(std::string& out, std::string_view bytes, Charset cs) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  switch (cs) {
    case Charset::windows1252:
      AppendDecodedWindows1252(out, bytes);
      return;
    case Charset::latin1:
      for (size_t i = 0; i < n; ++i) appendUtf8(out, p[i]);
      return;
    case Charset::ascii:
      for (size_t i = 0; i < n; ++i) appendUtf8(out, p[i] < 0x80 ? p[i] : kReplacement);
      return;
    case Charset::utf8:
      for (size_t i = 0; i < n;) {
        char32_t c;
        size_t len;
        if (detail::NextUtf8Char(p + i, n - i, c, len)) {
          out.append(bytes.data() + i, len);
        } else {
          appendUtf8(out, kReplacement);
        }
        // Set on failure too, and at least 1, so the loop advances. 0xE2 0x82 0x41 gives one
        // U+FFFD for the first two bytes, then "A".
        i += len;
      }
      return;
    default: {
      // Every other set has a table.
      const char16_t* table = detail::SingleByteTable(cs);
      // The pointer is used unchecked: a set for which SingleByteTable gives null needs its own
      // case above.
      for (size_t i = 0; i < n; ++i) appendUtf8(out, table[p[i]]);
      return;
    }
  }
}

std::string Encode(std::string_view utf8, Charset cs) {
  if (cs == Charset::windows1252) return EncodeWindows1252(utf8);
  const char16_t* table = detail::SingleByteTable(cs);
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  std::string out;
  // Enough for the whole result: a sequence yields one byte or, for UTF-8, its own bytes.
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    char32_t c;
    size_t len;
    bool valid = detail::NextUtf8Char(p + i, n - i, c, len);
    // A genuine U+FFFD in the text becomes '?' as well, even when the target is UTF-8.
    if (!valid || c == kReplacement) {
      out.push_back('?');
    } else if (table != nullptr) {
      out.push_back(byteOf(table, c));
    } else if (cs == Charset::utf8) {
      out.append(utf8.data() + i, len);
    } else if (c < (cs == Charset::latin1 ? 0x100u : 0x80u)) {
      // U+00E9 arrives here for Latin-1 as byte 0xE9; for ASCII it is over the limit and becomes
      // '?'.
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('?');
    }
    i += len;
  }
  return out;
}

}  // namespace brisvane::encoding
