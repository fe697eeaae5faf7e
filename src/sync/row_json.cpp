#include "sync/row_json.hpp"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cstring>
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif
#include <map>

#include "core/json.hpp"
#include "core/strings.hpp"
#include "encoding/windows1252.hpp"
#include "sync/transforms.hpp"

namespace brisvane::sync::detail {

std::string_view CleanText(std::string_view raw, std::string& scratch) {
  scratch.clear();
  encoding::AppendDecodedWindows1252(scratch, raw);
  std::string_view t = TrimSpace(scratch);
  if (std::memchr(t.data(), '\0', t.size()) == nullptr) return t;
  // Rare: squeeze the NULs out in place.
  char* base = scratch.data();
  size_t begin = static_cast<size_t>(t.data() - base), w = begin;
  for (size_t i = begin; i < begin + t.size(); ++i) {
    if (base[i] != '\0') base[w++] = base[i];
  }
  return std::string_view(base + begin, w - begin);
}

Value ConvertValue(const Value& delivered, std::string& scratch) {
  if (delivered.IsText()) return Value(std::string(CleanText(delivered.AsText(), scratch)));
  if (delivered.IsBytes()) return Value(std::string(CleanText(delivered.AsBytes().data, scratch)));
  return delivered;
}

namespace {

// What each byte of stored text becomes in the JSON string of its cleaned form: decoded from
// Windows-1252 and escaped as json::append_string does, NUL dropped. Worked out once from
// those functions themselves, so the two cannot drift apart.
struct TextByte {
  char bytes[8];
  uint8_t Len;
  bool Space;  // trimmed at either end of a value
};

struct TextTable {
  TextByte At[256];
  TextTable() : At() {
    std::string utf8, json;
    for (int b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      utf8.clear();
      encoding::AppendDecodedWindows1252(utf8, std::string_view(&c, 1));
      TextByte& e = At[b];
      e.Space = !utf8.empty() && TrimSpace(utf8).empty();
      if (b == 0) continue;
      json.clear();
      json::AppendString(json, utf8);
      e.Len = static_cast<uint8_t>(json.size() - 2);
      std::memcpy(e.bytes, json.data() + 1, e.Len);
    }
  }
};

const TextTable& textTable() {
  static const TextTable table;
  return table;
}

// Room that writeTextJson needs for n bytes of text: six per byte (\u00XX) at most, the
// quotes, and the slack of its 16-byte stores.
constexpr size_t textBound(size_t n) {
  return 6 * n + 2 + 16;
}

#if defined(__SSE2__) || defined(_M_X64)
// The first byte of the 16 at p that needs the table (as json::WordEscapeMask finds them),
// or 16; the 16 bytes are copied to w whatever they hold.
size_t copyPlain16(char* w, const unsigned char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), x);
  // Signed, bytes from 0x80 are below 0x20 too.
  __m128i m = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
  for (char c : {'"', '\\', '<', '>', '&', '\x7f'}) {
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8(c)));
  }
  const auto bits = static_cast<unsigned>(_mm_movemask_epi8(m));
  return bits == 0 ? 16 : static_cast<size_t>(std::countr_zero(bits));
}
#endif

// The JSON string of cleanText(raw) at w, in one pass over the stored bytes.
char* writeTextJson(char* w, std::string_view raw) {
  const TextTable& t = textTable();
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  size_t n = raw.size();
  while (n > 0 && t.At[p[0]].Space) ++p, --n;
  while (n > 0 && t.At[p[n - 1]].Space) --n;
  *w++ = '"';
  size_t i = 0;
#if defined(__SSE2__) || defined(_M_X64)
  if (n >= 16) {
    while (n - i >= 16) {
      const size_t plain = copyPlain16(w, p + i);
      w += plain;
      i += plain;
      if (plain == 16) continue;
      const TextByte& e = t.At[p[i++]];
      std::memcpy(w, e.bytes, 8);
      w += e.Len;
    }
    // The last bytes from the 16 that end the text, moved to the front of a zeroed block:
    // the zeros after them count as needing the table, past the end.
    unsigned char last[32] = {};
    std::memcpy(last, p + n - 16, 16);
    while (i < n) {
      const size_t left = n - i;
      const size_t plain = copyPlain16(w, last + 16 - left);
      if (plain >= left) {
        w += left;
        i = n;
        break;
      }
      w += plain;
      i += plain;
      const TextByte& e = t.At[p[i++]];
      std::memcpy(w, e.bytes, 8);
      w += e.Len;
    }
  }
#endif
  // Whole words up to the first byte that needs the table, then that byte alone. The last
  // word may overlap bytes already written; they are shifted out and their place counts as
  // needing the table, past the end.
  while (i < n) {
    uint64_t word;
    size_t left = n - i;
    if (left >= 8) {
      std::memcpy(&word, p + i, 8);
    } else if (n >= 8) {
      std::memcpy(&word, p + n - 8, 8);
      word >>= 8 * (8 - left);
    } else {
      const TextByte& e = t.At[p[i++]];
      std::memcpy(w, e.bytes, 8);
      w += e.Len;
      continue;
    }
    static_assert(std::endian::native == std::endian::little, "the first byte is the lowest");
    const uint64_t mask = json::WordEscapeMask(word);
    const size_t plain = mask == 0 ? 8 : static_cast<size_t>(std::countr_zero(mask)) / 8;
    std::memcpy(w, &word, 8);
    if (plain >= left) {
      w += left;
      break;
    }
    w += plain;
    i += plain;
    if (plain == 8) continue;
    const TextByte& e = t.At[p[i++]];
    std::memcpy(w, e.bytes, 8);
    w += e.Len;
  }
  *w++ = '"';
  return w;
}

