#include "encoding/charset.hpp"

#include <gtest/gtest.h>
#include <iconv.h>

#include <optional>
#include <string>

namespace brisvane::encoding {
namespace {

std::string decoded(std::string_view bytes, Charset cs) {
  std::string out;
  AppendDecoded(out, bytes, cs);
  return out;
}

// glibc's converters as the independent reference: the UTF-8 text of one byte, or nullopt
// for a byte the set leaves undefined.
std::optional<std::string> iconvByte(const char* set, unsigned char byte) {
  iconv_t cd = iconv_open("UTF-8", set);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << set;
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  char in[1] = {static_cast<char>(byte)};
  char out[16];
  char* ip = in;
  char* op = out;
  size_t il = 1, ol = sizeof out;
  // The converters of sets with combining marks hold a letter back until they are flushed.
  const bool done = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && il == 0 &&
                    iconv(cd, nullptr, nullptr, &op, &ol) != static_cast<size_t>(-1);
  iconv_close(cd);
  if (!done || op == out) return std::nullopt;
  return std::string(out, op);
}

std::string iconvLatin1(unsigned char byte) {
  return iconvByte("ISO-8859-1", byte).value_or("");
}

TEST(Charset, Latin1EveryByteLikeTheReferenceAndBack) {
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    const std::string utf8 = decoded(byte, Charset::latin1);
    EXPECT_EQ(utf8, iconvLatin1(static_cast<unsigned char>(b))) << b;
    EXPECT_EQ(Encode(utf8, Charset::latin1), byte) << b;
  }
}

// Every byte of every tabled set as glibc's converter reads it (U+FFFD where it has no
// character), and each character back to a byte that reads the same.
TEST(Charset, SingleByteSetsLikeTheReference) {
  const std::pair<Charset, const char*> sets[] = {
      {Charset::win1250, "CP1250"},         {Charset::win1251, "CP1251"},
      {Charset::win1253, "CP1253"},         {Charset::win1254, "CP1254"},
      {Charset::win1255, "CP1255"},         {Charset::win1256, "CP1256"},
      {Charset::win1257, "CP1257"},         {Charset::win1258, "CP1258"},
      {Charset::iso8859_2, "ISO-8859-2"},   {Charset::iso8859_3, "ISO-8859-3"},
      {Charset::iso8859_4, "ISO-8859-4"},   {Charset::iso8859_5, "ISO-8859-5"},
      {Charset::iso8859_6, "ISO-8859-6"},   {Charset::iso8859_7, "ISO-8859-7"},
      {Charset::iso8859_8, "ISO-8859-8"},   {Charset::iso8859_9, "ISO-8859-9"},
      {Charset::iso8859_13, "ISO-8859-13"}, {Charset::koi8r, "KOI8-R"},
      {Charset::koi8u, "KOI8-U"},           {Charset::dos437, "IBM437"},
      {Charset::dos737, "CP737"},           {Charset::dos775, "CP775"},
      {Charset::dos850, "IBM850"},          {Charset::dos852, "IBM852"},
      {Charset::dos857, "IBM857"},          {Charset::dos858, "IBM858"},
      {Charset::dos860, "IBM860"},          {Charset::dos861, "IBM861"},
      {Charset::dos862, "IBM862"},          {Charset::dos863, "IBM863"},
      {Charset::dos864, "IBM864"},          {Charset::dos865, "IBM865"},
      {Charset::dos866, "IBM866"},          {Charset::dos869, "IBM869"},
      {Charset::tis620, "TIS-620"}};
  const std::string replacement = "\xEF\xBF\xBD";
  for (const auto& [cs, name] : sets) {
    for (int b = 0; b < 256; ++b) {
      const std::string byte(1, static_cast<char>(b));
      const std::string utf8 = decoded(byte, cs);
      EXPECT_EQ(utf8, iconvByte(name, static_cast<unsigned char>(b)).value_or(replacement))
          << name << " byte " << b;
      if (utf8 != replacement) {
        EXPECT_EQ(decoded(Encode(utf8, cs), cs), utf8) << name << " " << b;
      }
    }
  }
  // Characters a set lacks: one '?' each, the rest in the set's bytes.
  EXPECT_EQ(Encode("\xC5\x81\xC3\xB3"
                   "d\xC5\xBA \xE2\x82\xAC \xCE\xA9",
                   Charset::win1250),
            "\xA3\xF3"
            "d\x9F \x80 ?");
  EXPECT_EQ(Encode("\xD0\x9F\xD1\x80 \xE2\x82\xAC", Charset::koi8r), "\xF0\xD2 ?");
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
