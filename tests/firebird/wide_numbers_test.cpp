// The newer servers' numbers as exact decimal text.

#include "firebird/wide_numbers.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace brisvane::firebird::detail {
namespace {

// The value's bytes as the client's message holds them: little-endian.
std::array<unsigned char, 16> le128(uint64_t hi, uint64_t lo) {
  std::array<unsigned char, 16> b{};
  // The low half goes first, so on a little-endian host the sixteen bytes run from least to most
  // significant.
  std::memcpy(b.data(), &lo, 8);
  std::memcpy(b.data() + 8, &hi, 8);
  return b;
}

std::string zeros(size_t n) {
  return std::string(n, '0');
}

TEST(WideNumbers, Int128EveryDigitWithItsScale) {
  struct Case {
    uint64_t Hi, Lo;
    int Scale;
    std::string Text;
  };
  // The two halves form one two's complement number, so a small negative value needs the high half
  // filled with ones. The lowest value has no positive counterpart in 128 bits and cannot simply
  // be negated as a signed number. The scale counts decimals, and trailing zeros go: 1250 with
  // scale 2 is 12.50, written 12.5.
  const Case cases[] = {
      {0x7FFFFFFFFFFFFFFF, ~0ULL, 0, "170141183460469231731687303715884105727"},
      {0x8000000000000000, 0, 0, "-170141183460469231731687303715884105728"},
      {~0ULL, ~0ULL, 0, "-1"},
      {0, 0, 4, "0"},
      {0, 123456, 4, "12.3456"},
      {~0ULL, static_cast<uint64_t>(-100), 2, "-1"},  // -1.00
      {0, 1250, 2, "12.5"},
      {0, 1, 38, "0." + zeros(37) + "1"},
      {0x7FFFFFFFFFFFFFFF, ~0ULL, 4, "17014118346046923173168730371588410.5727"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Int128Text(le128(c.Hi, c.Lo).data(), c.Scale), c.Text) << c.Text;
  }
}

TEST(WideNumbers, DecimalFloatsFromTheirStoredBits) {
  struct Case {
    bool Wide;
    uint64_t Hi, Lo;  // the 8-byte form in lo
    bool Finite;
    std::string Text;
  };
  // Digits are packed three to a ten-bit group: 0x0FF is the group for 999, where a plain binary
  // reading would give 255. The exponent of the 8-byte form is stored with 398 added, so zero
  // exponent bits and a last digit of 1 mean 1E-398, which takes 397 zeros after the point.
  const Case cases[] = {
      {false, 0, 0x2238000000000001, true, "1"},
      {false, 0, 0x2238000000000000, true, "0"},
      {false, 0, 0xA2380000000000FF, true, "-999"},
      {false, 0, 0x77FCFF3FCFF3FCFF, true, "9999999999999999" + zeros(369)},
      {false, 0, 0x0000000000000001, true, "0." + zeros(397) + "1"},  // smallest, 1E-398
      {false, 0, 0x7C00000000000000, false, "NaN"},
      {false, 0, 0x7800000000000000, false, "Infinity"},
      {false, 0, 0xF800000000000000, false, "-Infinity"},
      {true, 0x2208000000000000, 1, true, "1"},
      {true, 0x77FFCFF3FCFF3FCF, 0xF3FCFF3FCFF3FCFF, true, std::string(34, '9') + zeros(6111)},
      {true, 0x7C00000000000000, 0, false, "NaN"},
  };
  for (const Case& c : cases) {
    // The 8-byte form lies in the first eight bytes, so one buffer serves both widths.
    auto b = le128(c.Hi, c.Lo);
    std::string out;
    EXPECT_EQ(DecFloatText(b.data(), c.Wide, out), c.Finite) << c.Text.substr(0, 40);
    // Checked for the non-finite cases too: the call returns false but still writes the name.
    EXPECT_EQ(out, c.Text);
  }
}

TEST(WideNumbers, ServerTextToPlainDecimal) {
  struct Case {
    std::string In;
    bool Number;
    std::string Plain;
  };
  // The exponent moves the point: 1.5E+3 becomes 1500 and -1.2345E-2 becomes -0.012345. Spaces
  // around a number go, as does the sign of zero. Text that is not a number gives false and comes
  // out as it went in.
  const Case cases[] = {
      {"1E-30", true, "0.000000000000000000000000000001"},
      {"1E+3", true, "1000"},
      {"12.50", true, "12.5"},
      {"-0.0100", true, "-0.01"},
      {"-0", true, "0"},
      {"1.5E+3", true, "1500"},
      {"-1.2345E-2", true, "-0.012345"},
      {"123.000", true, "123"},
      {" 42 ", true, "42"},
      {"1234567890123456789012345678901234", true, "1234567890123456789012345678901234"},
      {"NaN", false, "NaN"},
      {"-Infinity", false, "-Infinity"},
      {"1E", false, "1E"},
      {"", false, ""},
      {"1.2.3", false, "1.2.3"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(PlainDecimalText(c.In, out), c.Number) << c.In;
    EXPECT_EQ(out, c.Plain) << c.In;
  }
}

}  // namespace
}  // namespace brisvane::firebird::detail
