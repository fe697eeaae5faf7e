#pragma once
// Text of database columns declared in a character set other than Windows-1252, to and from
// UTF-8. Both directions are total, as for Windows-1252.

#include <string>
#include <string_view>

namespace brisvane::encoding {

enum class Charset {
  windows1252,
  utf8,
  latin1,
  ascii,
  // Single-byte sets read through tables (single_byte_tables.cpp).
  win1250,
  win1251,
  win1253,
  win1254,
  win1255,
  win1256,
  win1257,
  win1258,
  iso8859_2,
  iso8859_3,
  iso8859_4,
  iso8859_5,
  iso8859_6,
  iso8859_7,
  iso8859_8,
  iso8859_9,
  iso8859_13,
  koi8r,
  koi8u,
  dos437,
  dos737,
  dos775,
  dos850,
  dos852,
  dos857,
  dos858,
  dos860,
  dos861,
  dos862,
  dos863,
  dos864,
  dos865,
  dos866,
  dos869,
  tis620
};

// Appends the UTF-8 text of `bytes`; a byte that is no character of the set (an invalid UTF-8
// sequence, a byte over 0x7F in ASCII, a byte a table leaves undefined) becomes U+FFFD.
void AppendDecoded(std::string& out, std::string_view bytes, Charset cs);
// UTF-8 text into the set; a character the set cannot hold and each malformed sequence become
// '?', as EncodeWindows1252 does.
std::string Encode(std::string_view utf8, Charset cs);

}  // namespace brisvane::encoding
