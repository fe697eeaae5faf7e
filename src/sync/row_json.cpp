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

// True when one of the eight bytes of w is not printable ASCII other than " \ < > &.
inline bool needsWork(uint64_t w) {
  return ((w & kHighs) | ((w - 0x20 * kOnes) & ~w & kHighs) | zeroByte(w ^ ('"' * kOnes)) |
          zeroByte(w ^ ('\\' * kOnes)) | zeroByte(w ^ ('<' * kOnes)) | zeroByte(w ^ ('>' * kOnes)) |
          zeroByte(w ^ ('&' * kOnes)) | zeroByte(w ^ (0x7F * kOnes))) != 0;
}

// True when no byte of s needs an escape in JSON: printable ASCII other than " \ < > &.
// Checked eight bytes at a time, since most text of a table is plain.
bool plainJsonText(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (needsWork(w)) return false;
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

namespace {

// Plain decimal text in quotes at w; returns the end. At most 24 bytes.
char* writeDecimalJson(char* w, const Decimal& d) {
  *w++ = '"';
  uint64_t mag =
      d.unscaled < 0 ? 0 - static_cast<uint64_t>(d.unscaled) : static_cast<uint64_t>(d.unscaled);
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, mag);
  size_t n = static_cast<size_t>(r.ptr - digits);
  if (d.unscaled < 0) *w++ = '-';
  const size_t scale = d.scale > 0 ? static_cast<size_t>(d.scale) : 0;
  if (scale == 0) {
    std::memcpy(w, digits, n);
    w += n;
  } else {
    // Integer part (at least "0"), then the fraction without its trailing zeros.
    size_t frac_start = n > scale ? n - scale : 0;
    if (frac_start == 0) {
      *w++ = '0';
    } else {
      std::memcpy(w, digits, frac_start);
      w += frac_start;
    }
    size_t lead_zeros = n > scale ? 0 : scale - n;
    size_t end = n;
    while (end > frac_start && digits[end - 1] == '0') --end;
    if (end > frac_start) {
      *w++ = '.';
      std::memset(w, '0', lead_zeros);
      w += lead_zeros;
      std::memcpy(w, digits + frac_start, end - frac_start);
      w += end - frac_start;
    }
  }
  *w++ = '"';
  return w;
}

// Up to this many bytes: a decimal's scale is at most 18 digits of an int64, but a Decimal
// may carry a larger one.
size_t decimalBound(const Decimal& d) {
  return 24 + (d.scale > 0 ? static_cast<size_t>(d.scale) : 0);
}

// Timestamp::fields, with the calendar date taken from `cache` when the day is the same.
Timestamp::Fields fieldsOf(const Timestamp& t, PlainRowEncoder::DayCache* cache) {
  if (cache == nullptr) return t.fields();
  const int64_t local = t.seconds + t.offset;
  const int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  const int64_t secs = local - days * 86400;
  if (days != cache->day) {
    civil_from_days(days, cache->year, cache->month, cache->dayOfMonth);
    cache->day = days;
  }
  return Timestamp::Fields{cache->year,
                           cache->month,
                           cache->dayOfMonth,
                           static_cast<int>(secs / 3600),
                           static_cast<int>(secs / 60 % 60),
                           static_cast<int>(secs % 60)};
}

// The RFC 3339 form in quotes at w for years 0-9999 and offsets under 100 hours (at most 40
// bytes); nullptr for anything else, which takes the general path.
char* writeTimestampJson(char* w, const Timestamp& t, PlainRowEncoder::DayCache* cache) {
  Timestamp::Fields f = fieldsOf(t, cache);
  if (f.year < 0 || f.year > 9999 || t.nanos < 0 || t.nanos > 999999999 || t.offset <= -360000 ||
      t.offset >= 360000) {
    return nullptr;
  }
  char* p = w;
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
  return p;
}

// What each byte of stored text becomes in the JSON string of its cleaned form: decoded from
// Windows-1252 and escaped as json::append_string does, NUL dropped. Worked out once from
// those functions themselves, so the two cannot drift apart.
struct TextByte {
  char bytes[8];
  uint8_t len;
  bool space;  // trimmed at either end of a value
};

struct TextTable {
  TextByte at[256];
  TextTable() : at() {
    std::string utf8, json;
    for (int b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      utf8.clear();
      encoding::AppendDecodedWindows1252(utf8, std::string_view(&c, 1));
      TextByte& e = at[b];
      e.space = !utf8.empty() && trim_space(utf8).empty();
      if (b == 0) continue;
      json.clear();
      json::append_string(json, utf8);
      e.len = static_cast<uint8_t>(json.size() - 2);
      std::memcpy(e.bytes, json.data() + 1, e.len);
    }
  }
};

const TextTable& textTable() {
  static const TextTable table;
  return table;
}

// Room that writeTextJson needs for n bytes of text: six per byte (\u00XX) at most, the
// quotes, and the slack of its eight-byte stores.
constexpr size_t textBound(size_t n) {
  return 6 * n + 2 + 8;
}

// The JSON string of cleanText(raw) at w, in one pass over the stored bytes.
char* writeTextJson(char* w, std::string_view raw) {
  const TextTable& t = textTable();
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  size_t n = raw.size();
  while (n > 0 && t.at[p[0]].space) ++p, --n;
  while (n > 0 && t.at[p[n - 1]].space) --n;
  *w++ = '"';
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (!needsWork(word)) {
        std::memcpy(w, p + i, 8);
        w += 8;
        i += 8;
        continue;
      }
    }
    const TextByte& e = t.at[p[i++]];
    std::memcpy(w, e.bytes, 8);
    w += e.len;
  }
  *w++ = '"';
  return w;
}

}  // namespace

