/*
 * Each value kind is turned into its compact JSON text here. The Append functions add to a string,
 * while the Write functions fill a caller's buffer and return the end of what they wrote.
 * AppendValue dispatches on the kind and recurses through lists directly and through rows by way
 * of AppendRow, with depth counting the containers around the value. When a nested value fails,
 * the text already appended stays in the output.
 */
#include "core/json_encode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/base64.hpp"

namespace brisvane::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte there does not
// start one (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t utf8SeqLen(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size();
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    if (i + 1 < n && (b(i + 1) & 0xC0) == 0x80) {
      cp = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
      return 2;
    }
    return 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (i + 2 >= n) return 0;
    unsigned char c1 = b(i + 1), c2 = b(i + 2);
    if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80) return 0;
    // Three-byte forms begin at U+0800, which is E0 A0 80; a smaller second byte would be
    // overlong.
    if (c == 0xE0 && c1 < 0xA0) return 0;
    // ED A0 80 would be U+D800, the first surrogate.
    if (c == 0xED && c1 >= 0xA0) return 0;
    cp = ((c & 0x0Fu) << 12) | ((c1 & 0x3Fu) << 6) | (c2 & 0x3Fu);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (i + 3 >= n) return 0;
    unsigned char c1 = b(i + 1), c2 = b(i + 2), c3 = b(i + 3);
    if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80 || (c3 & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && c1 < 0x90) return 0;
    // F4 90 80 80 would be 0x110000, one past the last code point.
    if (c == 0xF4 && c1 >= 0x90) return 0;
    cp = ((c & 0x07u) << 18) | ((c1 & 0x3Fu) << 12) | ((c2 & 0x3Fu) << 6) | (c3 & 0x3Fu);
    return 4;
  }
  return 0;
}

// Bytes that need no escape in a JSON string (printable ASCII other than " \ < > &).
struct SafeTable {
  bool Safe[256];
  constexpr SafeTable() : Safe() {
    // Entries from 0x80 up stay false, which sends multi-byte text to the UTF-8 check in
    // AppendString.
    for (int c = 0x20; c < 0x80; ++c) Safe[c] = true;
    Safe[static_cast<int>('"')] = Safe[static_cast<int>('\\')] = false;
    Safe[static_cast<int>('<')] = Safe[static_cast<int>('>')] = Safe[static_cast<int>('&')] = false;
  }
};
constexpr SafeTable kSafe;

Error unsupported(std::string text) {
  return Error(fmt::format("json: unsupported value: {}", text));
}

}  // namespace

// The kind is parse although writers return it too, so callers can test for it with Error::Is.
Error TooDeep() {
  return Error(fmt::format("json: nested deeper than the limit of {} levels", kMaxDepth),
               ErrorKind::parse);
}

// Bytes that need no change are not copied one by one: start marks the first byte not yet written,
// i runs ahead, and the run between them is appended when an escape interrupts it or the text
// ends. After each escape start must move past the replaced bytes, or they would be written twice.
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  size_t i = 0, start = 0;
  const size_t n = s.size();
  while (i < n) {
    if (i + 8 <= n) {
      // memcpy reads the eight bytes at whatever alignment the text has.
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (!WordNeedsEscape(word)) {
        i += 8;
        continue;
      }
    }
    // Byte by byte to the end of this word (a UTF-8 sequence may run past it).
    const size_t stop = std::min(i + 8, n);
    while (i < stop) {
      unsigned char c = static_cast<unsigned char>(p[i]);
      if (kSafe.Safe[c]) {
        ++i;
        continue;
      }
      if (c < 0x80) {
        out.append(p + start, i - start);
        switch (c) {
          case '"':
            out += "\\\"";
            break;
          case '\\':
            out += "\\\\";
            break;
          case '\b':
            out += "\\b";
            break;
          case '\f':
            out += "\\f";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          case '\t':
            out += "\\t";
            break;
          default:
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
        start = ++i;
        continue;
      }
      uint32_t cp = 0;
      size_t len = utf8SeqLen(s, i, cp);
      if (len == 0) {
        out.append(p + start, i - start);
        out += "\\ufffd";
        start = ++i;
        continue;
      }
      // Both are valid in JSON but are line terminators in JavaScript, so they are written as
      // escapes.
      if (cp == 0x2028 || cp == 0x2029) {
        out.append(p + start, i - start);
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        i += len;
        start = i;
        continue;
      }
      // A valid sequence joins the pending run and is copied as it is.
      i += len;
    }
  }
  out.append(p + start, n - start);
  out.push_back('"');
}

