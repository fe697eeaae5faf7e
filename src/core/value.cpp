#include "core/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/time.hpp"

namespace brisvane {

namespace {

// Shortest round-trip digits of a finite value: the digit string and the decimal exponent
// of its first digit (d.ddd x 10^exp), sign separately.
struct Digits {
  char buf[32];
  int len = 0;
  int exp = 0;
  bool neg = false;
};

template <class F>
Digits shortest_digits(F f) {
  Digits d;
  char tmp[64];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, f, std::chars_format::scientific);
  const char* p = tmp;
  const char* end = res.ptr;
  if (*p == '-') {
    d.neg = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') d.buf[d.len++] = *p;
  }
  if (p < end) {
    ++p;  // 'e'
    int e = 0;
    std::from_chars(*p == '+' ? p + 1 : p, end, e);
    d.exp = e;
  }
  return d;
}

void append_plain(std::string& out, const Digits& d) {
  if (d.neg) out.push_back('-');
  if (d.exp >= 0) {
    int int_len = d.exp + 1;
    for (int i = 0; i < int_len; ++i) out.push_back(i < d.len ? d.buf[i] : '0');
    if (d.len > int_len) {
      out.push_back('.');
      out.append(d.buf + int_len, d.len - int_len);
    }
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-d.exp - 1), '0');
    out.append(d.buf, d.len);
  }
}

void append_exponent(std::string& out, const Digits& d, int min_exp_digits) {
  if (d.neg) out.push_back('-');
  out.push_back(d.buf[0]);
  if (d.len > 1) {
    out.push_back('.');
    out.append(d.buf + 1, d.len - 1);
  }
  out.push_back('e');
  int e = d.exp;
  out.push_back(e < 0 ? '-' : '+');
  if (e < 0) e = -e;
  char eb[8];
  auto r = std::to_chars(eb, eb + sizeof eb, e);
  for (int i = static_cast<int>(r.ptr - eb); i < min_exp_digits; ++i) out.push_back('0');
  out.append(eb, r.ptr);
}

template <class F>
void append_float_text(std::string& out, F f) {
  if (std::isnan(f)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(f)) {
    out.append(f < 0 ? "-Inf" : "+Inf");
    return;
  }
  Digits d = shortest_digits(f);
  if (f == 0) d.exp = 0;
  if (d.exp < -4 || d.exp >= 6) {
    append_exponent(out, d, 2);
  } else {
    append_plain(out, d);
  }
}

}  // namespace

namespace detail {
// Shared with the JSON encoder: plain notation unless |x| < 1e-6 or >= 1e21, where the
// exponent form has no zero padding below ten ("1e-7", "1e+21").
void append_json_double(std::string& out, double f) {
  Digits d = shortest_digits(f);
  double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    append_exponent(out, d, 1);
  } else {
    if (f == 0) d.exp = 0;
    append_plain(out, d);
  }
}
void append_json_float32(std::string& out, float f) {
  Digits d = shortest_digits(f);
  float a = std::fabs(f);
  if (a != 0 && (a < 1e-6f || a >= 1e21f)) {
    append_exponent(out, d, 1);
  } else {
    if (f == 0) d.exp = 0;
    append_plain(out, d);
  }
}
}  // namespace detail

std::string format_float_text(double d) {
  std::string s;
  append_float_text(s, d);
  return s;
}

std::string format_float32_text(float f) {
  std::string s;
  append_float_text(s, f);
  return s;
}

char* Decimal::Write(char* w) const {
  const uint64_t mag =
      unscaled < 0 ? 0 - static_cast<uint64_t>(unscaled) : static_cast<uint64_t>(unscaled);
  char digits[24];
  const size_t n =
      static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, mag).ptr - digits);
  if (unscaled < 0) *w++ = '-';
  const size_t places = scale > 0 ? static_cast<size_t>(scale) : 0;
  if (places == 0) {
    std::memcpy(w, digits, n);
    return w + n;
  }
  // Integer part (at least "0"), then the fraction without its trailing zeros.
  const size_t fracStart = n > places ? n - places : 0;
  if (fracStart == 0) {
    *w++ = '0';
  } else {
    std::memcpy(w, digits, fracStart);
    w += fracStart;
  }
  size_t end = n;
  while (end > fracStart && digits[end - 1] == '0') --end;
  if (end > fracStart) {
    const size_t leadZeros = n > places ? 0 : places - n;
    *w++ = '.';
    std::memset(w, '0', leadZeros);
    w += leadZeros;
    std::memcpy(w, digits + fracStart, end - fracStart);
    w += end - fracStart;
  }
  return w;
}

std::string Decimal::text() const {
  std::string s;
  s.resize_and_overwrite(Bound(),
                         [&](char* p, size_t) { return static_cast<size_t>(Write(p) - p); });
  return s;
}

double Decimal::to_double() const {
  return std::strtod(text().c_str(), nullptr);
}

Timestamp::Fields Timestamp::fields(DayCache* days) const {
  const int64_t local = seconds + offset;
  const int64_t day = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  const int64_t secs = local - day * 86400;
  Fields f{};
  if (days == nullptr) {
    civil_from_days(day, f.year, f.month, f.day);
  } else {
    if (day != days->day) {
      civil_from_days(day, days->year, days->month, days->dayOfMonth);
      days->day = day;
    }
    f.year = days->year;
    f.month = days->month;
    f.day = days->dayOfMonth;
  }
  f.hour = static_cast<int>(secs / 3600);
  f.minute = static_cast<int>(secs / 60 % 60);
  f.second = static_cast<int>(secs % 60);
  return f;
}

