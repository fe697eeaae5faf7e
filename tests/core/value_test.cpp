/*
 * Pins the text that ToText gives to Values of many kinds, the digit placement of Decimal, and the
 * conversion between calendar fields and seconds in Timestamp. Literal pairs cover the formats, a
 * loop that builds its own expected string covers decimals, and a JSON encode followed by a decode
 * must leave the text of a row's fields unchanged. The cases share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/value.hpp"

namespace brisvane {
namespace {

// The doubles sit on both sides of the switch to exponent form: 0.0001 and 100000 stay plain,
// 0.00001 and 1000000 do not. The Float32 must print as 1.1, without the extra digits that
// widening it to double would show. An offset of -5400 seconds moves midnight back to 22:30 of the
// previous day.
TEST(TextForm, Values) {
  struct Case {
    Value V;
    std::string Want;
  } cases[] = {
      {Value(12.0), "12"},
      {Value(12.5), "12.5"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "1e-05"},
      {Value(100000.0), "100000"},
      {Value(1000000.0), "1e+06"},
      {Value(1234567.0), "1.234567e+06"},
      {Value(-1234567.5), "-1.2345675e+06"},
      {Value(1e21), "1e+21"},
      {Value(1e100), "1e+100"},
      {Value(0.0), "0"},
      {Value(42.0), "42"},
      {Value(Float32{1.1f}), "1.1"},
      {Value(Int{42, 16}), "42"},
      {Value(int64_t{-9000000000}), "-9000000000"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value("texto ñ"), "texto ñ"},
      {Value(Decimal{1250, 2}), "12.5"},
      {Value(Decimal{-1200, 2}), "-12"},
      {Value(Decimal{7, 4}), "0.0007"},
      {Value(Timestamp{0, 500, 0}), "1970-01-01T00:00:00.0000005Z"},
      {Value(Timestamp{0, 999999999, 0}), "1970-01-01T00:00:00.999999999Z"},
      {Value(Timestamp{0, 120000000, -5400}), "1969-12-31T22:30:00.12-01:30"},
      {Value(), "<nil>"},
      {Value(List{Value(1.0), Value("a")}), "[1 a]"},
      {Value(Row{{"k", Value(2.0)}}), "map[k:2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToText(c.V), c.Want);
}

// Decimal text against the digits placed by hand, for every scale a 64-bit value can carry
// and beyond, at the edges of the range and with zeros in every place.
TEST(TextForm, DecimalAtEveryScale) {
  const int64_t values[] = {0,
                            1,
                            -1,
                            5,
                            10,
                            100,
                            1250,
                            -1200,
                            7,
                            123456789,
                            1000000001,
                            9990000000,
                            INT64_MAX,
                            INT64_MIN,
                            INT64_MIN + 1,
                            -10,
                            2000000000000000000};
  for (int64_t v : values) {
    for (int scale = 0; scale < 24; ++scale) {
      // Negating in unsigned arithmetic keeps INT64_MIN defined: its magnitude,
      // 9223372036854775808, does not fit in int64_t.
      const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      std::string digits = std::to_string(mag);
      const auto places = static_cast<size_t>(scale);
      // Pads so that at least one digit stays before the point: 7 at scale 4 becomes 00007, which
      // splits into 0 and 0007.
      if (digits.size() <= places) digits.insert(0, places + 1 - digits.size(), '0');
      std::string want = digits.substr(0, digits.size() - places);
      std::string frac = digits.substr(digits.size() - places);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      if (!frac.empty()) want += "." + frac;
      if (v < 0) want.insert(0, "-");
      EXPECT_EQ((Decimal{v, scale}.Text()), want) << v << " scale " << scale;
    }
  }
}

// A row written to JSON and read back compares equal field by field in text form.
TEST(TextForm, JsonRoundTripKeepsText) {
  Row r{{"d", Value(Decimal{1250, 2})},
        {"t", Value(Timestamp{1740787200, 0, 3600})},
        {"b", Value(Bytes{"\x01\x02"})},
        {"i", Value(Int{7, 32})},
        {"f", Value(Float32{0.1f})}};
  auto s = json::Encode(Value(r));
  ASSERT_TRUE(s);
  auto back = json::Decode(*s);
  ASSERT_TRUE(back);
  // Comparing text instead of Values leaves a field free to come back from JSON as another kind.
  for (const auto& [k, v] : r) EXPECT_EQ(ToText(back->AsRow().at(k)), ToText(v)) << k;
}

TEST(Timestamp, FieldsAndYearZero) {
  Timestamp t = Timestamp::FromFields({0, 1, 1, 9, 30, 0}, 0, 0);
  EXPECT_EQ(t.Rfc3339(), "0000-01-01T09:30:00Z");
  auto f = t.fields();
  EXPECT_EQ(f.Year, 0);
  EXPECT_EQ(f.Hour, 9);
  // 23:59:59 at one hour behind UTC is 00:59:59 UTC on 1 March, so the stored seconds fall on the
  // day after the leap day.
  Timestamp leap = Timestamp::FromFields({2024, 2, 29, 23, 59, 59}, 0, -3600);
  EXPECT_EQ(leap.Rfc3339(), "2024-02-29T23:59:59-01:00");
  EXPECT_EQ(leap.Seconds, 1709254799);
}

}  // namespace
}  // namespace brisvane
