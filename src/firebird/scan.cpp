// Typed reads of delivered values (QueryRow targets).
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "firebird/connection.hpp"

namespace brisvane::firebird {
namespace {

// Covers targets that have no way to hold NULL. The std::optional overloads test for NULL before
// they delegate, so they don't end up here.
Error nullInto(std::string_view target) {
  return Error(fmt::format("converting NULL to {} is unsupported", target));
}

Error cannotConvert(const Value& v, std::string_view target) {
  return Error(fmt::format("converting {} to {} is unsupported", KindName(v.kind()), target));
}

Error notANumber(std::string_view s, std::string_view target) {
  return Error(fmt::format("converting \"{}\" to {}: invalid syntax", s, target));
}

// Points into v instead of copying, so the result is good only while v lives and keeps its value.
// Null means v is neither text nor bytes.
const std::string* stringOf(const Value& v) {
  if (v.IsText()) return &v.AsText();
  if (v.IsBytes()) return &v.AsBytes().data;
  return nullptr;
}

// VARCHAR values keep the blanks they were stored with.
std::string_view trimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  // Without this check, a blank or empty text would reach substr with npos as its start, which
  // throws. For "  42 " the first non-blank is at 2 and the last at 3, giving length 2.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// A decimal number as a whole text: sign, digits, optional fraction and exponent.
bool parseDouble(std::string_view s, double& out) {
  s = trimBlanks(s);
  // from_chars accepts a leading minus but not a plus, so one plus is taken off by hand.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  const char* end = s.data() + s.size();
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), end, v, std::chars_format::general);
  // from_chars stops quietly at the first character it can't use, so ptr must have reached the end
  // or "1.5x" would read as 1.5. It also accepts "inf" and "nan", which the isfinite test turns
  // away. out is written only after all checks pass.
  if (ec != std::errc() || ptr != end || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// A whole number: sign and digits, with an optional fraction of zeros ("12.00").
bool parseInt(std::string_view s, int64_t& out) {
  s = trimBlanks(s);
  size_t dot = s.find('.');
  if (dot != std::string_view::npos) {
    // Only zeros may follow the point: "12.00" is cut to "12", while "12.5" fails. A bare trailing
    // point passes too, since the search then starts at the end and finds nothing.
    if (s.find_first_not_of('0', dot + 1) != std::string_view::npos) return false;
    s = s.substr(0, dot);
  }
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  const char* end = s.data() + s.size();
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), end, v);
  if (ec != std::errc() || ptr != end) return false;
  out = v;
  return true;
}

Status doubleToInt(double d, int64_t& out) {
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (!(d == std::trunc(d)) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
    return Error(
        fmt::format("converting {} to int64: not a whole number in range", FormatFloatText(d)));
  }
  out = static_cast<int64_t>(d);
  return ok();
}

}  // namespace

Status ScanInto(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::null:
      return nullInto("string");
    case Value::Kind::text:
      // Text is handed over exactly as stored, blanks included; only the numeric targets trim.
      out = v.AsText();
      return ok();
    case Value::Kind::bytes:
      out = v.AsBytes().data;
      return ok();
    case Value::Kind::list:
    case Value::Kind::row:
      return cannotConvert(v, "string");
    default:
      out = ToText(v);
      return ok();
  }
}

Status ScanInto(const Value& v, int64_t& out) {
  switch (v.kind()) {
    case Value::Kind::null:
      return nullInto("int64");
    case Value::Kind::integer:
      out = v.AsInt().V;
      return ok();
    case Value::Kind::float32:
      // Widening a float32 to double is exact, so the whole-number test sees the delivered value.
      return doubleToInt(v.AsFloat32(), out);
    case Value::Kind::float64:
      return doubleToInt(v.AsFloat64(), out);
    case Value::Kind::decimal: {
      const Decimal& d = v.AsDecimal();
      int64_t q = d.Unscaled;
      // Each step removes one decimal place and insists that it is zero. Unscaled 1200 with Scale
      // 2 becomes 120, then 12; 1250 becomes 125 and fails on the 5. Negative values work as well,
      // since their remainder is negative but still not zero.
      for (int i = 0; i < d.Scale; ++i) {
        if (q % 10 != 0) {
          return Error(fmt::format("converting {} to int64: not a whole number", d.Text()));
        }
        q /= 10;
      }
      out = q;
      return ok();
    }
    case Value::Kind::text:
    case Value::Kind::bytes: {
      // The dereference relies on the case labels: stringOf returns null for other kinds.
      const std::string& s = *stringOf(v);
      if (!parseInt(s, out)) return notANumber(s, "int64");
      return ok();
    }
    default:
      return cannotConvert(v, "int64");
  }
}

Status ScanInto(const Value& v, double& out) {
  switch (v.kind()) {
    case Value::Kind::null:
      return nullInto("float64");
    case Value::Kind::integer:
      // Integers beyond 2^53 in magnitude may be rounded, as a double has 53 bits of precision.
      out = static_cast<double>(v.AsInt().V);
      return ok();
    case Value::Kind::float32:
      out = v.AsFloat32();
      return ok();
    case Value::Kind::float64:
      out = v.AsFloat64();
      return ok();
    case Value::Kind::decimal:
      out = v.AsDecimal().ToDouble();
      return ok();
    case Value::Kind::text:
    case Value::Kind::bytes: {
      const std::string& s = *stringOf(v);
      if (!parseDouble(s, out)) return notANumber(s, "float64");
      return ok();
    }
    default:
      return cannotConvert(v, "float64");
  }
}

Status ScanInto(const Value& v, std::optional<int64_t>& out) {
  if (v.IsNull()) {
    out.reset();
    return ok();
  }
  // The plain overload does the conversion into a local, so out is assigned only from a converted
  // value and both targets accept the same input.
  int64_t x = 0;
  BV_TRY(ScanInto(v, x), "");
  out = x;
  return ok();
}

Status ScanInto(const Value& v, std::optional<double>& out) {
  if (v.IsNull()) {
    out.reset();
    return ok();
  }
  double x = 0;
  BV_TRY(ScanInto(v, x), "");
  out = x;
  return ok();
}

// Takes any kind unchanged, NULL, lists and rows included, so this overload has no error path.
Status ScanInto(const Value& v, Value& out) {
  out = v;
  return ok();
}

std::string RowResult::scanContext(size_t i) const {
  // Falls back to the position counted from 1 when there is no name: index 2 gives column "3".
  return fmt::format("column \"{}\"", i < columns_.size() ? columns_[i] : std::to_string(i + 1));
}

// The message names the counts in the opposite order to the parameters: want is the number of
// targets, have the number of columns.
std::string RowResult::countError(size_t want, size_t have) {
  return fmt::format("row has {} columns but {} targets were given", have, want);
}

}  // namespace brisvane::firebird
