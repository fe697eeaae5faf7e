/*
 * Checks how a Value read from the database is converted into C++ variables, one at a time through
 * ScanInto and a whole row at once through RowResult::Scan. Tables pair each input with the text
 * or number it must give. A failed conversion must leave its own target as it was, so the targets
 * start with marker values such as "old" or -1 that would show a stray write.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "firebird/connection.hpp"

namespace brisvane::firebird {
namespace {

// The fields are local wall time and the offset is in seconds east of UTC: 13:45:56 with 7200
// prints as 13:45:56 followed by +02:00, not shifted.
Value ts(int y, int mo, int d, int h, int mi, int s, int32_t nanos, int32_t offset) {
  return Timestamp::FromFields({y, mo, d, h, mi, s}, nanos, offset);
}

// A Decimal is an unscaled integer and its number of decimal places, and trailing zeros are
// dropped: {1250, 2} gives "12.5" and {1200, 2} gives "12". Bytes pass through unchanged, with the
// trailing blank and the non-UTF-8 byte.
TEST(ScanInto, TextTargets) {
  struct Case {
    Value In;
    std::string Want;
  } cases[] = {
      {Value("AB"), "AB"},
      {Value(Bytes{std::string("A\xF1 ", 3)}), std::string("A\xF1 ", 3)},
      {Value(Int{-7, 16}), "-7"},
      {Value(Decimal{1250, 2}), "12.5"},
      {Value(Decimal{1200, 2}), "12"},
      {Value(Float32{1.1f}), "1.1"},
      {Value(1234567.0), "1.234567e+06"},
      {Value(true), "true"},
      {ts(2024, 7, 1, 13, 45, 56, 123400000, 7200), "2024-07-01T13:45:56.1234+02:00"},
      {ts(2024, 1, 15, 0, 0, 0, 0, 3600), "2024-01-15T00:00:00+01:00"},
  };
  for (const auto& c : cases) {
    std::string out = "old";
    ASSERT_TRUE(ScanInto(c.In, out).has_value()) << c.Want;
    EXPECT_EQ(out, c.Want);
  }
  std::string out = "old";
  auto st = ScanInto(Value(), out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "converting NULL to string is unsupported");
  EXPECT_EQ(out, "old");
}

// An integer target takes a value only if nothing is lost: {-1200, 2} is exactly -12, while {1250,
// 2} has a fraction and 1e300 is out of range. Text with an exponent, "1e3", is read as a double
// only.
TEST(ScanInto, NumericTargets) {
  struct Case {
    Value In;
    std::optional<int64_t> WantInt;  // nullopt: the integer read fails
    std::optional<double> WantDouble;
  } cases[] = {
      {Value(Int{42, 32}), 42, 42.0},
      {Value(Decimal{1250, 2}), std::nullopt, 12.5},
      {Value(Decimal{-1200, 2}), -12, -12.0},
      {Value(Float32{2.5f}), std::nullopt, 2.5},
      {Value(3.0), 3, 3.0},
      {Value(1e300), std::nullopt, 1e300},
      {Value("17"), 17, 17.0},
      {Value(Bytes{"12.00 "}), 12, 12.0},
      {Value("-0.25"), std::nullopt, -0.25},
      {Value("1e3"), std::nullopt, 1000.0},
      {Value("2,5"), std::nullopt, std::nullopt},
      {Value("abc"), std::nullopt, std::nullopt},
      {Value(""), std::nullopt, std::nullopt},
      {Value("inf"), std::nullopt, std::nullopt},
      {Value(true), std::nullopt, std::nullopt},
      {ts(2024, 1, 1, 0, 0, 0, 0, 0), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToText(c.In));
    int64_t i = -1;
    auto si = ScanInto(c.In, i);
    EXPECT_EQ(si.has_value(), c.WantInt.has_value());
    // When the read must fail, value_or(-1) turns this into a check that the target still holds
    // its starting value.
    EXPECT_EQ(i, c.WantInt.value_or(-1));
    double d = -1;
    auto sd = ScanInto(c.In, d);
    EXPECT_EQ(sd.has_value(), c.WantDouble.has_value());
    EXPECT_EQ(d, c.WantDouble.value_or(-1));
  }
}

TEST(ScanInto, NullIntoOptionalAndPlainTargets) {
  std::optional<double> od = 1.5;
  ASSERT_TRUE(ScanInto(Value(), od).has_value());
  EXPECT_FALSE(od.has_value());
  std::optional<int64_t> oi;
  ASSERT_TRUE(ScanInto(Value(Decimal{500, 2}), oi).has_value());
  EXPECT_EQ(oi, 5);
  double d = 7;
  auto st = ScanInto(Value(), d);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "converting NULL to float64 is unsupported");
  EXPECT_EQ(d, 7);
}

// A target with its own ScanValue receives the Value unconverted, so it sees the original kind and
// decides for itself what NULL means.
struct Upper {
  std::string Got;
  Value::Kind kind = Value::Kind::null;
  Status ScanValue(const Value& v) {
    kind = v.kind();
    if (v.IsNull()) return Error("custom rule refuses null");
    Got = ToText(v);
    return ok();
  }
};

// Targets are written column by column, with no rollback. When C fails, a and b already hold their
// new values, and d is not reached.
TEST(RowResult, FillsTargetsInOrderAndStopsAtTheFailingColumn) {
  RowResult r({"A", "B", "C", "D"},
              {Value(Int{1, 32}), Value(Decimal{1250, 2}), Value(), Value(Bytes{"x"})});
  int64_t a = 0;
  Upper b;
  double c = -1;
  std::string d = "untouched";
  auto st = r.Scan(a, b, c, d);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "column \"C\": converting NULL to float64 is unsupported");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b.Got, "12.5");
  EXPECT_EQ(b.kind, Value::Kind::decimal);  // delivered as is
  EXPECT_EQ(c, -1);
  EXPECT_EQ(d, "untouched");

  // Starts with a value so that the NULL in column C has something to clear.
  std::optional<double> oc = 3;
  Value vd;
  ASSERT_TRUE(r.Scan(a, b, oc, vd).has_value());
  EXPECT_FALSE(oc.has_value());
  EXPECT_EQ(vd, Value(Bytes{"x"}));

  EXPECT_FALSE(r.Scan(a, b, c, d, d).has_value());  // more targets than columns
}

// A RowResult can hold an error in place of a row, and Scan then returns that error with its kind
// intact.
TEST(RowResult, ErrorLeavesEveryTargetUntouched) {
  RowResult r(Error("no rows in result set", ErrorKind::not_found));
  std::string s = "keep";
  int64_t i = 42;
  auto st = r.Scan(s, i);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrorKind::not_found));
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(i, 42);
}

}  // namespace
}  // namespace brisvane::firebird