void appendDecimalJson(std::string& out, const Decimal& d) {
  const size_t old = out.size();
  out.resize_and_overwrite(old + decimalBound(d), [&](char* p, size_t) {
    return static_cast<size_t>(writeDecimalJson(p + old, d) - p);
  });
}

void appendTimestampJson(std::string& out, const Timestamp& t) {
  char buf[40];
  if (char* end = writeTimestampJson(buf, t, nullptr)) {
    out.append(buf, end);
  } else {
    json::append_string(out, t.rfc3339());
  }
}

void appendCleanTextJson(std::string& out, std::string_view raw) {
  const size_t old = out.size();
  out.resize_and_overwrite(old + textBound(raw.size()), [&](char* p, size_t) {
    return static_cast<size_t>(writeTextJson(p + old, raw) - p);
  });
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
    prefixBytes_ += s.prefix.size();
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
  // The row's longest form, so that it is written through a pointer with no checks of room.
  size_t bound = prefixBytes_ + 1;
  for (const Slot& s : slots_) {
    const firebird::PackedValue& v = packed_[s.column];
    switch (v.kind) {
      case K::text:
      case K::bytes:
        bound += textBound(v.size);
        break;
      case K::decimal:
        bound += 24 + v.scale;
        break;
      default:
        bound += kValueBound;
        break;
    }
  }
  Status status = ok();
  const size_t old = out.size();
  out.resize_and_overwrite(old + bound, [&](char* base, size_t) {
    char* w = base + old;
    for (const Slot& s : slots_) {
      std::memcpy(w, s.prefix.data(), s.prefix.size());
      w += s.prefix.size();
      const firebird::PackedValue& v = packed_[s.column];
      switch (v.kind) {
        case K::null:
          std::memcpy(w, "null", 4);
          w += 4;
          break;
        case K::boolean:
          if (v.boolean()) {
            std::memcpy(w, "true", 4);
            w += 4;
          } else {
            std::memcpy(w, "false", 5);
            w += 5;
          }
          break;
        case K::integer:
          w = std::to_chars(w, w + 20, v.integer()).ptr;
          break;
        case K::decimal:
          w = writeDecimalJson(w, Decimal{v.integer(), v.scale});
          break;
        case K::text:
        case K::bytes:
          w = writeTextJson(w, v.raw());
          break;
        case K::date:
        case K::time:
        case K::timestamp: {
          const Timestamp t = rows.TimestampOf(v);
          if (char* end = writeTimestampJson(w, t, &days_)) {
            w = end;
            break;
          }
          scratch_.clear();
          json::append_string(scratch_, t.rfc3339());
          std::memcpy(w, scratch_.data(), scratch_.size());
          w += scratch_.size();
          break;
        }
        case K::float32:
        case K::float64:
          scratch_.clear();
          if (Status st = appendJsonValue(scratch_, rows.ValueOf(v)); !st) {
            status = std::move(st);
            return old;
          }
          std::memcpy(w, scratch_.data(), scratch_.size());
          w += scratch_.size();
          break;
      }
    }
    *w++ = '}';
    return static_cast<size_t>(w - base);
  });
  return status;
}

}  // namespace brisvane::sync::detail
