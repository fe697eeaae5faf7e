/*
 * Tests the Windows-1252 decoder and encoder byte by byte against glibc's converter, then on
 * longer strings and on malformed UTF-8. The reference helper converts a single byte, and the
 * first test expects the decoder to agree with it and the encoder to return the same byte. The
 * remaining tests compare against literals: one for length and appending, one for what turns into
 * a question mark.
 */
#include "encoding/windows1252.hpp"

#include <gtest/gtest.h>
#include <iconv.h>

#include <optional>
#include <set>
#include <string>

namespace brisvane::encoding {
namespace {

// glibc's CP1252 table, an independent reference: the UTF-8 of one byte, or nullopt when the
// byte is undefined there.
std::optional<std::string> iconvDecode(unsigned char byte) {
  iconv_t cd = iconv_open("UTF-8", "CP1252");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  char in[1] = {static_cast<char>(byte)};
  char out[8];
  char* ip = in;
  char* op = out;
  size_t il = 1, ol = sizeof out;
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) return std::nullopt;
  // iconv has moved op past the last byte it wrote, so out to op is the result: 0x80 gives the
  // three bytes E2 82 AC.
  return std::string(out, op);
}

TEST(Windows1252, EveryByteDecodesLikeTheReferenceTable) {
  const std::set<int> undefined = {0x81, 0x8D, 0x8F, 0x90, 0x9D};
  int defined = 0;
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    std::string one(1, static_cast<char>(b));
    std::string got = DecodeWindows1252(one);
    if (undefined.contains(b)) {
      EXPECT_EQ(got, "\xEF\xBF\xBD");
      // These bytes do not survive the round trip: 0x81 decodes to U+FFFD, which has no byte in
      // the set and so encodes to a question mark.
      EXPECT_EQ(EncodeWindows1252(got), "?");
      continue;
    }
    auto want = iconvDecode(static_cast<unsigned char>(b));
    ASSERT_TRUE(want.has_value());
    ++defined;
    EXPECT_EQ(got, *want);
    EXPECT_EQ(EncodeWindows1252(got), one);
  }
  EXPECT_EQ(defined, 251);
}

TEST(Windows1252, DecodeKeepsOneCharacterPerByteAndAppends) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string text = DecodeWindows1252(all + all);
  size_t chars = 0;
  // UTF-8 continuation bytes look like 10xxxxxx, so counting the others counts characters: the
  // euro sign, E2 82 AC, adds one. The 512 includes the undefined bytes, since each becomes one
  // U+FFFD.
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 512u);

  std::string out = "prefix ";
  AppendDecodedWindows1252(out,
                           "Espa\xF1"
                           "a 100\x80 plain ascii tail");
  EXPECT_EQ(out, "prefix España 100€ plain ascii tail");
  AppendDecodedWindows1252(out, "");
  EXPECT_EQ(out, "prefix España 100€ plain ascii tail");
  EXPECT_EQ(DecodeWindows1252(""), "");
}

// A sequence cut short costs one question mark, as E2 82 does, while C0 AF, ED A0 80 and F4 90 80
// 80 cost one per byte, because no valid character begins with C0, ED A0 or F4 90.
TEST(Windows1252, EncodeWritesAQuestionMarkForEachCharacterWithoutAByte) {
  struct Case {
    const char* name;
    std::string In;
    std::string Want;
  } cases[] = {
      {"empty", "", ""},
      {"ascii", "Hello, world", "Hello, world"},
      {"latin1", "Año ñú ÿ", "A\xF1o \xF1\xFA \xFF"},
      {"euro and friends", "€ ‚ ™ Ÿ", "\x80 \x82 \x99 \x9F"},
      {"check mark beside ñ", "ñ✓ñ", "\xF1?\xF1"},
      {"emoji keeps the rest", "café 🚢 ok", "caf\xE9 ? ok"},
      {"greek", "αβ", "??"},
      {"replacement char",
       "a\xEF\xBF\xBD"
       "b",
       "a?b"},
      {"C1 controls", "\xC2\x80\xC2\x81\xC2\x9F", "???"},
      {"stray continuation byte",
       "a\x80"
       "b",
       "a?b"},
      {"raw latin1 byte", "ni\xF1o", "ni?o"},
      {"truncated sequence", "x\xE2\x82", "x?"},
      {"truncated then ascii", "\xE2\x82z", "?z"},
      {"overlong slash", "\xC0\xAF", "??"},
      {"surrogate", "\xED\xA0\x80", "???"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeWindows1252(c.In), c.Want) << c.name;
  }
}

}  // namespace
}  // namespace brisvane::encoding
