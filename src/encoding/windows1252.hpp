#pragma once
// The Windows-1252 code page of the company databases, to and from UTF-8 text. Both
// directions are total: they never fail.

#include <string>
#include <string_view>

namespace brisvane::encoding {

// One character per byte; the five undefined bytes (0x81 0x8D 0x8F 0x90 0x9D) become U+FFFD.
std::string DecodeWindows1252(std::string_view bytes);
// Appends the decoded text to `out` (no allocation when `out` has room).
void AppendDecodedWindows1252(std::string& out, std::string_view bytes);

// UTF-8 text to Windows-1252 bytes. A character without a byte in the code page (a Greek
// letter, a check mark, U+FFFD, a C1 control U+0080-U+009F) and each malformed UTF-8 sequence
// is written as '?', and the rest of the text is encoded as usual, so one stray character
// never turns the accented letters around it into mojibake.
std::string EncodeWindows1252(std::string_view utf8);

}  // namespace brisvane::encoding