// Text the reader already decoded, cleaned as text of the ERP's own set is: trimmed of white
// space, without NULs.
std::string_view cleanUtf8(std::string_view raw, std::string& scratch) {
  std::string_view t = TrimSpace(raw);
  scratch.clear();
  for (char c : t) {
    if (c != '\0') scratch.push_back(c);
  }
  return scratch;
}

// Decimal floats that are NaN or infinite arrive as their names.
Status checkDecimalText(std::string_view raw, std::string_view column) {
  if (raw.find_first_not_of("-0123456789.") == std::string_view::npos) return ok();
  return Error(fmt::format("column {}: the decimal float {} has no JSON form", column, raw));
}

}  // namespace

Result<Value> StepValue(firebird::RowStore& rows, const firebird::PackedValue& v,
                        std::string_view column, std::string& scratch) {
  using K = firebird::PackedValue::Kind;
  switch (v.kind) {
    case K::text:
    case K::bytes:
      return Value(std::string(CleanText(v.Raw(), scratch)));
    case K::utf8:
      return Value(std::string(cleanUtf8(v.Raw(), scratch)));
    case K::decimalText:
      BV_TRY(checkDecimalText(v.Raw(), column), "");
      return Value(std::string(v.Raw()));
    case K::integerText: {
      // Within 64 bits the usual integer, so that steps compare it as they compare any other.
      int64_t i = 0;
      const std::string_view d = v.Raw();
      auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), i);
      if (ec == std::errc() && end == d.data() + d.size()) return Value(Int{i, 64});
      return Value(WideInt{std::string(d)});
    }
    default:
      return rows.ValueOf(v);
  }
}

void AppendCleanTextJson(std::string& out, std::string_view raw) {
  const size_t old = out.size();
  out.resize_and_overwrite(old + textBound(raw.size()), [&](char* p, size_t) {
    return static_cast<size_t>(writeTextJson(p + old, raw) - p);
  });
}

std::vector<std::string> BackendNames(const std::vector<std::string>& columns,
                                      const std::vector<api::SyncMappingField>& fields) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const auto& c : columns) names.push_back(findPGColumn(fields, c));
  return names;
}

PlainRowEncoder::PlainRowEncoder(const std::vector<std::string>& columns,
                                 const std::vector<api::SyncMappingField>& fields)
    : columns_(columns) {
  // Byte order of the names; a later column with the same name replaces an earlier one.
  std::map<std::string, size_t> order;
  std::vector<std::string> names = BackendNames(columns, fields);
  for (size_t i = 0; i < names.size(); ++i) {
    if (!names[i].empty()) order.insert_or_assign(names[i], i);
  }
  for (const auto& [name, col] : order) {
    Slot s;
    s.Prefix.push_back(slots_.empty() ? '{' : ',');
    json::AppendString(s.Prefix, name);
    s.Prefix.push_back(':');
    s.column = col;
    s.PrefixAt = prefixes_.size();
    prefixes_ += s.Prefix;
    prefixBytes_ += s.Prefix.size();
    slots_.push_back(std::move(s));
  }
  prefixes_.append(16, '\0');
}

