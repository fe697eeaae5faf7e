#include "api/encoded_rows.hpp"

#include <gtest/gtest.h>

namespace brisvane::api {
namespace {

TEST(EncodedRows, JoinsAnyRangeOfRows) {
  EncodedRows rows;
  std::string out = "[";
  rows.AppendJoined(out, 0, 0);
  EXPECT_EQ(out, "[");
  EXPECT_EQ(rows.bytes(), 0u);

  for (std::string_view r : {R"({"a":1})", "{}", R"({"b":"x,y"})"}) rows.Append(r);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.Row(0), R"({"a":1})");
  EXPECT_EQ(rows.Row(1), "{}");
  EXPECT_EQ(rows.Row(2), R"({"b":"x,y"})");

  struct Case {
    size_t begin, end;
    std::string want;
  };
  for (const auto& c : {Case{0, 3, R"({"a":1},{},{"b":"x,y"})"}, Case{1, 3, R"({},{"b":"x,y"})"},
                        Case{0, 1, R"({"a":1})"}, Case{2, 3, R"({"b":"x,y"})"}, Case{2, 2, ""},
                        Case{3, 1, ""}, Case{1, 99, R"({},{"b":"x,y"})"}}) {
    std::string s;
    rows.AppendJoined(s, c.begin, c.end);
    EXPECT_EQ(s, c.want) << c.begin << "-" << c.end;
  }
  EXPECT_EQ(rows.bytes(), std::string(R"({"a":1},{},{"b":"x,y"})").size());

  rows.clear();
  EXPECT_EQ(rows.size(), 0u);
  rows.Append("{}");
  EXPECT_EQ(rows.Row(0), "{}");
}

}  // namespace
}  // namespace brisvane::api
