#pragma once
// The JSON form of every value: the one encoder behind json::Writer, the export's rows and
// the failed-row file. The forms are part of the contract with the backend (escapes, number
// and decimal text, timestamps), so nothing else writes them. Each has an append form and,
// where the export writes into room it reserved, a pointer form with a bound.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/value.hpp"

namespace brisvane::json {

// Deepest nesting of arrays and objects read or written. Our own data never comes near it;
// deeper input is refused like any other malformed text, so nothing recurses without bound.
constexpr int kMaxDepth = 512;
// "json: nested deeper than the limit of 512 levels" (kind parse).
Error TooDeep();

// Appends the JSON string form of s: invalid UTF-8 bytes as \ufffd, < > & U+2028 U+2029 and
// control characters escaped.
void AppendString(std::string& out, std::string_view s);

// Nonzero when one of the eight bytes of w may need more than copying into a JSON string: a
// byte outside printable ASCII, or one of " \ < > & DEL. Most text is words without any.
// The lowest set bit falls in the first such byte (the borrows of the tests run upwards only).
constexpr uint64_t WordEscapeMask(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  auto zeroByte = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  return (w & kHighs) | ((w - 0x20 * kOnes) & ~w & kHighs) | zeroByte(w ^ ('"' * kOnes)) |
         zeroByte(w ^ ('\\' * kOnes)) | zeroByte(w ^ ('<' * kOnes)) | zeroByte(w ^ ('>' * kOnes)) |
         zeroByte(w ^ ('&' * kOnes)) | zeroByte(w ^ (0x7F * kOnes));
}
constexpr bool WordNeedsEscape(uint64_t w) {
  return WordEscapeMask(w) != 0;
}

// Shortest JSON number form of a double (plain, exponent below 1e-6 and from 1e21).
// The caller guarantees a finite value.
void AppendNumber(std::string& out, double d);
void AppendNumber32(std::string& out, float f);
// AppendNumber's text of a double written at w (at most kShortDoubleBound bytes) when it is
// a short decimal, which is most measured quantities; nullptr for any other double.
constexpr size_t kShortDoubleBound = 24;
char* WriteShortDouble(char* w, double d);

// An integer in decimal at w (at most kIntegerBound bytes); returns the end.
constexpr size_t kIntegerBound = 20;
char* WriteInteger(char* w, int64_t i);

// A decimal as its plain text in quotes (12.50 -> "12.5"), at most DecimalBound bytes.
inline size_t DecimalBound(const Decimal& d) {
  return d.Bound() + 2;
}
char* WriteDecimal(char* w, const Decimal& d);
void AppendDecimal(std::string& out, const Decimal& d);

// An integer of any length given as its decimal text (an optional '-' and digits), as a JSON
// number with every digit; anything else fails.
Status AppendIntegerText(std::string& out, std::string_view digits);

// A timestamp as RFC 3339 text in quotes, the date taken from `days` when given.
// WriteTimestamp writes at most kTimestampBound bytes, or nothing and returns nullptr for
// what only the general form writes (years outside 0-9999, odd offsets).
constexpr size_t kTimestampBound = Timestamp::kRfc3339Bound + 2;
char* WriteTimestamp(char* w, const Timestamp& t, Timestamp::DayCache* days = nullptr);
void AppendTimestamp(std::string& out, const Timestamp& t, Timestamp::DayCache* days = nullptr);

// Any value in its compact JSON form (rows with keys in byte order), `depth` levels already
// open around it. Fails on NaN and infinity and on nesting deeper than kMaxDepth; the output
// is then incomplete.
Status AppendValue(std::string& out, const Value& v, int depth = 0);
// A row as one compact JSON object.
Status AppendRow(std::string& out, const Row& r, int depth = 0);

}  // namespace brisvane::json
