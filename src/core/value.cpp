#include "core/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/time.hpp"

namespace brisvane {

namespace {

// Shortest round-trip digits of a finite value: the digit string and the decimal exponent
// of its first digit (d.ddd x 10^exp), sign separately.
struct Digits {
  char Buf[32];
  int Len = 0;
  int Exp = 0;
  bool Neg = false;
};

template <class F>
Digits shortestDigits(F f) {
  Digits d;
  char tmp[64];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, f, std::chars_format::scientific);
  const char* p = tmp;
  const char* end = res.ptr;
  if (*p == '-') {
    d.Neg = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') d.Buf[d.Len++] = *p;
  }
  if (p < end) {
    ++p;  // 'e'
    int e = 0;
    std::from_chars(*p == '+' ? p + 1 : p, end, e);
    d.Exp = e;
  }
  return d;
}

void appendPlain(std::string& out, const Digits& d) {
  if (d.Neg) out.push_back('-');
  if (d.Exp >= 0) {
    int intLen = d.Exp + 1;
    for (int i = 0; i < intLen; ++i) out.push_back(i < d.Len ? d.Buf[i] : '0');
    if (d.Len > intLen) {
      out.push_back('.');
      out.append(d.Buf + intLen, d.Len - intLen);
    }
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-d.Exp - 1), '0');
    out.append(d.Buf, d.Len);
  }
}

void appendExponent(std::string& out, const Digits& d, int minExpDigits) {
  if (d.Neg) out.push_back('-');
  out.push_back(d.Buf[0]);
  if (d.Len > 1) {
    out.push_back('.');
    out.append(d.Buf + 1, d.Len - 1);
  }
  out.push_back('e');
  int e = d.Exp;
  out.push_back(e < 0 ? '-' : '+');
  if (e < 0) e = -e;
  char eb[8];
  auto r = std::to_chars(eb, eb + sizeof eb, e);
  for (int i = static_cast<int>(r.ptr - eb); i < minExpDigits; ++i) out.push_back('0');
  out.append(eb, r.ptr);
}

template <class F>
void appendFloatText(std::string& out, F f) {
  if (std::isnan(f)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(f)) {
    out.append(f < 0 ? "-Inf" : "+Inf");
    return;
  }
  Digits d = shortestDigits(f);
  if (f == 0) d.Exp = 0;
  if (d.Exp < -4 || d.Exp >= 6) {
    appendExponent(out, d, 2);
  } else {
    appendPlain(out, d);
  }
}

}  // namespace

namespace detail {
// Shared with the JSON encoder: plain notation unless |x| < 1e-6 or >= 1e21, where the
// exponent form has no zero padding below ten ("1e-7", "1e+21").
void AppendJsonDouble(std::string& out, double f) {
  Digits d = shortestDigits(f);
  double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    appendExponent(out, d, 1);
  } else {
    if (f == 0) d.Exp = 0;
    appendPlain(out, d);
  }
}
void AppendJsonFloat32(std::string& out, float f) {
  Digits d = shortestDigits(f);
  float a = std::fabs(f);
  if (a != 0 && (a < 1e-6f || a >= 1e21f)) {
    appendExponent(out, d, 1);
  } else {
    if (f == 0) d.Exp = 0;
    appendPlain(out, d);
  }
}
}  // namespace detail

std::string FormatFloatText(double d) {
  std::string s;
  appendFloatText(s, d);
  return s;
}

std::string FormatFloat32Text(float f) {
  std::string s;
  appendFloatText(s, f);
  return s;
}

