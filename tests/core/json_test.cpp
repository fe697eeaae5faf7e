/*
 * Compares the JSON encoder, decoder, streaming writer and pull reader with fixed expected texts
 * and with results worked out by a second, slower route. Most tests walk a table or a generated
 * list of inputs and send each one through a single entry point. The fast encoding paths are held
 * against general code, std::chrono and, where it is installed, Node. Both decoding routes must
 * agree on values, errors and the nesting limit. Random inputs come from generators with a fixed
 * seed, so a failing value turns up again on the next run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "core/json.hpp"

namespace brisvane {
namespace {

// A failed encode is recorded without stopping the test, and the empty string it returns then
// fails the caller's comparison too. The message asks for error() only when there is no value.
std::string enc(const Value& v) {
  auto r = json::Encode(v);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : std::string();
}

TEST(JsonEncode, ValueForms) {
  struct Case {
    Value V;
    std::string Want;
  } cases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(Int{-32768, 16}), "-32768"},
      {Value(Int{2147483647, 32}), "2147483647"},
      {Value(Int{std::numeric_limits<int64_t>::min(), 64}), "-9223372036854775808"},
      {Value(0.0), "0"},
      {Value(12.5), "12.5"},
      {Value(100.0), "100"},
      {Value(1e-7), "1e-7"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e21), "1e+21"},
      {Value(-0.000001), "-0.000001"},
      {Value(123456789.125), "123456789.125"},
      {Value(Float32{0.1f}), "0.1"},
      {Value(Float32{1.1f}), "1.1"},
      {Value(Decimal{1250, 2}), "\"12.5\""},
      {Value(Decimal{1200, 2}), "\"12\""},
      {Value(Decimal{-5, 3}), "\"-0.005\""},
      {Value(Decimal{0, 2}), "\"0\""},
      {Value("a<b>&c"), "\"a\\u003cb\\u003e\\u0026c\""},
      {Value("line\u2028sep\u2029"), "\"line\\u2028sep\\u2029\""},
      {Value(std::string("q\"b\\\n\r\t\x01\x1f\x7f", 10)),
       "\"q\\\"b\\\\\\n\\r\\t\\u0001\\u001f\x7f\""},
      {Value(std::string("ok\xff\xc3(\xed\xa0\x80")), "\"ok\\ufffd\\ufffd(\\ufffd\\ufffd\\ufffd\""},
      {Value("ñ€🗄"), "\"ñ€🗄\""},
      {Value(Bytes{std::string("\x00\x01\xfe", 3)}), "\"AAH+\""},
      {Value(Bytes{std::string("ab")}), "\"YWI=\""},
      {Value(Timestamp{1740787200, 0, 3600}), "\"2025-03-01T01:00:00+01:00\""},
      {Value(Timestamp{1740787200, 0, 0}), "\"2025-03-01T00:00:00Z\""},
      {Value(Timestamp{1740787200, 120000000, -16200}), "\"2025-02-28T19:30:00.12-04:30\""},
      {Value(List{Value(1.0), Value("x"), Value(List{})}), "[1,\"x\",[]]"},
      {Value(Row{{"b", Value(1.0)}, {"a", Value(Row{{"z", Value()}, {"Z", Value(true)}})}}),
       "{\"a\":{\"Z\":true,\"z\":null},\"b\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(c.V), c.Want);
}

// The short-decimal path writes what the general one does, or leaves the double to it: on
// decimals of up to ten places (the path takes eight), near its limits, and on random bits.
TEST(JsonEncode, ShortDoubleMatchesGeneralForm) {
  std::mt19937_64 rng(42);
  // 9007199254740993.0 is 2^53 + 1, which a double cannot hold, so the value tested is
  // 9007199254740992. The list also holds both zeros, the smallest subnormal and 0.1 + 0.2, whose
  // shortest text runs to 17 digits.
  std::vector<double> ds = {0.1 + 0.2,          1e-3,    0.000999, 1.0 / 3, 45035996273704.95,
                            45035996273.7049,   123.456, -0.001,   5e-324,  1e300,
                            9007199254740993.0, 0.0,     -0.0,     0.005,   2.5};
  for (int k = 0; k <= 10; ++k) {
    for (int i = 0; i < 3000; ++i) {
      // The first half of each round draws numerators below 100000 and the second half below
      // 10^14, so both short and long digit strings occur. With k = 3, m = 12345 becomes 12.345.
      const auto m = static_cast<int64_t>(rng() % (i < 1500 ? 100000 : 100000000000000));
      const double d = static_cast<double>(m) / std::pow(10.0, k);
      ds.push_back(i % 2 == 0 ? d : -d);
      // The next double up from a short decimal usually needs many more digits. A path that
      // rounded too freely would write the same text for both neighbours.
      ds.push_back(std::nextafter(d, 1e300));
    }
  }
  for (int i = 0; i < 200000; ++i) {
    double d;
    const uint64_t bits = rng();
    // Copying the bytes reinterprets the bits without breaking aliasing rules. Nothing is filtered
    // here, so NaN, infinities and subnormals can reach the short path as well.
    std::memcpy(&d, &bits, sizeof d);
    ds.push_back(d);
  }
  size_t shortOnes = 0;
  for (double d : ds) {
    // The eight spare bytes leave room for a small overrun, so that it shows up in the length
    // check below instead of overwriting the stack.
    char buf[json::kShortDoubleBound + 8];
    char* end = json::WriteShortDouble(buf, d);
    // A null result means the path declined this value, which is allowed; only the texts it does
    // write are compared.
    if (end == nullptr) continue;
    ++shortOnes;
    std::string want;
    json::AppendNumber(want, d);
    // The hexadecimal form in the message identifies the exact double, which a rounded decimal
    // print might not.
    ASSERT_EQ(std::string(buf, end), want) << fmt::format("{:a}", d);
    ASSERT_LE(static_cast<size_t>(end - buf), json::kShortDoubleBound);
  }
  // Without this floor the loop would also pass if the short path declined every value.
  EXPECT_GT(shortOnes, 15000u);
}

TEST(JsonEncode, NonFiniteFails) {
  // JSON has no notation for NaN or infinity, so encoding must return an error and not some
  // substitute text.
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(json::Encode(Value(d)).has_value());
    // The error has to travel out through the list and the row around the number.
    EXPECT_FALSE(json::Encode(Value(Row{{"x", Value(List{Value(d)})}})).has_value());
  }
  EXPECT_FALSE(json::Encode(Value(Float32{std::numeric_limits<float>::infinity()})).has_value());
}

TEST(JsonEncode, Indented) {
  // Empty containers must stay on one line as [] and {}, while filled ones put each element on its
  // own line, two spaces deeper per level. The keys are listed out of order here and sorted in the
  // result.
  Row r{{"rows", Value(List{Value(Row{{"a", Value(1.0)}, {"b", Value("x")}})})},
        {"empty", Value(List{})},
        {"obj", Value(Row{})}};
  auto s = json::Encode(Value(r), true);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s,
            "{\n  \"empty\": [],\n  \"obj\": {},\n  \"rows\": [\n    {\n      \"a\": 1,\n"
            "      \"b\": \"x\"\n    }\n  ]\n}");
}

TEST(JsonEncode, WriterRecordsAndNullLists) {
  std::string out;
  // The writer appends to the string it was given and places the commas itself. Unlike an encoded
  // Row, its keys keep the order of the calls: done, retry, n. An empty string list is written as
  // null, not as [].
  json::Writer w(out);
  w.BeginObject();
  w.key("done");
  w.StringListOrNull({"a", "b"});
  w.key("retry");
  w.StringListOrNull({});
  w.key("n");
  w.Integer(-3);
  w.EndObject();
  EXPECT_EQ(out, "{\"done\":[\"a\",\"b\"],\"retry\":null,\"n\":-3}");
}

// Decimal text worked out long-hand: the digits padded, the point put in, zeros cut.
std::string longHandDecimal(const Decimal& d) {
  // The sign is cut from the text and the number is never negated, because the smallest int64 has
  // no positive counterpart.
  std::string digits = std::to_string(d.Unscaled);
  const bool neg = digits[0] == '-';
  if (neg) digits.erase(0, 1);
  if (d.Scale > 0) {
    const auto scale = static_cast<size_t>(d.Scale);
    // Zeros are added until one digit is left in front of the point. For -5 at scale 3, "5"
    // becomes "0005", then "0.005", and the sign goes back on at the end.
    if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
    digits.insert(digits.size() - scale, ".");
    while (digits.back() == '0') digits.pop_back();
    // Trimming stops at the point, so zeros of the whole part survive: 1000 at scale 2 goes from
    // "10.00" to "10." to "10". With scale 0 this block is skipped and 100 stays 100.
    if (digits.back() == '.') digits.pop_back();
  }
  return "\"" + std::string(neg ? "-" : "") + digits + "\"";
}

// RFC 3339 text with the calendar of std::chrono.
std::string chronoTimestamp(const Timestamp& t) {
  using namespace std::chrono;
  const sys_seconds local{seconds{t.Seconds + t.Offset}};
  // The offset is already added, so this is the local day. Rounding down, not toward zero, puts
  // second -1 on 1969-12-31 and keeps the time of day from going negative.
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  std::string s = fmt::format("\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                              hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (t.Nanos != 0) {
    // Padding to nine digits keeps the place value: 1 nanosecond gives .000000001 and 120000000
    // gives .12. The trimming loop ends because Nanos is not zero here.
    std::string frac = fmt::format("{:09}", t.Nanos);
    while (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  // The sign is printed separately, so hours and minutes are taken from the absolute value: -16200
  // gives 16200 / 3600 = 4 and 270 % 60 = 30, hence -04:30.
  const int32_t o = std::abs(t.Offset);
  s += t.Offset == 0
           ? std::string("Z")
           : fmt::format("{}{:02}:{:02}", t.Offset < 0 ? '-' : '+', o / 3600, o / 60 % 60);
  return s + "\"";
}

// The encoder's fast forms (words of plain text at once, decimals and timestamps written in
// place, a cache of calendar days) against forms worked out the slow way.
TEST(JsonEncode, FastFormsMatchTheSlowWay) {
  for (int64_t u :
       std::initializer_list<int64_t>{0, 1, -1, 5, 10, 100, 1250, -1250, 1000000, 123456789, -9,
                                      9223372036854775807, std::numeric_limits<int64_t>::min()}) {
    EXPECT_EQ(enc(Value(Int{u, 64})), std::to_string(u));
    // An int64 has at most 19 digits, so scales 19 and 25 push every value wholly behind the point
    // and need leading zeros.
    for (int scale : {0, 1, 2, 4, 9, 18, 19, 25}) {
      const Decimal d{u, scale};
      EXPECT_EQ(enc(Value(d)), longHandDecimal(d)) << u << " " << scale;
      EXPECT_EQ("\"" + d.Text() + "\"", longHandDecimal(d));
      std::string room(json::DecimalBound(d), '\0');
      // The buffer is exactly as long as the promised bound, so the end pointer shows whether the
      // bound holds for this value.
      EXPECT_LE(json::WriteDecimal(room.data(), d), room.data() + room.size());
    }
  }
  // In date order and back again, so the day cache is hit, missed and taken across years.
  std::vector<Timestamp> times;
  // The instants sit on edges of the calendar: the start of year 0, the last second of 9999, the
  // seconds on both sides of the start of 29 February 2000, and the last second before March 2025.
  // The offsets below move many of them to a neighbouring day; 1740783600 is 23:00 on 28 February
  // in UTC but midnight on 1 March at +01:00.
  for (int64_t s :
       std::initializer_list<int64_t>{0, 1740783600, -62135596800 - 86400 * 366, 253402300799, -1,
                                      951782399, 951782400, 1740787199}) {
    for (int32_t nanos : {0, 1, 500000000, 123456789, 999999999}) {
      for (int32_t off : {0, 3600, 7200, -18000, 19800, -34200}) times.push_back({s, nanos, off});
    }
  }
  // One cache serves both passes, so every timestamp after the first meets whatever day the
  // previous one left behind. The text must not depend on that.
  Timestamp::DayCache days;
  for (int pass = 0; pass < 2; ++pass) {
    for (const Timestamp& t : times) {
      const std::string want = chronoTimestamp(t);
      EXPECT_EQ(enc(Value(t)), want) << t.Seconds << " " << t.Nanos << " " << t.Offset;
      std::string cached;
      json::AppendTimestamp(cached, t, &days);
      EXPECT_EQ(cached, want) << t.Seconds << " " << t.Offset;
    }
    std::reverse(times.begin(), times.end());
  }
  // Text: each byte and a few UTF-8 sequences at every position of a text longer than two
  // words read at once; each piece encoded alone (a byte at a time) must give the same.
  std::vector<std::string> pieces = {"é", "\u2028", "\u2029", "🗄", "\xE2\x80", "\xF0\x9F\x97"};
  // This adds control characters, quotes and the backslash, and also each byte from 0x80 up on its
  // own, which is never valid UTF-8.
  for (int b = 0; b < 256; ++b) pieces.emplace_back(1, static_cast<char>(b));
  const std::string_view plain = "abcdefghijklmnop";
  for (const std::string& piece : pieces) {
    // The bound is inclusive so that the piece is also tried at the very end, where a cut-off
    // sequence meets the end of the text.
    for (size_t at = 0; at <= plain.size(); ++at) {
      const std::string whole =
          std::string(plain.substr(0, at)) + piece + std::string(plain.substr(at));
      std::string want = "\"";
      // Splitting the text here cannot change its meaning: the surrounding letters are ASCII, so
      // none of them can complete an unfinished UTF-8 sequence in the piece.
      for (std::string_view part :
           {plain.substr(0, at), std::string_view(piece), plain.substr(at)}) {
        std::string one;
        json::AppendString(one, part);
        // Each part was encoded as a complete string, so its own two quotes are removed before
        // joining.
        want += one.substr(1, one.size() - 2);
      }
      // A mismatch prints the text as base64, since the raw bytes may not be valid UTF-8.
      EXPECT_EQ(enc(Value(whole)), want + "\"") << enc(Value(Bytes{whole}));
    }
  }
}

// Node's JSON.stringify prints the same shortest digits and switches notation at the same
// thresholds, which makes it an independent check of the float forms.
TEST(JsonEncode, FloatsAgreeWithNode) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node not installed";
  std::mt19937_64 rng(42);
  std::vector<double> values;
  std::uniform_int_distribution<int> exp(-30, 30);
  std::uniform_real_distribution<double> mant(-10, 10);
  // Exponents from -30 to 30 carry the values well past both points where the notation changes.
  for (int i = 0; i < 3000; ++i) values.push_back(mant(rng) * std::pow(10.0, exp(rng)));
  for (int i = 0; i < 1000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // JSON.stringify prints null for NaN and infinity, so those patterns would not be comparable.
    if (std::isfinite(d)) values.push_back(d);
  }
  // Pairs on both sides of each switch: 1e-6 is still written out and 9.99999e-7 is not,
  // 9.99999e20 is written out and 1e21 is not. The smallest and the largest finite double are here
  // as well.
  for (double d : {1e-6, 9.99999e-7, 1e21, 9.99999e20, 5e-324, 1.7976931348623157e308, 0.1, 0.3})
    values.push_back(d);
  std::string dir = ::testing::TempDir();
  std::string in = dir + "/floats.txt", script = dir + "/floats.js", out = dir + "/floats.out";
  {
    // The enclosing block closes both streams, which flushes the files before node opens them.
    std::ofstream f(in);
    for (double d : values) {
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof d);
      // Values travel as the integer value of their bits, so no decimal conversion on the way can
      // alter them.
      f << bits << "\n";
    }
    std::ofstream js(script);
    // The script parses each line as a BigInt, because a JavaScript number cannot hold all 64-bit
    // integers exactly. It writes and reads the buffer with the same byte order, so the host's
    // order does not matter.
    js << "const fs=require('fs');const lines=fs.readFileSync(process.argv[2],'utf8').trim()"
          ".split('\\n');const b=Buffer.alloc(8);const o=[];for(const l of lines){"
          "b.writeBigUInt64LE(BigInt(l));o.push(JSON.stringify(b.readDoubleLE(0)));}"
          "fs.writeFileSync(process.argv[3],o.join('\\n')+'\\n');";
  }
  ASSERT_EQ(std::system(("node " + script + " " + in + " " + out).c_str()), 0);
  std::ifstream f(out);
  std::string line;
  size_t i = 0, mismatches = 0;
  while (std::getline(f, line) && i < values.size()) {
    std::string mine;
    json::AppendNumber(mine, values[i]);
    if (line == "0" && values[i] == 0) line = mine;  // node prints -0 as 0
    // Only the first nine mismatches are printed, but all of them are counted for the check at the
    // end.
    if (mine != line && ++mismatches < 10)
      ADD_FAILURE() << values[i] << ": " << mine << " vs " << line;
    ++i;
  }
  // Catches output from node that is shorter than the input, which the loop above would accept
  // silently.
  EXPECT_EQ(i, values.size());
  EXPECT_EQ(mismatches, 0u);
}

TEST(JsonDecode, FirstValueAndKinds) {
  // Decoding stops after the first complete value, so the text behind it is not an error.
  auto v = json::Decode(R"({"a":1,"b":[true,null,"x"],"c":{"d":-2.5e3}} trailing garbage)");
  ASSERT_TRUE(v) << v.error().message();
  const Row& r = v->AsRow();
  EXPECT_EQ(r.at("a"), Value(1.0));
  EXPECT_EQ(r.at("b"), Value(List{Value(true), Value(), Value("x")}));
  EXPECT_EQ(r.at("c").AsRow().at("d"), Value(-2500.0));
  // This number fits an unsigned 64-bit integer but not a signed one. In the default mode it
  // becomes a float64, as the small integers above do.
  auto big = json::Decode("12345678901234567891");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->kind(), Value::Kind::float64);
}

TEST(JsonDecode, Errors) {
  // Each of these must fail with the parse kind: no value at all, an unclosed object, a missing
  // member value, a trailing comma and a cut-off literal.
  for (const char* bad : {"", "   ", "{", "{\"a\":}", "[1,]", "nul"}) {
    auto v = json::Decode(bad);
    EXPECT_FALSE(v) << bad;
    if (!v) {
      EXPECT_TRUE(v.error().Is(ErrorKind::parse));
    }
  }
}

// Well-formed input takes a direct path and everything else nlohmann's; both must agree on
// the edges: escapes, surrogate pairs, raw UTF-8, number forms, duplicate keys, trailing text.
TEST(JsonDecode, DirectPathEdges) {
  struct Case {
    std::string In;
    Value Want;
  };
  // A repeated key keeps its last value, so "k" ends as 2. Integers are read as doubles here,
  // which turns 9007199254740993 into 9007199254740992. "01" and "truex" succeed because reading
  // stops after "0" and "true".
  const std::vector<Case> cases = {
      {R"("\u00e9\ud83d\ude00\n\t\"\\\/\b\f\r")", Value("\u00e9\U0001F600\n\t\"\\/\b\f\r")},
      {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", Value("caf\u00e9 \u20ac \U0001F600")},
      {R"("a\u0000b")", Value(std::string("a\0b", 3))},
      {"-0", Value(0.0)},
      {"-0.0", Value(-0.0)},
      {"[1.5e2,-7,0.1,1E-3,9007199254740993]",
       Value(List{Value(150.0), Value(-7.0), Value(0.1), Value(0.001), Value(9007199254740992.0)})},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {R"( {"k":1, "a":{}, "k":2, "z":[]} )",
       Value(Row{{"a", Value(Row{})}, {"k", Value(2.0)}, {"z", Value(List{})}})},
      {"truex", Value(true)},
      {"01", Value(0.0)},
  };
  for (const auto& c : cases) {
    auto v = json::Decode(c.In);
    ASSERT_TRUE(v) << c.In << ": " << v.error().message();
    EXPECT_EQ(*v, c.Want) << c.In;
    // 0.0 and -0.0 compare equal as doubles, so equality alone may not tell the "-0" case from the
    // "-0.0" case; the text gives a second check.
    EXPECT_EQ(ToText(*v), ToText(c.Want)) << c.In;
  }
  // The encoder replaces bad bytes, but the decoder refuses them: lone surrogates, a truncated
  // sequence, the overlong C0 AF, a surrogate coded as ED A0 80, and F4 90 80 80, which lies above
  // U+10FFFF. 1e400 is too large for a double and must fail, not become infinity.
  for (const char* bad : {R"("\ud800")", R"("\udc00x")", R"("\ud800\u0041")", "\"\xC3\"",
                          "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"a\x01\"",
                          R"("\x")", "1e400", "-", "1.", "1e+", "[1 2]", "{\"a\" 1}", "\"open"}) {
    auto v = json::Decode(bad);
    EXPECT_FALSE(v) << bad;
  }
}

// Data that goes back out as it came in (the failed-row store) is read with every digit of
// an integer; only what int64 cannot hold is a float. Both parsers read it alike (a leading
// byte-order mark sends the text to the second), and the pull reader copies the same digits.
TEST(JsonDecode, ExactIntegers) {
  struct Case {
    std::string In;
    Value Want;
  };
  // The limits of int64 are tested from both sides: 9223372036854775807 stays an integer and the
  // next number up becomes a float. Spelling counts too, since 1e2 is a whole number but is read
  // as a float because of its exponent.
  const std::vector<Case> cases = {
      {"9007199254740993", Value(int64_t{9007199254740993})},
      {"-9007199254740993", Value(int64_t{-9007199254740993})},
      {"9223372036854775807", Value(int64_t{9223372036854775807})},
      {"-9223372036854775808", Value(std::numeric_limits<int64_t>::min())},
      {"-0", Value(int64_t{0})},
      {"9223372036854775808", Value(9223372036854775808.0)},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"2.5", Value(2.5)},
      {"1e2", Value(100.0)},
      {R"({"id":9007199254740993,"n":[1,-2]})",
       Value(Row{{"id", Value(int64_t{9007199254740993})},
                 {"n", Value(List{Value(int64_t{1}), Value(int64_t{-2})})}})},
  };
  for (const auto& c : cases) {
    for (const std::string& in : {c.In, "\xEF\xBB\xBF" + c.In}) {
      auto v = json::Decode(in, json::Integers::exact);
      ASSERT_TRUE(v) << in << ": " << v.error().message();
      EXPECT_EQ(*v, c.Want) << in;
    }
  }
  // Copying keeps integer digits but normalises the rest: spaces go, 1.50 becomes 1.5, and -0
  // becomes 0. The last number is 2^64, beyond int64, so it is printed as the shortest digits of
  // its double, padded with zeros.
  const std::string text = R"({"a":9007199254740993, "b":1.50, "c":-0, "d":-9223372036854775808,)"
                           R"( "e":18446744073709551616})";
  json::Reader r(text);
  std::string out;
  ASSERT_TRUE(r.Copy(out));
  EXPECT_EQ(
      out,
      R"({"a":9007199254740993,"b":1.5,"c":0,"d":-9223372036854775808,"e":18446744073709552000})");
  // The long way round, decoding and then encoding, must give the same bytes. The keys are already
  // in sorted order, so the row does not rearrange them.
  EXPECT_EQ(json::Encode(json::Decode(text, json::Integers::exact).value()).value(), out);
}

// Wraps the number 1 in the given number of layers: depth 2 with brackets gives [[1]]. When the
// opening text holds two containers, the real nesting is twice the depth.
std::string nested(size_t depth, std::string_view open, std::string_view close) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  s += "1";
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// Both parsers (the direct one and the one that takes what it gives up on) stop at the same
// depth with the same message, however deep the text goes.
TEST(JsonDecode, NestingLimit) {
  const std::string kBom = "\xEF\xBB\xBF";  // sends the text to the second parser
  const std::string limit = "json: nested deeper than the limit of 512 levels";
  // The number in the middle adds no level, so 512 containers pass and 513 fail. The last two
  // inputs are 200000 levels deep, and must be refused at the limit and not by running out of
  // stack.
  struct Case {
    std::string In;
    bool ok;
  } cases[] = {
      {nested(512, "[", "]"), true},
      {nested(512, "{\"k\":", "}"), true},
      {kBom + nested(512, "[", "]"), true},
      {nested(513, "[", "]"), false},
      {nested(513, "{\"k\":", "}"), false},
      {kBom + nested(513, "{\"k\":", "}"), false},
      {nested(100000, "{\"a\":[", "]}"), false},
      {std::string(200000, '['), false},  // never closed
  };
  for (const auto& c : cases) {
    auto v = json::Decode(c.In);
    // Some inputs are hundreds of thousands of characters long, so only the start is printed.
    EXPECT_EQ(v.has_value(), c.ok) << c.In.substr(0, 40);
    if (!c.ok && !v) {
      EXPECT_EQ(v.error().message(), limit);
      EXPECT_TRUE(v.error().Is(ErrorKind::parse));
    }
  }
}

TEST(JsonEncode, NestingLimit) {
  // Builds from the inside out, moving the value so far into a new row each time: deep(2) is
  // {"k":{"k":1}}. Moving avoids copying the whole chain at every step.
  auto deep = [](size_t depth) {
    Value v(1.0);
    for (size_t i = 0; i < depth; ++i) {
      Row r;
      r.emplace("k", std::move(v));
      v = Value(std::move(r));
    }
    return v;
  };
  EXPECT_TRUE(json::Encode(deep(512)));
  auto r = json::Encode(deep(513));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json: nested deeper than the limit of 512 levels");
  // Containers the writer already has open count too.
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  // The open array is level one, so 511 more reach exactly 512. The next value goes into the same
  // array and would reach 513.
  EXPECT_TRUE(w.value(deep(511)));
  EXPECT_FALSE(w.value(deep(512)));
}

TEST(JsonReader, NestingLimit) {
  const std::string deep = nested(600, "[", "]");
  const std::string inside = "[" + deep + "]";
  {
    json::Reader r(deep);
    // Counts the arrays that open before the reader refuses. The 513th begin must return false and
    // leave the reader in its failed state, which also ends the loop.
    int opened = 0;
    while (r.Peek() == '[' && r.begin('[')) ++opened;
    EXPECT_EQ(opened, 512);
    EXPECT_TRUE(r.failed());
  }
  {
    json::Reader r(inside);
    ASSERT_TRUE(r.begin('['));
    // The reader has to step to the first element before it can be copied. The limit must then
    // stop Copy inside that element, not just calls to begin.
    ASSERT_TRUE(r.Next(nullptr));
    std::string out;
    EXPECT_FALSE(r.Copy(out));
    EXPECT_TRUE(r.failed());
  }
}

// Far deeper than any stack allows for recursion: the value must still go quietly.
TEST(ValueTeardown, DeepNestingDoesNotRecurse) {
  Value v(1.0);
  for (int i = 0; i < 100000; ++i) {
    // Lists and rows alternate, so a teardown that flattened only one of the two kinds would still
    // have the other in the chain.
    if (i % 2 == 0) {
      List l;
      l.push_back(std::move(v));
      v = Value(std::move(l));
    } else {
      Row r;
      r.emplace("k", std::move(v));
      r.emplace("z", Value("flat"));
      v = Value(std::move(r));
    }
  }
  // The last step has an odd index, so the outermost value is a row. What is really tested comes
  // after this line, when v is destroyed at the end of the scope.
  EXPECT_EQ(v.kind(), Value::Kind::row);
}

TEST(JsonDecode, RecordReaderNamesTheKey) {
  auto v = json::Decode(R"({"id":5,"name":"x","flag":true,"n":null,"count":3})");
  ASSERT_TRUE(v);
  json::RecordReader rd(v->AsRow());
  // A null or missing field counts as success and leaves the target alone, so a default set
  // beforehand survives.
  std::string s = "keep";
  EXPECT_TRUE(rd.Text("n", s));
  EXPECT_TRUE(rd.Text("missing", s));
  EXPECT_EQ(s, "keep");
  auto st = rd.Text("id", s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal number into field \"id\" of type string");
  int64_t n = 0;
  // The default decoding made this 3 a double, and the record reader still delivers it as an
  // integer.
  EXPECT_TRUE(rd.Integer("count", n));
  EXPECT_EQ(n, 3);
  bool b = false;
  EXPECT_TRUE(rd.Boolean("flag", b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(rd.Boolean("name", b));
}

}  // namespace
}  // namespace brisvane
