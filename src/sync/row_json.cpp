#include "sync/row_json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <map>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "encoding/windows1252.hpp"
#include "sync/transforms.hpp"

namespace brisvane::sync::detail {
namespace {

Error unsupported(double d) {
  return Error(fmt::format("json: unsupported value: {}", format_float_text(d)));
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// True when some byte of w is zero.
constexpr uint64_t zeroByte(uint64_t w) {
  return (w - kOnes) & ~w & kHighs;
}

// True when no byte of s needs an escape in JSON: printable ASCII other than " \ < > &.
// Checked eight bytes at a time, since most text of a table is plain.
bool plainJsonText(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    uint64_t bad = (w & kHighs) | ((w - 0x20 * kOnes) & ~w & kHighs) | zeroByte(w ^ ('"' * kOnes)) |
                   zeroByte(w ^ ('\\' * kOnes)) | zeroByte(w ^ ('<' * kOnes)) |
                   zeroByte(w ^ ('>' * kOnes)) | zeroByte(w ^ ('&' * kOnes)) |
                   zeroByte(w ^ (0x7F * kOnes));
    if (bad) return false;
  }
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      return false;
    }
  }
  return true;
}

// The JSON string form of text, as json::append_string writes it.
void appendJsonText(std::string& out, std::string_view s) {
  if (!plainJsonText(s)) {
    json::append_string(out, s);
    return;
  }
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}

}  // namespace

std::string_view cleanText(std::string_view raw, std::string& scratch) {
  scratch.clear();
  encoding::AppendDecodedWindows1252(scratch, raw);
  std::string_view t = trim_space(scratch);
  if (std::memchr(t.data(), '\0', t.size()) == nullptr) return t;
  // Rare: squeeze the NULs out in place.
  char* base = scratch.data();
  size_t begin = static_cast<size_t>(t.data() - base), w = begin;
  for (size_t i = begin; i < begin + t.size(); ++i) {
    if (base[i] != '\0') base[w++] = base[i];
  }
  return std::string_view(base + begin, w - begin);
}

Value convertValue(const Value& delivered, std::string& scratch) {
  if (delivered.is_text()) return Value(std::string(cleanText(delivered.as_text(), scratch)));
  if (delivered.is_bytes())
    return Value(std::string(cleanText(delivered.as_bytes().data, scratch)));
  return delivered;
}

void appendDecimalJson(std::string& out, const Decimal& d) {
  out.push_back('"');
  uint64_t mag =
      d.unscaled < 0 ? 0 - static_cast<uint64_t>(d.unscaled) : static_cast<uint64_t>(d.unscaled);
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, mag);
  size_t n = static_cast<size_t>(r.ptr - digits);
  if (d.unscaled < 0) out.push_back('-');
  const size_t scale = d.scale > 0 ? static_cast<size_t>(d.scale) : 0;
  if (scale == 0) {
    out.append(digits, n);
  } else {
    // Integer part (at least "0"), then the fraction without its trailing zeros.
    size_t frac_start = n > scale ? n - scale : 0;
    if (frac_start == 0) {
      out.push_back('0');
    } else {
      out.append(digits, frac_start);
    }
    size_t lead_zeros = n > scale ? 0 : scale - n;
    size_t end = n;
    while (end > frac_start && digits[end - 1] == '0') --end;
    if (end > frac_start) {
      out.push_back('.');
      out.append(lead_zeros, '0');
      out.append(digits + frac_start, end - frac_start);
    }
  }
  out.push_back('"');
}

void appendTimestampJson(std::string& out, const Timestamp& t) {
  Timestamp::Fields f = t.fields();
  if (f.year < 0 || f.year > 9999 || t.nanos < 0 || t.nanos > 999999999 || t.offset <= -360000 ||
      t.offset >= 360000) {
    json::append_string(out, t.rfc3339());
    return;
  }
  char buf[40];
  char* p = buf;
  *p++ = '"';
  put2(p, f.year / 100);
  put2(p + 2, f.year % 100);
  p[4] = '-';
  put2(p + 5, f.month);
  p[7] = '-';
  put2(p + 8, f.day);
  p[10] = 'T';
  put2(p + 11, f.hour);
  p[13] = ':';
  put2(p + 14, f.minute);
  p[16] = ':';
  put2(p + 17, f.second);
  p += 19;
  if (t.nanos != 0) {
    char frac[9];
    int32_t ns = t.nanos;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int len = 9;
    while (frac[len - 1] == '0') --len;
    *p++ = '.';
    std::memcpy(p, frac, static_cast<size_t>(len));
    p += len;
  }
  if (t.offset == 0) {
    *p++ = 'Z';
  } else {
    int32_t o = t.offset < 0 ? -t.offset : t.offset;
    *p++ = t.offset < 0 ? '-' : '+';
    put2(p, o / 3600);
    p[2] = ':';
    put2(p + 3, o / 60 % 60);
    p += 5;
  }
  *p++ = '"';
  out.append(buf, p);
}

