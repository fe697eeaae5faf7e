// Reading payload and query values as text and numbers.
#include <fmt/format.h>

#include <cmath>

#include "core/strings.hpp"
#include "core/time.hpp"
#include "encoding/windows1252.hpp"
#include "outbound/internal.hpp"

namespace brisvane::outbound {

// Gives the value as text with surrounding space trimmed. A missing key and a null both give an
// empty string, so callers can't tell the two apart.
std::string stringValue(const Row& payload, std::string_view key) {
  auto it = payload.find(key);
  if (it == payload.end() || it->second.IsNull()) return {};
  std::string text = ToText(it->second);
  return std::string(TrimSpace(text));
}

// An id held as float64 is written as a plain integer, so 1234.0 gives "1234". 12.5, NaN, an
// infinity or anything beyond the bound goes through stringValue, as the other kinds do.
std::string LookupKey(const Row& payload, std::string_view key) {
  auto it = payload.find(key);
  if (it != payload.end() && it->second.kind() == Value::Kind::float64) {
    double d = it->second.AsFloat64();
    // Whole and exactly representable as an integer: 2^53 bounds the ids a double can carry.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= 9007199254740992.0) {
      return fmt::format("{}", static_cast<int64_t>(d));
    }
  }
  return stringValue(payload, key);
}

// Falls back to 0 instead of failing: for a missing key, for text that ParseLeadingNumber rejects,
// and for kinds without a case here, such as null and decimal.
double floatValue(const Row& payload, std::string_view key) {
  auto it = payload.find(key);
  if (it == payload.end()) return 0;
  const Value& v = it->second;
  switch (v.kind()) {
    case Value::Kind::float64:
      return v.AsFloat64();
    case Value::Kind::float32:
      return v.AsFloat32();
    case Value::Kind::integer:
      return static_cast<double>(v.AsInt().V);
    case Value::Kind::text: {
      double d = 0;
      return ParseLeadingNumber(v.AsText(), d) ? d : 0;
    }
    default:
      return 0;
  }
}

// An id made only of whitespace counts as absent, because stringValue trims before the test.
bool hasFirebirdID(const Row& payload) {
  return !stringValue(payload, "firebird_id").empty();
}

// std::round takes halves away from zero, so -0.125 becomes -12.5, then -13, then -0.13. round3
// and round4 work the same way.
double round2(double x) {
  return std::round(x * 100) / 100;
}
double round3(double x) {
  return std::round(x * 1000) / 1000;
}
double round4(double x) {
  return std::round(x * 10000) / 10000;
}

Status SqlNullFloat64::ScanValue(const Value& v) {
  switch (v.kind()) {
    // Null is a successful scan: Valid turns false and Float64 is reset, so no earlier number
    // lingers.
    case Value::Kind::null:
      Float64 = 0;
      Valid = false;
      return ok();
    case Value::Kind::float64:
      Float64 = v.AsFloat64();
      break;
    case Value::Kind::float32:
      Float64 = v.AsFloat32();
      break;
    case Value::Kind::integer:
      Float64 = static_cast<double>(v.AsInt().V);
      break;
    case Value::Kind::decimal:
      Float64 = v.AsDecimal().ToDouble();
      break;
    default:
      // An unsupported kind returns before either field is touched, so both keep what they held.
      return Error(
          fmt::format("converting {} to a nullable float64 is unsupported", KindName(v.kind())));
  }
  Valid = true;
  return ok();
}

bool IsDateText(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  int parts[3] = {0, 0, 0};
  const size_t starts[3] = {0, 5, 8}, lens[3] = {4, 2, 2};
  for (int k = 0; k < 3; ++k) {
    for (size_t j = 0; j < lens[k]; ++j) {
      char c = s[starts[k] + j];
      if (c < '0' || c > '9') return false;
      parts[k] = parts[k] * 10 + (c - '0');
    }
  }
  if (parts[1] < 1 || parts[1] > 12 || parts[2] < 1) return false;
  int y = 0, m = 0, d = 0;
  // The round trip through a day count catches days the month lacks: 2023-02-29 comes back as
  // 2023-03-01 and no longer matches its parts.
  CivilFromDays(DaysFromCivil(parts[0], parts[1], parts[2]), y, m, d);
  return y == parts[0] && m == parts[1] && d == parts[2];
}

// Text and bytes are both decoded from Windows-1252; other kinds hold no encoded characters and go
// through ToText.
std::string DbText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::text:
      return encoding::DecodeWindows1252(v.AsText());
    case Value::Kind::bytes:
      return encoding::DecodeWindows1252(v.AsBytes().data);
    default:
      return ToText(v);
  }
}

}  // namespace brisvane::outbound
