/*
 * Pins down how loosely typed row values become text, lookup keys, numbers, clock times and SQL
 * arguments for outbound requests. Tables of inputs run through one reader or a pair of them, and
 * the key or input is added to a failure so the broken case can be found. Paired readers share a
 * table, which shows exactly where their answers part. No state passes between the tests, so their
 * order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "outbound/internal.hpp"

namespace brisvane::outbound {
namespace {

TEST(PayloadReaders, TextAndLookupForms) {
  const Row p = {
      {"twelve", 12.0},
      {"half", 12.5},
      {"tiny", 0.0001},
      {"million", 1000000.0},
      {"id", 1234567.0},
      {"small", 0.00001},
      {"negative", -42.0},
      {"big", 1e20},
      {"padded", Value(" A1 \t")},
      {"yes", true},
      {"null", Value()},
      {"int", Value(int64_t{-7})},
      {"decimal", Value(Decimal{1250, 2})},
  };
  struct Case {
    const char* key;
    const char* Text;    // stringValue
    const char* Lookup;  // lookupKey
  };
  // The two readers part only on whole doubles from a million up: 1234567.0 is "1.234567e+06" as
  // text but "1234567" as a lookup key, since a key in exponent form would not match a stored id.
  // Null and absent both read as empty text, so a caller cannot tell them apart here.
  const Case cases[] = {
      {"twelve", "12", "12"},
      {"half", "12.5", "12.5"},
      {"tiny", "0.0001", "0.0001"},
      {"million", "1e+06", "1000000"},
      {"id", "1.234567e+06", "1234567"},
      {"small", "1e-05", "1e-05"},
      {"negative", "-42", "-42"},
      {"big", "1e+20", "1e+20"},  // beyond what a double holds exactly: left as it is
      {"padded", "A1", "A1"},
      {"yes", "true", "true"},
      {"null", "", ""},
      {"absent", "", ""},
      {"int", "-7", "-7"},
      {"decimal", "12.5", "12.5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stringValue(p, c.key), c.Text) << c.key;
    EXPECT_EQ(LookupKey(p, c.key), c.Lookup) << c.key;
  }
}

TEST(PayloadReaders, NumberForms) {
  const Row p = {
      {"double", 2.5},
      {"comma", Value("2,5")},
      {"exp", Value("  -1.5e1kg")},
      {"word", Value("abc")},
      {"empty", Value("")},
      {"bool", true},
      {"int", Value(int64_t{7})},
      {"f32", Value(Float32{1.5f})},
      {"null", Value()},
      {"list", Value(List{Value(1.0)})},
  };
  struct Case {
    const char* key;
    double Number;                // floatValue
    std::optional<double> OrNil;  // floatValueOrNil
  };
  // Text is read as far as it forms a number: "2,5" stops at the comma and gives 2, and "
  // -1.5e1kg" skips the blanks, takes the exponent and drops the unit, giving -15. Where nothing
  // numeric is found, floatValue gives 0 and floatValueOrNil gives no value, so only the second
  // tells a real zero from a missing one. A bool is not a number.
  const Case cases[] = {
      {"double", 2.5, 2.5},
      {"comma", 2, 2},
      {"exp", -15, -15},
      {"word", 0, std::nullopt},
      {"empty", 0, std::nullopt},
      {"bool", 0, std::nullopt},
      {"int", 7, 7},
      {"f32", 1.5, 1.5},
      {"null", 0, std::nullopt},
      {"absent", 0, std::nullopt},
      {"list", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(floatValue(p, c.key), c.Number) << c.key;
    EXPECT_EQ(floatValueOrNil(p, c.key), c.OrNil) << c.key;
  }
}

TEST(PayloadReaders, FirebirdID) {
  struct Case {
    Value id;
    bool Has;
  };
  // Only null and blank text count as no id. Zero and false are present values, so a plain truth
  // test in hasFirebirdID would break these cases.
  const Case cases[] = {
      {Value(), false},   {Value(""), false}, {Value("  "), false}, {Value(0.0), true},
      {Value("0"), true}, {Value("x"), true}, {Value(false), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasFirebirdID(Row{{"firebird_id", c.id}}), c.Has) << ToText(c.id);
  }
  EXPECT_FALSE(hasFirebirdID(Row{}));
}

TEST(Rounding, DoublesAsWrittenHalvesAwayFromZero) {
  // The double nearest 1.005 lies just below it, so times 100 it rounds to 100 and not 101. By
  // contrast 0.125 is exact: 12.5 is a true half and goes away from zero to 13, and its negative
  // to -13.
  EXPECT_EQ(round2(1.005), 1);  // 100.49999999999999 before rounding
  EXPECT_EQ(round2(24.69), 24.69);
  EXPECT_EQ(round2(0.125), 0.13);
  EXPECT_EQ(round2(-0.125), -0.13);
  EXPECT_EQ(round3(12.345 * 1.21), 14.937);
  EXPECT_EQ(round4(24.69 * 0.21), 5.1849);
  EXPECT_EQ(round2(24.69 * 1.21), 29.87);
}

TEST(NullableNumber, TakesEveryNumericKindTheDatabaseDelivers) {
  struct Case {
    Value V;
    bool ok;
    bool Valid;
    double Want;
  };
  const Case cases[] = {
      {Value(), true, false, 0},
      {Value(Int{7, 16}), true, true, 7},
      {Value(Int{70000, 32}), true, true, 70000},
      {Value(Int{1LL << 40, 64}), true, true, 1099511627776.0},
      {Value(Decimal{1250, 2}), true, true, 12.5},
      {Value(Float32{1.5f}), true, true, 1.5},
      {Value(2.25), true, true, 2.25},
      {Value("5"), false, false, 99},
      {Value(Bytes{"5"}), false, false, 99},
      {Value(true), false, false, 99},
  };
  for (const Case& c : cases) {
    // The 99 is a marker: a refused value must leave it untouched, while null succeeds and resets
    // the number to 0 with Valid false.
    SqlNullFloat64 n{99, false};
    auto st = n.ScanValue(c.V);
    EXPECT_EQ(st.has_value(), c.ok) << ToText(c.V);
    EXPECT_EQ(n.Valid, c.Valid) << ToText(c.V);
    EXPECT_EQ(n.Float64, c.Want) << ToText(c.V);
  }
}

TEST(Template, PlaceholdersBecomeMarkersInTextOrder) {
  const Row p = {{"id", 5.0}, {"id_line", Value("L-2")}, {"year", 2024.0}};
  struct Case {
    const char* Tmpl;
    const char* Sql;
    std::vector<Value> Args;
  };
  // A name is taken whole, so :id_line is not :id followed by text, and :idx does not match id. A
  // repeated name adds its value again, keeping one argument for each marker. Names absent from
  // the row stay in the text and add no argument.
  const Case cases[] = {
      {"AUTOI = :id", "AUTOI = ?", {Value(5.0)}},
      {"A = :id_line AND B = :id", "A = ? AND B = ?", {Value("L-2"), Value(5.0)}},
      {"A = :id OR B = :id", "A = ? OR B = ?", {Value(5.0), Value(5.0)}},
      {"A = :missing AND B = :idx", "A = :missing AND B = :idx", {}},
      {"A=:id,B=:year)", "A=?,B=?)", {Value(5.0), Value(2024.0)}},
      {"no placeholders: at all", "no placeholders: at all", {}},
      {"trailing:", "trailing:", {}},
  };
  for (const Case& c : cases) {
    RenderedTemplate r = renderTemplate(c.Tmpl, p);
    EXPECT_EQ(r.Sql, c.Sql) << c.Tmpl;
    EXPECT_EQ(r.Args, c.Args) << c.Tmpl;
  }
}

// Clock times are compared as full timestamps, so they need one common day and offset: January 1
// of year 0 with no offset.
Timestamp clock(int h, int m, int s) {
  return Timestamp::FromFields({0, 1, 1, h, m, s}, 0, 0);
}

TEST(TimeForms, FirstMatchingFormGivesTheClockAsWritten) {
  struct Case {
    const char* Text;
    std::optional<Timestamp> Want;
  };
  // Date, fraction and offset are checked for form and then dropped without conversion: 23:30 at
  // -05:00 stays 23:30 and does not become 04:30. The hour may have one digit. With a T the zone
  // is required and its offset needs a colon; with a blank between date and time there is none.
  const Case cases[] = {
      {"09:05:07", clock(9, 5, 7)},
      {"9:05:07", clock(9, 5, 7)},
      {"23:59:59.999", clock(23, 59, 59)},
      {"08:00:00,5", clock(8, 0, 0)},
      {"2024-05-02T09:15:00Z", clock(9, 15, 0)},
      {"2024-05-02T09:15:00.250Z", clock(9, 15, 0)},
      {"2024-05-02T09:15:00+02:00", clock(9, 15, 0)},
      {"2024-05-02T23:30:00-05:00", clock(23, 30, 0)},
      {"2024-05-02 21:15:00", clock(21, 15, 0)},
      {"2024-02-29 10:00:00", clock(10, 0, 0)},
      {"24:00:00", std::nullopt},
      {"09:60:00", std::nullopt},
      {"09:15", std::nullopt},
      {"9h15", std::nullopt},
      {"09:15:00.", std::nullopt},
      {" 09:15:00", std::nullopt},
      {"2024-05-02T09:15:00", std::nullopt},
      {"2023-02-29 10:00:00", std::nullopt},
      {"2024-13-01T10:00:00Z", std::nullopt},
      {"2024-05-02T09:15:00+0200", std::nullopt},
      {"2024-05-02", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseTimeForms(c.Text), c.Want) << c.Text;
  }
}

TEST(TimeForms, ReadersAndFormatting) {
  const Timestamp madrid = Timestamp::FromFields({2024, 5, 2, 21, 5, 9}, 500, 7200);
  const Row p = {{"text", Value("20:05:00")}, {"ts", Value(madrid)},
                 {"bad", Value("late")},      {"num", 1.5},
                 {"empty", Value("")},        {"null", Value()}};
  // Text lands on the common day, whereas a stored timestamp comes back whole, with its date and
  // offset.
  EXPECT_EQ(timeValueOrNil(p, "text"), clock(20, 5, 0));
  EXPECT_EQ(timeValueOrNil(p, "ts"), madrid);
  for (const char* none : {"bad", "num", "empty", "null", "absent"}) {
    EXPECT_EQ(timeValueOrNil(p, none), std::nullopt) << none;
    // Unusable values of whatever kind fall back to 08:00.
    EXPECT_EQ(timeValue(p, none), clock(8, 0, 0)) << none;
  }
  EXPECT_EQ(normalizeTime(madrid), clock(21, 5, 9));
  EXPECT_EQ(formatTimeHHMM(madrid), "2105");
  // Seconds are cut off, not rounded: 00:06:59 gives 0006.
  EXPECT_EQ(formatTimeHHMM(clock(0, 6, 59)), "0006");
}

TEST(Dates, ExactlyYearMonthDay) {
  EXPECT_TRUE(IsDateText("2024-02-29"));
  // The length, the zero padding and the calendar all count: 2023 has no February 29, and one
  // trailing blank is enough to refuse.
  for (const char* bad : {"2023-02-29", "2024-5-02", "02/05/2024", "2024-05-02 ", "2024-00-10",
                          "2024-05-02T00:00:00Z", ""}) {
    EXPECT_FALSE(IsDateText(bad)) << bad;
  }
}

}  // namespace
}  // namespace brisvane::outbound