Status appendJsonValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      out += "null";
      return ok();
    case Value::Kind::boolean:
      out += v.as_bool() ? "true" : "false";
      return ok();
    case Value::Kind::integer:
      appendInt(out, v.as_int().v);
      return ok();
    case Value::Kind::float32:
      if (!std::isfinite(v.as_float32())) return unsupported(v.as_float32());
      json::append_number32(out, v.as_float32());
      return ok();
    case Value::Kind::float64:
      if (!std::isfinite(v.as_float64())) return unsupported(v.as_float64());
      json::append_number(out, v.as_float64());
      return ok();
    case Value::Kind::decimal:
      appendDecimalJson(out, v.as_decimal());
      return ok();
    case Value::Kind::text:
      appendJsonText(out, v.as_text());
      return ok();
    case Value::Kind::bytes:
      out.push_back('"');
      base64::append_encoded(out, v.as_bytes().data);
      out.push_back('"');
      return ok();
    case Value::Kind::timestamp:
      appendTimestampJson(out, v.as_timestamp());
      return ok();
    case Value::Kind::list:
    case Value::Kind::row: {
      json::Writer w(out);
      return w.value(v);
    }
  }
  return ok();
}

Status appendRowJson(std::string& out, const Row& row) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : row) {
    if (!first) out.push_back(',');
    first = false;
    json::append_string(out, k);
    out.push_back(':');
    BV_TRY(appendJsonValue(out, v), "");
  }
  out.push_back('}');
  return ok();
}

std::vector<std::string> backendNames(const std::vector<std::string>& columns,
                                      const std::vector<api::SyncMappingField>& fields) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const auto& c : columns) names.push_back(findPGColumn(fields, c));
  return names;
}

PlainRowEncoder::PlainRowEncoder(const std::vector<std::string>& columns,
                                 const std::vector<api::SyncMappingField>& fields) {
  // Byte order of the names; a later column with the same name replaces an earlier one.
  std::map<std::string, size_t> order;
  std::vector<std::string> names = backendNames(columns, fields);
  for (size_t i = 0; i < names.size(); ++i) {
    if (!names[i].empty()) order.insert_or_assign(names[i], i);
  }
  for (const auto& [name, col] : order) {
    Slot s;
    s.prefix.push_back(slots_.empty() ? '{' : ',');
    json::append_string(s.prefix, name);
    s.prefix.push_back(':');
    s.column = col;
    slots_.push_back(std::move(s));
  }
}

Status PlainRowEncoder::encode(const std::vector<Value>& values, std::string& out) {
  out.clear();
  if (slots_.empty()) {
    out = "{}";
    return ok();
  }
  for (const Slot& s : slots_) {
    out += s.prefix;
    const Value& v = values[s.column];
    if (v.is_text()) {
      appendJsonText(out, cleanText(v.as_text(), scratch_));
    } else if (v.is_bytes()) {
      appendJsonText(out, cleanText(v.as_bytes().data, scratch_));
    } else {
      BV_TRY(appendJsonValue(out, v), "");
    }
  }
  out.push_back('}');
  return ok();
}

Status PlainRowEncoder::append(firebird::RowStore& rows, size_t i, std::string& out) {
  using K = firebird::PackedValue::Kind;
  if (slots_.empty()) {
    out += "{}";
    return ok();
  }
  rows.Read(i, packed_);
  for (const Slot& s : slots_) {
    out += s.prefix;
    const firebird::PackedValue& v = packed_[s.column];
    switch (v.kind) {
      case K::null:
        out += "null";
        break;
      case K::boolean:
        out += v.boolean() ? "true" : "false";
        break;
      case K::integer:
        appendInt(out, v.integer());
        break;
      case K::decimal:
        appendDecimalJson(out, Decimal{v.integer(), v.scale});
        break;
      case K::float32:
      case K::float64:
        BV_TRY(appendJsonValue(out, rows.ValueOf(v)), "");
        break;
      case K::text:
      case K::bytes:
        appendJsonText(out, cleanText(v.raw(), scratch_));
        break;
      case K::date:
      case K::time:
      case K::timestamp:
        appendTimestampJson(out, rows.TimestampOf(v));
        break;
    }
  }
  out.push_back('}');
  return ok();
}

}  // namespace brisvane::sync::detail
