/*
 * Checks a store of encoded JSON rows that gives back single rows, or a range joined with commas
 * and added to the caller's string. The first test walks small ranges by hand; the second compares
 * large ranges with text built separately, row by row.
 */
#include "api/encoded_rows.hpp"

#include <gtest/gtest.h>

namespace brisvane::api {
namespace {

TEST(EncodedRows, JoinsAnyRangeOfRows) {
  EncodedRows rows;
  std::string out = "[";
  // An empty range adds nothing and leaves the "[" in place, since the joined rows go after what
  // the string holds.
  rows.AppendJoined(out, 0, 0);
  EXPECT_EQ(out, "[");
  EXPECT_EQ(rows.bytes(), 0u);

  for (std::string_view r : {R"({"a":1})", "{}", R"({"b":"x,y"})"}) rows.Append(r);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.Row(0), R"({"a":1})");
  EXPECT_EQ(rows.Row(1), "{}");
  EXPECT_EQ(rows.Row(2), R"({"b":"x,y"})");

  struct Case {
    size_t Begin, End;
    std::string Want;
  };
  // End is cut to the row count, so 1-99 gives rows 1 and 2. A Begin at or past End gives an empty
  // string.
  for (const auto& c : {Case{0, 3, R"({"a":1},{},{"b":"x,y"})"}, Case{1, 3, R"({},{"b":"x,y"})"},
                        Case{0, 1, R"({"a":1})"}, Case{2, 3, R"({"b":"x,y"})"}, Case{2, 2, ""},
                        Case{3, 1, ""}, Case{1, 99, R"({},{"b":"x,y"})"}}) {
    std::string s;
    rows.AppendJoined(s, c.Begin, c.End);
    EXPECT_EQ(s, c.Want) << c.Begin << "-" << c.End;
  }
  // bytes() counts the separating commas: 7 + 2 + 11 bytes of rows and 2 commas make 22.
  EXPECT_EQ(rows.bytes(), std::string(R"({"a":1},{},{"b":"x,y"})").size());

  rows.clear();
  EXPECT_EQ(rows.size(), 0u);
  rows.Append("{}");
  EXPECT_EQ(rows.Row(0), "{}");
}

// Large tables span many blocks (1,000 rows each); ranges may start and end anywhere.
TEST(EncodedRows, RangesAcrossBlocks) {
  EncodedRows rows;
  std::string all;
  // The i % 7 filler varies the row length.
  auto row = [](size_t i) {
    return R"({"id":)" + std::to_string(i) + R"(,"text":"fila n\u00famero )" +
           std::string(i % 7, 'x') + R"("})";
  };
  const size_t n = 2503;
  for (size_t i = 0; i < n; ++i) {
    rows.Append(row(i));
    if (i > 0) all += ',';
    all += row(i);
  }
  ASSERT_EQ(rows.size(), n);
  EXPECT_EQ(rows.bytes(), all.size());
  for (size_t i : {size_t{0}, size_t{999}, size_t{1000}, size_t{1999}, size_t{2000}, n - 1}) {
    EXPECT_EQ(rows.Row(i), row(i)) << i;
  }
  auto joined = [&](size_t b, size_t e) {
    std::string want;
    for (size_t i = b; i < e; ++i) want += (i > b ? "," : "") + row(i);
    return want;
  };
  // 999-1001 takes one row from either side of a block edge; 5-2999 stops at row 2502.
  for (auto [b, e] : std::initializer_list<std::pair<size_t, size_t>>{
           {0, 1000}, {1000, 2000}, {2000, n}, {0, n}, {999, 1001}, {5, 2999}, {1500, 1501}}) {
    std::string s = "[";
    rows.AppendJoined(s, b, e);
    EXPECT_EQ(s, "[" + joined(b, std::min(e, n))) << b << "-" << e;
  }
  // Rows far larger than a block keep their own blocks.
  EncodedRows big;
  const std::string huge = R"({"blob":")" + std::string(3 << 20, 'a') + R"("})";
  big.Append("{}");
  big.Append(huge);
  big.Append(R"({"b":1})");
  EXPECT_EQ(big.Row(1), huge);
  std::string s;
  big.AppendJoined(s, 0, 3);
  EXPECT_EQ(s, "{}," + huge + R"(,{"b":1})");
}

}  // namespace
}  // namespace brisvane::api