Status PlainRowEncoder::Encode(const std::vector<Value>& values, std::string& out) {
  out.clear();
  if (slots_.empty()) {
    out = "{}";
    return ok();
  }
  for (const Slot& s : slots_) {
    out += s.Prefix;
    const Value& v = values[s.column];
    if (v.IsText()) {
      AppendCleanTextJson(out, v.AsText());
    } else if (v.IsBytes()) {
      AppendCleanTextJson(out, v.AsBytes().data);
    } else {
      BV_TRY(json::AppendValue(out, v), "");
    }
  }
  out.push_back('}');
  return ok();
}

Status PlainRowEncoder::appendConverted(std::string& out, const firebird::PackedValue& v,
                                        size_t column) {
  using K = firebird::PackedValue::Kind;
  switch (v.kind) {
    case K::utf8:
      json::AppendString(out, cleanUtf8(v.Raw(), text_));
      return ok();
    case K::decimalText:
      BV_TRY(checkDecimalText(v.Raw(), columns_[column]), "");
      json::AppendString(out, v.Raw());
      return ok();
    default:
      return json::AppendIntegerText(out, v.Raw());
  }
}

void PlainRowEncoder::planBound(const firebird::RowStore& rows) {
  using K = firebird::PackedValue::Kind;
  // The closing brace, and the slack of the prefixes' 16-byte copies.
  fixedBound_ = prefixBytes_ + 1 + 16;
  for (const Slot& s : slots_) {
    switch (rows.ColumnKind(s.column)) {
      case K::text:
      case K::bytes:
      case K::utf8:
      case K::decimalText:
      case K::integerText:
        fixedBound_ += textBound(0);
        break;
      case K::decimal:
        fixedBound_ += json::DecimalBound(Decimal{0, rows.ColumnScale(s.column)});
        break;
      default:
        fixedBound_ += kValueBound;
        break;
    }
  }
  planned_ = &rows;
  plannedColumns_ = rows.ColumnCount();
}

Status PlainRowEncoder::Append(firebird::RowStore& rows, size_t i, std::string& out) {
  using K = firebird::PackedValue::Kind;
  if (slots_.empty()) {
    out += "{}";
    return ok();
  }
  if (planned_ != &rows || plannedColumns_ != rows.ColumnCount()) planBound(rows);
  // The row's longest form, so that it is written through a pointer with no checks of room:
  // no value's form is longer than six bytes per stored byte and its fixed part.
  const size_t bound = fixedBound_ + 6 * rows.Read(i, packed_);
  Status status = ok();
  const size_t old = out.size();
  out.resize_and_overwrite(old + bound, [&](char* base, size_t) {
    char* w = base + old;
    for (Slot& s : slots_) {
      const char* prefix = prefixes_.data() + s.PrefixAt;
      for (size_t k = 0; k < s.Prefix.size(); k += 16) std::memcpy(w + k, prefix + k, 16);
      w += s.Prefix.size();
      const firebird::PackedValue& v = packed_[s.column];
      switch (v.kind) {
        case K::null:
          std::memcpy(w, "null", 4);
          w += 4;
          break;
        case K::boolean:
          if (v.Boolean()) {
            std::memcpy(w, "true", 4);
            w += 4;
          } else {
            std::memcpy(w, "false", 5);
            w += 5;
          }
          break;
        case K::integer:
          w = json::WriteInteger(w, v.Integer());
          break;
        case K::decimal:
          w = json::WriteDecimal(w, Decimal{v.Integer(), v.Scale});
          break;
        case K::text:
        case K::bytes:
          w = writeTextJson(w, v.Raw());
          break;
        case K::utf8:
        case K::decimalText:
        case K::integerText: {
          scratch_.clear();
          if (Status st = appendConverted(scratch_, v, s.column); !st) {
            status = std::move(st);
            return old;
          }
          std::memcpy(w, scratch_.data(), scratch_.size());
          w += scratch_.size();
          break;
        }
        case K::date:
        case K::time:
        case K::timestamp:
        case K::timestampUtc:
        case K::timeUtc: {
          const Timestamp t = rows.TimestampOf(v);
          if (char* end = json::WriteTimestamp(w, t, &s.Days)) {
            w = end;
            break;
          }
          scratch_.clear();
          json::AppendTimestamp(scratch_, t);
          std::memcpy(w, scratch_.data(), scratch_.size());
          w += scratch_.size();
          break;
        }
        case K::float64:
          if (char* end = json::WriteShortDouble(w, v.Float64())) {
            w = end;
            break;
          }
          [[fallthrough]];
        case K::float32:
          scratch_.clear();
          if (Status st = json::AppendValue(scratch_, rows.ValueOf(v)); !st) {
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