namespace {

// The fraction's `places` digits of mag, without trailing zeros, after a point; nothing
// when they are all zeros. A constant divisor lets the compiler multiply instead of divide.
template <int Places>
char* writeScaled(char* w, uint64_t mag) {
  constexpr uint64_t kPow = [] {
    uint64_t p = 1;
    for (int i = 0; i < Places; ++i) p *= 10;
    return p;
  }();
  w = std::to_chars(w, w + 20, mag / kPow).ptr;
  uint64_t frac = mag % kPow;
  if (frac == 0) return w;
  int places = Places;
  while (frac % 10 == 0) frac /= 10, --places;
  *w = '.';
  for (int k = places; k > 0; --k) {
    w[k] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  return w + 1 + places;
}

template <int... Places>
char* writeScaledBy(char* w, uint64_t mag, size_t places,
                    std::integer_sequence<int, Places...> /*unused*/) {
  using Writer = char* (*)(char*, uint64_t);
  static constexpr Writer kWriters[] = {&writeScaled<Places>...};
  return kWriters[places](w, mag);
}

}  // namespace

char* Decimal::Write(char* w) const {
  const uint64_t mag =
      Unscaled < 0 ? 0 - static_cast<uint64_t>(Unscaled) : static_cast<uint64_t>(Unscaled);
  if (Unscaled < 0) *w++ = '-';
  const size_t places = Scale > 0 ? static_cast<size_t>(Scale) : 0;
  // Up to 19 places, the digits of a 64-bit magnitude; beyond, leading zeros only.
  if (places < 20) return writeScaledBy(w, mag, places, std::make_integer_sequence<int, 20>{});
  *w++ = '0';
  if (mag == 0) return w;
  char digits[24];
  const size_t n =
      static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, mag).ptr - digits);
  size_t end = n;
  while (digits[end - 1] == '0') --end;
  *w++ = '.';
  std::memset(w, '0', places - n);
  w += places - n;
  std::memcpy(w, digits, end);
  return w + end;
}

std::string Decimal::Text() const {
  std::string s;
  s.resize_and_overwrite(Bound(),
                         [&](char* p, size_t) { return static_cast<size_t>(Write(p) - p); });
  return s;
}

double Decimal::ToDouble() const {
  return std::strtod(Text().c_str(), nullptr);
}

Timestamp::Fields Timestamp::fields(DayCache* days) const {
  const int64_t local = Seconds + Offset;
  const int64_t day = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  const int64_t secs = local - day * 86400;
  Fields f{};
  if (days == nullptr) {
    CivilFromDays(day, f.Year, f.Month, f.day);
  } else {
    if (day != days->day) {
      CivilFromDays(day, days->Year, days->Month, days->DayOfMonth);
      days->day = day;
    }
    f.Year = days->Year;
    f.Month = days->Month;
    f.day = days->DayOfMonth;
  }
  f.Hour = static_cast<int>(secs / 3600);
  f.Minute = static_cast<int>(secs / 60 % 60);
  f.Second = static_cast<int>(secs % 60);
  return f;
}

Timestamp Timestamp::FromFields(const Fields& f, int32_t nanos, int32_t offset) {
  int64_t days = DaysFromCivil(f.Year, f.Month, f.day);
  int64_t local = days * 86400 + f.Hour * 3600 + f.Minute * 60 + f.Second;
  return Timestamp{local - offset, nanos, offset};
}

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

void put2(char* p, int v) {
  std::memcpy(p, kDigitPairs + 2 * v, 2);
}

}  // namespace

char* Timestamp::WriteRfc3339(char* w, DayCache* days) const {
  const Fields f = fields(days);
  if (f.Year < 0 || f.Year > 9999 || Nanos < 0 || Nanos > 999999999 || Offset <= -360000 ||
      Offset >= 360000) {
    return nullptr;
  }
  put2(w, f.Year / 100);
  put2(w + 2, f.Year % 100);
  w[4] = '-';
  put2(w + 5, f.Month);
  w[7] = '-';
  put2(w + 8, f.day);
  w[10] = 'T';
  put2(w + 11, f.Hour);
  w[13] = ':';
  put2(w + 14, f.Minute);
  w[16] = ':';
  put2(w + 17, f.Second);
  w += 19;
  if (Nanos != 0) {
    char frac[9];
    frac[0] = static_cast<char>('0' + Nanos / 100000000);
    const int32_t ns = Nanos % 100000000;
    put2(frac + 1, ns / 1000000);
    put2(frac + 3, ns / 10000 % 100);
    put2(frac + 5, ns / 100 % 100);
    put2(frac + 7, ns % 100);
    int len = 9;
    while (frac[len - 1] == '0') --len;
    *w++ = '.';
    std::memcpy(w, frac, static_cast<size_t>(len));
    w += len;
  }
  if (Offset == 0) {
    *w++ = 'Z';
  } else {
    const int32_t o = Offset < 0 ? -Offset : Offset;
    *w++ = Offset < 0 ? '-' : '+';
    put2(w, o / 3600);
    w[2] = ':';
    put2(w + 3, o / 60 % 60);
    w += 5;
  }
  return w;
}