Timestamp Timestamp::from_fields(const Fields& f, int32_t nanos, int32_t offset) {
  int64_t days = days_from_civil(f.year, f.month, f.day);
  int64_t local = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
  return Timestamp{local - offset, nanos, offset};
}

namespace {

void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

char* Timestamp::WriteRfc3339(char* w, DayCache* days) const {
  const Fields f = fields(days);
  if (f.year < 0 || f.year > 9999 || nanos < 0 || nanos > 999999999 || offset <= -360000 ||
      offset >= 360000) {
    return nullptr;
  }
  put2(w, f.year / 100);
  put2(w + 2, f.year % 100);
  w[4] = '-';
  put2(w + 5, f.month);
  w[7] = '-';
  put2(w + 8, f.day);
  w[10] = 'T';
  put2(w + 11, f.hour);
  w[13] = ':';
  put2(w + 14, f.minute);
  w[16] = ':';
  put2(w + 17, f.second);
  w += 19;
  if (nanos != 0) {
    char frac[9];
    int32_t ns = nanos;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int len = 9;
    while (frac[len - 1] == '0') --len;
    *w++ = '.';
    std::memcpy(w, frac, static_cast<size_t>(len));
    w += len;
  }
  if (offset == 0) {
    *w++ = 'Z';
  } else {
    const int32_t o = offset < 0 ? -offset : offset;
    *w++ = offset < 0 ? '-' : '+';
    put2(w, o / 3600);
    w[2] = ':';
    put2(w + 3, o / 60 % 60);
    w += 5;
  }
  return w;
}

std::string Timestamp::rfc3339() const {
  char buf[kRfc3339Bound];
  if (char* end = WriteRfc3339(buf)) return std::string(buf, end);
  // Years outside 0-9999 and odd offsets: rare enough for the general formatter.
  Fields f = fields();
  std::string s = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", f.year, f.month, f.day,
                              f.hour, f.minute, f.second);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += '.';
    s += frac;
  }
  if (offset == 0) {
    s += 'Z';
  } else {
    int32_t o = offset < 0 ? -offset : offset;
    s += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', o / 3600, o / 60 % 60);
  }
  return s;
}

namespace {

bool is_nonempty_container(const Value& v) {
  return (v.kind() == Value::Kind::list && !v.as_list().empty()) ||
         (v.kind() == Value::Kind::row && !v.as_row().empty());
}

bool has_nested(const Value& v) {
  if (v.kind() == Value::Kind::list) {
    for (const Value& e : v.as_list()) {
      if (is_nonempty_container(e)) return true;
    }
  } else if (v.kind() == Value::Kind::row) {
    for (const auto& [k, e] : v.as_row()) {
      if (is_nonempty_container(e)) return true;
    }
  }
  return false;
}

// Moves the non-empty containers among v's members onto `pending`.
void detach_nested(Value& v, std::vector<Value>& pending) {
  if (v.kind() == Value::Kind::list) {
    for (Value& e : v.as_list()) {
      if (is_nonempty_container(e)) pending.push_back(std::move(e));
    }
  } else if (v.kind() == Value::Kind::row) {
    for (auto& [k, e] : v.as_row()) {
      if (is_nonempty_container(e)) pending.push_back(std::move(e));
    }
  }
}

}  // namespace

Value::~Value() {
  // The usual flat row or list goes the ordinary way; only nesting takes the work list.
  if (!has_nested(*this)) return;
  std::vector<Value> pending;
  detach_nested(*this, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    detach_nested(v, pending);
  }
}

std::string_view kind_name(Value::Kind k) {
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
  }
  return "unknown";
}

void append_text(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      out += "<nil>";
      break;
    case Value::Kind::boolean:
      out += v.as_bool() ? "true" : "false";
      break;
    case Value::Kind::integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_int().v);
      out.append(buf, r.ptr);
      break;
    }
    case Value::Kind::float32:
      append_float_text(out, v.as_float32());
      break;
    case Value::Kind::float64:
      append_float_text(out, v.as_float64());
      break;
    case Value::Kind::decimal:
      out += v.as_decimal().text();
      break;
    case Value::Kind::text:
      out += v.as_text();
      break;
    case Value::Kind::bytes:
      base64::append_encoded(out, v.as_bytes().data);
      break;
    case Value::Kind::timestamp:
      out += v.as_timestamp().rfc3339();
      break;
    case Value::Kind::list: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_list()) {
        if (!first) out.push_back(' ');
        first = false;
        append_text(out, e);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::row: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.as_row()) {
        if (!first) out.push_back(' ');
        first = false;
        out += k;
        out.push_back(':');
        append_text(out, e);
      }
      out.push_back(']');
      break;
    }
  }
}

std::string to_text(const Value& v) {
  if (v.kind() == Value::Kind::text) return v.as_text();
  std::string s;
  append_text(s, v);
  return s;
}

}  // namespace brisvane