void AppendNumber(std::string& out, double d) {
  detail::AppendJsonDouble(out, d);
}
// Tries 0 to 8 decimal places and writes the first candidate that gives the number back. A null
// return means nothing was written and the caller needs another way to format the value; zero,
// magnitudes below 1e-3, large values and numbers needing more places end so.
char* WriteShortDouble(char* w, double d) {
  // A decimal of k places whose scaled value stays below 2^52 / 100 is found exactly: the
  // rounding interval of d is then narrower than a hundredth of a unit of its last place,
  // and the scaled product is off by less than that, so the one candidate of k places is
  // the nearest integer, and the first k that has one gives the shortest digits.
  constexpr double kLimit = 4503599627370496.0 / 100;
  static constexpr double kPow[] = {1, 10, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  const double a = std::fabs(d);
  // Below 1e-3 the shortest form may need an exponent; zero keeps its sign's own path.
  if (!(a >= 1e-3) || a >= kLimit) return nullptr;
  for (int k = 0; k < 9; ++k) {
    const double scaled = a * kPow[k];
    if (scaled >= kLimit) return nullptr;
    const auto m = static_cast<uint64_t>(std::llround(scaled));
    // The division must give back exactly the same double. For 0.25, m is 0, then 3 (0.3), then 25
    // at k = 2, which matches.
    if (static_cast<double>(m) / kPow[k] != a) continue;
    if (d < 0) *w++ = '-';
    if (k == 0) return std::to_chars(w, w + kIntegerBound, m).ptr;
    const auto pow = static_cast<uint64_t>(kPow[k]);
    w = std::to_chars(w, w + kIntegerBound, m / pow).ptr;
    uint64_t frac = m % pow;
    *w = '.';
    // Filled from the right so leading zeros survive: 1.05 has m = 105 and frac = 5, giving "05"
    // after the point.
    for (int i = k; i > 0; --i) {
      w[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    return w + 1 + k;
  }
  return nullptr;
}

void AppendNumber32(std::string& out, float f) {
  detail::AppendJsonFloat32(out, f);
}

char* WriteInteger(char* w, int64_t i) {
  return std::to_chars(w, w + kIntegerBound, i).ptr;
}

char* WriteDecimal(char* w, const Decimal& d) {
  *w++ = '"';
  w = d.Write(w);
  *w++ = '"';
  return w;
}

void AppendDecimal(std::string& out, const Decimal& d) {
  const size_t old = out.size();
  // The callback gets the whole buffer with the old text in front, so it writes from p + old and
  // returns the total length, old part included. The string is then cut to what was really
  // written.
  out.resize_and_overwrite(old + DecimalBound(d), [&](char* p, size_t) {
    return static_cast<size_t>(WriteDecimal(p + old, d) - p);
  });
}

char* WriteTimestamp(char* w, const Timestamp& t, Timestamp::DayCache* days) {
  // Writing starts one byte in, leaving room for the opening quote, which is set only once the
  // timestamp has succeeded.
  char* end = t.WriteRfc3339(w + 1, days);
  if (end == nullptr) return nullptr;
  *w = '"';
  *end++ = '"';
  return end;
}

void AppendTimestamp(std::string& out, const Timestamp& t, Timestamp::DayCache* days) {
  char buf[kTimestampBound];
  if (char* end = WriteTimestamp(buf, t, days)) {
    out.append(buf, end);
  } else {
    // A timestamp the fast writer declines still gets written, from its text form and with
    // escaping.
    AppendString(out, t.Rfc3339());
  }
}

Status AppendValue(std::string& out, const Value& v, int depth) {
  switch (v.kind()) {
    case Value::Kind::null:
      out += "null";
      return ok();
    case Value::Kind::boolean:
      out += v.AsBool() ? "true" : "false";
      return ok();
    case Value::Kind::integer: {
      char buf[kIntegerBound];
      out.append(buf, WriteInteger(buf, v.AsInt().V));
      return ok();
    }
    case Value::Kind::float32:
      if (!std::isfinite(v.AsFloat32())) return unsupported(FormatFloat32Text(v.AsFloat32()));
      AppendNumber32(out, v.AsFloat32());
      return ok();
    case Value::Kind::float64:
      if (!std::isfinite(v.AsFloat64())) return unsupported(FormatFloatText(v.AsFloat64()));
      AppendNumber(out, v.AsFloat64());
      return ok();
    case Value::Kind::decimal:
      AppendDecimal(out, v.AsDecimal());
      return ok();
    case Value::Kind::text:
      AppendString(out, v.AsText());
      return ok();
    case Value::Kind::bytes:
      out.push_back('"');
      // The base64 alphabet holds nothing that JSON escapes, so the text goes straight between the
      // quotes.
      base64::AppendEncoded(out, v.AsBytes().data);
      out.push_back('"');
      return ok();
    case Value::Kind::timestamp:
      AppendTimestamp(out, v.AsTimestamp());
      return ok();
    case Value::Kind::list: {
      // The outermost container has depth 0, so exactly kMaxDepth nested containers pass and the
      // next one fails before its bracket is written.
      if (depth >= kMaxDepth) return TooDeep();
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (!first) out.push_back(',');
        first = false;
        BV_TRY(AppendValue(out, e, depth + 1), "");
      }
      out.push_back(']');
      return ok();
    }
    case Value::Kind::row:
      return AppendRow(out, v.AsRow(), depth);
    case Value::Kind::wideInteger:
      // Written as a bare number, not a quoted string.
      return AppendIntegerText(out, v.AsWideInt().Digits);
  }
  return ok();
}

Status AppendRow(std::string& out, const Row& r, int depth) {
  if (depth >= kMaxDepth) return TooDeep();
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : r) {
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, k);
    out.push_back(':');
    BV_TRY(AppendValue(out, v, depth + 1), "");
  }
  out.push_back('}');
  return ok();
}

// The digits are checked as text and copied unchanged, so their length is not bound by any integer
// type. "0" and "-12" pass; an empty text, "-", "+5" and "012" are refused before anything is
// appended.
Status AppendIntegerText(std::string& out, std::string_view digits) {
  std::string_view d = digits;
  if (!d.empty() && d[0] == '-') d.remove_prefix(1);
  const bool valid = !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos &&
                     (d.size() == 1 || d[0] != '0');
  if (!valid) return Error(fmt::format("json: not an integer: {}", digits));
  out.append(digits);
  return ok();
}

}  // namespace brisvane::json
