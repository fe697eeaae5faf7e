// The Windows-1252 codec both ways: decoded text is valid UTF-8 that encodes back to the
// same bytes (the five undefined bytes excepted), and any text survives encode and decode
// as far as the code page can hold it.
#include "encoding/windows1252.hpp"
#include "targets.hpp"

namespace brisvane::fuzz {
namespace {

bool undefinedByte(unsigned char b) {
  return b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

void Windows1252(std::string_view data) {
  const std::string text = encoding::DecodeWindows1252(data);
  Check(validUtf8(text), "decoded text is not UTF-8");
  const std::string bytes = encoding::EncodeWindows1252(text);
  Check(bytes.size() == data.size(), "one byte per character");
  for (size_t i = 0; i < data.size(); ++i) {
    const auto b = static_cast<unsigned char>(data[i]);
    Check(undefinedByte(b) ? bytes[i] == '?' : bytes[i] == data[i], "byte changed in a round trip");
  }
  // Arbitrary input as UTF-8: once through the code page, it stays put.
  const std::string once = encoding::DecodeWindows1252(encoding::EncodeWindows1252(data));
  Check(encoding::DecodeWindows1252(encoding::EncodeWindows1252(once)) == once,
        "text not stable after one trip through the code page");
}

}  // namespace brisvane::fuzz
