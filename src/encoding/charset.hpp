#pragma once
// Text of database columns declared in a character set other than Windows-1252, to and from
// UTF-8. Both directions are total, as for Windows-1252.

#include <string>
#include <string_view>

namespace brisvane::encoding {

enum class Charset { windows1252, utf8, latin1, ascii };

// Appends the UTF-8 text of `bytes`; a byte that is no character of the set (an invalid UTF-8
// sequence, a byte over 0x7F in ASCII) becomes U+FFFD.
void AppendDecoded(std::string& out, std::string_view bytes, Charset cs);
// UTF-8 text into the set; a character the set cannot hold and each malformed sequence become
// '?', as EncodeWindows1252 does.
std::string Encode(std::string_view utf8, Charset cs);

}  // namespace brisvane::encoding
