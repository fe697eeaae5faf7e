#include "encoding/charset.hpp"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

namespace brisvane::encoding {
namespace {

std::string decoded(std::string_view bytes, Charset cs) {
  std::string out;
  AppendDecoded(out, bytes, cs);
  return out;
}

// glibc's table as the independent reference for ISO-8859-1.
std::string iconvLatin1(unsigned char byte) {
  iconv_t cd = iconv_open("UTF-8", "ISO-8859-1");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  char in[1] = {static_cast<char>(byte)};
  char out[8];
  char* ip = in;
  char* op = out;
  size_t il = 1, ol = sizeof out;
  EXPECT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
  iconv_close(cd);
  return std::string(out, op);
}

TEST(Charset, Latin1EveryByteLikeTheReferenceAndBack) {
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    const std::string utf8 = decoded(byte, Charset::latin1);
    EXPECT_EQ(utf8, iconvLatin1(static_cast<unsigned char>(b))) << b;
    EXPECT_EQ(Encode(utf8, Charset::latin1), byte) << b;
  }
}

TEST(Charset, DecodingKeepsTextAndMarksWhatIsNoCharacter) {
  struct Case {
    Charset Cs;
    std::string bytes, Utf8;
  };
  const Case cases[] = {
      {Charset::utf8,
       "N\xC3\xA1utica Pe\xC3\xB1"
       "a \xE2\x82\xAC \xC5\x81\xC3\xB3"
       "d\xC5\xBA",
       "N\xC3\xA1utica Pe\xC3\xB1"
       "a \xE2\x82\xAC \xC5\x81\xC3\xB3"
       "d\xC5\xBA"},
      // A cut sequence and a stray continuation byte: one U+FFFD each, the rest kept.
      {Charset::utf8,
       "a\xC3"
       "b\x80"
       "c",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c"},
      {Charset::ascii, "ok\xF1", "ok\xEF\xBF\xBD"},
      {Charset::windows1252, "\x80\xF1", "\xE2\x82\xAC\xC3\xB1"},
  };
  for (const Case& c : cases) EXPECT_EQ(decoded(c.bytes, c.Cs), c.Utf8) << c.bytes;
}

TEST(Charset, EncodingReplacesWhatTheSetCannotHold) {
  struct Case {
    Charset Cs;
    std::string Utf8, bytes;
  };
  const std::string mixed =
      "Pe\xC3\xB1"
      "a \xE2\x82\xAC \xC5\x81";  // Peña € Ł
  const Case cases[] = {
      {Charset::utf8, mixed, mixed},
      {Charset::latin1, mixed,
       "Pe\xF1"
       "a ? ?"},
      {Charset::ascii, mixed, "Pe?a ? ?"},
      {Charset::windows1252, mixed,
       "Pe\xF1"
       "a \x80 ?"},
      // Malformed input is one '?' per bad sequence in every set.
      {Charset::utf8, "x\xFFy", "x?y"},
      {Charset::latin1, "x\xFFy", "x?y"},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.Utf8, c.Cs), c.bytes) << c.Utf8;
}

}  // namespace
}  // namespace brisvane::encoding
