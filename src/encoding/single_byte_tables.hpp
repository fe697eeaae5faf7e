#pragma once
// Internal: the byte tables of the single-byte character sets other than Windows-1252.

#include "encoding/charset.hpp"

namespace brisvane::encoding::detail {

// The character of each of the 256 bytes (U+FFFD: none); null for a set without a table.
const char16_t* SingleByteTable(Charset cs);

}  // namespace brisvane::encoding::detail