std::string Timestamp::Rfc3339() const {
  char buf[kRfc3339Bound];
  if (char* end = WriteRfc3339(buf)) return std::string(buf, end);
  // Years outside 0-9999 and odd offsets: rare enough for the general formatter.
  Fields f = fields();
  std::string s = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", f.Year, f.Month, f.day,
                              f.Hour, f.Minute, f.Second);
  if (Nanos != 0) {
    std::string frac = fmt::format("{:09d}", Nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += '.';
    s += frac;
  }
  if (Offset == 0) {
    s += 'Z';
  } else {
    int32_t o = Offset < 0 ? -Offset : Offset;
    s += fmt::format("{}{:02d}:{:02d}", Offset < 0 ? '-' : '+', o / 3600, o / 60 % 60);
  }
  return s;
}

namespace {

bool isNonemptyContainer(const Value& v) {
  return (v.kind() == Value::Kind::list && !v.AsList().empty()) ||
         (v.kind() == Value::Kind::row && !v.AsRow().empty());
}

bool hasNested(const Value& v) {
  if (v.kind() == Value::Kind::list) {
    for (const Value& e : v.AsList()) {
      if (isNonemptyContainer(e)) return true;
    }
  } else if (v.kind() == Value::Kind::row) {
    for (const auto& [k, e] : v.AsRow()) {
      if (isNonemptyContainer(e)) return true;
    }
  }
  return false;
}

// Moves the non-empty containers among v's members onto `pending`.
void detachNested(Value& v, std::vector<Value>& pending) {
  if (v.kind() == Value::Kind::list) {
    for (Value& e : v.AsList()) {
      if (isNonemptyContainer(e)) pending.push_back(std::move(e));
    }
  } else if (v.kind() == Value::Kind::row) {
    for (auto& [k, e] : v.AsRow()) {
      if (isNonemptyContainer(e)) pending.push_back(std::move(e));
    }
  }
}

}  // namespace

Value::~Value() {
  // The usual flat row or list goes the ordinary way; only nesting takes the work list.
  if (!hasNested(*this)) return;
  std::vector<Value> pending;
  detachNested(*this, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    detachNested(v, pending);
  }
}

std::string_view KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::null:
      return "null";
    case Value::Kind::boolean:
      return "bool";
    case Value::Kind::integer:
      return "int64";
    case Value::Kind::float32:
      return "float32";
    case Value::Kind::float64:
      return "float64";
    case Value::Kind::decimal:
      return "decimal";
    case Value::Kind::text:
      return "string";
    case Value::Kind::bytes:
      return "[]uint8";
    case Value::Kind::timestamp:
      return "time.Time";
    case Value::Kind::list:
      return "[]interface {}";
    case Value::Kind::row:
      return "map[string]interface {}";
    case Value::Kind::wideInteger:
      return "int128";
  }
  return "unknown";
}

void AppendText(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      out += "<nil>";
      break;
    case Value::Kind::boolean:
      out += v.AsBool() ? "true" : "false";
      break;
    case Value::Kind::integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.AsInt().V);
      out.append(buf, r.ptr);
      break;
    }
    case Value::Kind::float32:
      appendFloatText(out, v.AsFloat32());
      break;
    case Value::Kind::float64:
      appendFloatText(out, v.AsFloat64());
      break;
    case Value::Kind::decimal:
      out += v.AsDecimal().Text();
      break;
    case Value::Kind::text:
      out += v.AsText();
      break;
    case Value::Kind::wideInteger:
      out += v.AsWideInt().Digits;
      break;
    case Value::Kind::bytes:
      base64::AppendEncoded(out, v.AsBytes().data);
      break;
    case Value::Kind::timestamp:
      out += v.AsTimestamp().Rfc3339();
      break;
    case Value::Kind::list: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendText(out, e);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::row: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.AsRow()) {
        if (!first) out.push_back(' ');
        first = false;
        out += k;
        out.push_back(':');
        AppendText(out, e);
      }
      out.push_back(']');
      break;
    }
  }
}

std::string ToText(const Value& v) {
  if (v.kind() == Value::Kind::text) return v.AsText();
  std::string s;
  AppendText(s, v);
  return s;
}

}  // namespace brisvane
