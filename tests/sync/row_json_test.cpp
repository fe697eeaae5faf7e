/*
 * Compares two ways of turning database values into JSON: the one-pass export route, and the
 * longer one that converts or cleans a value first and encodes it afterwards. Two of the tests
 * generate large inputs and ask that both routes give the same bytes, so they hold no expected
 * text. The other two pin exact results for text cleaning and for the keys of an export row. A
 * change to one route must be matched in the other. The scratch string is reused from value to
 * value, so leftovers of an earlier one would show up as a mismatch.
 */
#include "sync/row_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json.hpp"

namespace brisvane::sync::detail {
namespace {

// A row of the export (text cleaned and escaped in one pass, the rest through the encoder)
// must equal, byte for byte, the row the step tables and the failed-row file write from the
// converted values, and what json::Writer writes of it.
TEST(RowJson, ExportRowsMatchTheGeneralPath) {
  std::vector<Value> values = {Value(),
                               Value(true),
                               Value(false),
                               Value(Int{-32768, 16}),
                               Value(Int{2147483647, 32}),
                               Value(Int{std::numeric_limits<int64_t>::min(), 64}),
                               Value(0.1),
                               Value(1e21),
                               Value(-1e-7),
                               Value(Float32{1.1f}),
                               Value("a\"<é>\u2028"),
                               Value(std::string("\xF1\x00z", 3)),
                               Value(Bytes{"\x01\x02\xFF"}),
                               Value(List{Value(1), Value("x")}),
                               Value(Row{{"b", Value(1)}, {"a", Value()}})};
  // Thirteen unscaled numbers at six scales give 78 decimals. 1250 at scale 2 ends in a zero that
  // is dropped, giving 12.5, while 1 at scale 18 needs zeros put in front.
  for (int64_t u :
       std::initializer_list<int64_t>{0, 1, -1, 5, 10, 100, 1250, -1250, 1000000, 123456789, -9,
                                      9223372036854775807, std::numeric_limits<int64_t>::min()}) {
    for (int scale : {0, 1, 2, 4, 9, 18}) values.push_back(Value(Decimal{u, scale}));
  }
  // Five seconds, five fractions and six offsets give 150 timestamps, among them seconds below
  // zero, fractions with trailing zeros and offsets that are not whole hours.
  for (int64_t s : std::initializer_list<int64_t>{0, 1740783600, -62135596800 - 86400 * 366,
                                                  253402300799, -1}) {
    for (int32_t nanos : {0, 1, 500000000, 123456789, 999999999}) {
      for (int32_t off : {0, 3600, 7200, -18000, 19800, -34200}) {
        values.push_back(Value(Timestamp{s, nanos, off}));
      }
    }
  }
  // Text with each character that needs an escape at every position of an 8-byte word.
  for (char special : std::string("\"\\<>&\x7f\x1f\n\xc3")) {
    // Seventeen bytes are two full words and one byte over, so the special byte also lands in the
    // leftover after the last full word.
    for (size_t at = 0; at < 17; ++at) {
      std::string t = "abcdefghijklmnopq";
      t[at] = special;
      values.push_back(Value(t));
    }
  }
  values.push_back(Value(std::string("plain ascii text of some length, 0123456789")));
  // Stored text of every byte, next to text that is trimmed.
  for (int b = 0; b < 256; ++b) {
    // Here the byte stands between other characters, where it is not trimmed; the line below has
    // it alone, where a blank leaves empty text.
    values.push_back(Value(std::string(" \xA0x") + static_cast<char>(b) + "abcdefghij "));
    values.push_back(Value(Bytes{std::string(1, static_cast<char>(b))}));
  }
  PlainRowEncoder enc({"C"}, {{"v", "C", false}});
  std::string scratch;
  for (const Value& v : values) {
    std::string got, general;
    ASSERT_TRUE(enc.Encode({v}, got));
    const Row row{{"v", ConvertValue(v, scratch)}};
    ASSERT_TRUE(json::AppendRow(general, row));
    EXPECT_EQ(got, general) << ToText(v);
    EXPECT_EQ(got, json::Encode(Value(row)).value()) << ToText(v);
  }
  std::string out;
  // JSON has no form for NaN or infinity, so Encode must return an error for them.
  auto st = enc.Encode({Value(std::nan(""))}, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: unsupported value: NaN");
  EXPECT_FALSE(enc.Encode({Value(Float32{std::numeric_limits<float>::infinity()})}, out));
}

// The cases with NULs fix the order of the steps: trimming comes before NULs are dropped. In "ab
// \0" the NUL is last and shields the blank before it, so "ab " keeps that blank.
TEST(RowJson, CleanTextDecodesTrimsAndDropsNuls) {
  struct Case {
    // The first raw text is split into two literals because a hex escape takes in the hex digits
    // that follow it, so the "a" would become part of the escape.
    std::string Raw, Want;
  } cases[] = {
      {"Espa\xF1"
       "a",
       "España"},
      {"  \xA0Ni\xF1o \xA0", "Niño"},
      {"\x80 \x81", "€ \uFFFD"},
      {std::string("ab \0", 4), "ab "},
      {std::string("\0 x\0y \0", 7), " xy "},
      {"    ", ""},
  };
  std::string scratch;
  for (const auto& c : cases) {
    EXPECT_EQ(CleanText(c.Raw, scratch), c.Want);
    EXPECT_EQ(ConvertValue(Value(Bytes{c.Raw}), scratch), Value(c.Want));
    EXPECT_EQ(ConvertValue(Value(c.Raw), scratch), Value(c.Want));
  }
  // Values that are not text come through the conversion unchanged, null included.
  EXPECT_EQ(ConvertValue(Value(Decimal{5, 1}), scratch), Value(Decimal{5, 1}));
  EXPECT_EQ(ConvertValue(Value(), scratch), Value());
}

// The one-pass form of stored text equals cleaning it and then encoding it, for every byte
// at every position of an 8-byte word and for random mixtures of plain, blank and special bytes.
TEST(RowJson, StoredTextInOnePassMatchesCleanThenEncode) {
  std::vector<std::string> raws = {
      "", " ", "\xA0\t ", std::string("\0", 1), "abcdefgh", std::string(" \0 x\0 ", 6)};
  for (int b = 0; b < 256; ++b) {
    for (size_t at = 0; at < 17; ++at) {
      std::string t = "abcdefgh ijklmnop";
      t[at] = static_cast<char>(b);
      raws.push_back(t);
    }
  }
  // The explicit length 20 counts the bytes of the literal; the NUL is added apart, which makes 21
  // to pick from.
  const std::string pool =
      std::string("aZ09 .<>&\"\\\x7f\x01\t\n\xA0\xF1\x80\x81\x85", 20) + std::string(1, '\0');
  // The fixed seed gives the same 20,000 texts on each run, so a mismatch can be repeated. The
  // high bits are used because the low bits of such a generator repeat after few steps.
  uint32_t seed = 12345;
  for (int k = 0; k < 20000; ++k) {
    std::string t;
    seed = seed * 1103515245 + 12345;
    const size_t len = (seed >> 16) % 40;
    for (size_t i = 0; i < len; ++i) {
      seed = seed * 1103515245 + 12345;
      t.push_back(pool[(seed >> 16) % pool.size()]);
    }
    raws.push_back(t);
  }
  std::string scratch;
  for (const std::string& raw : raws) {
    // Both strings start with a bracket to show that the two functions append and leave what is
    // already there.
    std::string want = "[", got = "[";
    json::AppendString(want, CleanText(raw, scratch));
    AppendCleanTextJson(got, raw);
    ASSERT_EQ(got, want) << json::Encode(Value(Bytes{raw})).value();
  }
}

TEST(RowJson, PlainRowsInNameOrderWithTheLaterColumnWinning) {
  using F = api::SyncMappingField;
  // FIRST and SECOND both feed "name", and the later one wins. The field with an empty name and
  // the column UNCLAIMED, which no field asks for, must not appear in the row.
  std::vector<F> fields = {{"zeta", "ID", false},
                           {"name", "FIRST", false},
                           {"name", "SECOND", false},
                           {"", "IGNORED", false},
                           {"amount", "AMOUNT", false}};
  std::vector<std::string> columns = {"ID", "FIRST", "SECOND", "IGNORED", "AMOUNT", "UNCLAIMED"};
  PlainRowEncoder enc(columns, fields);
  std::vector<Value> values = {Value(Int{7, 32}), Value(Bytes{" one "}),   Value(" Se\xF1or "),
                               Value("x"),        Value(Decimal{1250, 2}), Value(1)};
  // Encode replaces what the string held, unlike the append functions above, so "stale" must be
  // gone.
  std::string out = "stale";
  ASSERT_TRUE(enc.Encode(values, out));
  EXPECT_EQ(out, R"({"amount":"12.5","name":"Señor","zeta":7})");

  PlainRowEncoder none({"A"}, {});
  ASSERT_TRUE(none.Encode({Value(1)}, out));
  EXPECT_EQ(out, "{}");
}

}  // namespace
}  // namespace brisvane::sync::detail
