#include "core/json.hpp"

#include <fmt/format.h>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"

namespace brisvane::detail {
void append_json_double(std::string& out, double f);
void append_json_float32(std::string& out, float f);
}  // namespace brisvane::detail

namespace brisvane::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte there does not
// start one (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t utf8_seq_len(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size();
  if (c < 0x80) {
    cp = c;
    return 1;
  }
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
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 >= 0xA0) return 0;
    cp = ((c & 0x0Fu) << 12) | ((c1 & 0x3Fu) << 6) | (c2 & 0x3Fu);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (i + 3 >= n) return 0;
    unsigned char c1 = b(i + 1), c2 = b(i + 2), c3 = b(i + 3);
    if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80 || (c3 & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    cp = ((c & 0x07u) << 18) | ((c1 & 0x3Fu) << 12) | ((c2 & 0x3Fu) << 6) | (c3 & 0x3Fu);
    return 4;
  }
  return 0;
}

// Bytes that need no escape in a JSON string (printable ASCII other than " \ < > &).
struct SafeTable {
  bool safe[256];
  constexpr SafeTable() : safe() {
    for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
    safe[static_cast<int>('"')] = safe[static_cast<int>('\\')] = false;
    safe[static_cast<int>('<')] = safe[static_cast<int>('>')] = safe[static_cast<int>('&')] = false;
  }
};
constexpr SafeTable kSafe;

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0, start = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (kSafe.safe[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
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
    size_t len = utf8_seq_len(s, i, cp);
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s.data() + start, i - start);
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

void append_number(std::string& out, double d) {
  detail::append_json_double(out, d);
}
void append_number32(std::string& out, float f) {
  detail::append_json_float32(out, f);
}

void Writer::newline() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!stack_.empty()) {
    if (stack_.back()++ > 0) out_.push_back(',');
    if (indent_) newline();
  }
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back(0);
}

void Writer::close(char c) {
  int members = stack_.back();
  stack_.pop_back();
  if (indent_ && members > 0) newline();
  out_.push_back(c);
}

void Writer::end_object() {
  close('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back(0);
}

void Writer::end_array() {
  close(']');
}

void Writer::key(std::string_view k) {
  before_value();
  append_string(out_, k);
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::integer(int64_t i) {
  before_value();
  out_ += fmt::format("{}", i);
}

Status Writer::number(double d) {
  if (!std::isfinite(d)) {
    return Error(fmt::format("json: unsupported value: {}", format_float_text(d)));
  }
  before_value();
  append_number(out_, d);
  return ok();
}

Status Writer::number32(float f) {
  if (!std::isfinite(f)) {
    return Error(fmt::format("json: unsupported value: {}", format_float32_text(f)));
  }
  before_value();
  append_number32(out_, f);
  return ok();
}

void Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
}

void Writer::string_list_or_null(const std::vector<std::string>& items) {
  if (items.empty()) {
    null();
    return;
  }
  begin_array();
  for (const auto& s : items) string(s);
  end_array();
}

Error too_deep() {
  return Error(fmt::format("json: nested deeper than the limit of {} levels", kMaxDepth),
               ErrorKind::parse);
}

// Counted from the writer's own open containers, so the text as a whole stays within the limit.
Status Writer::value(const Value& v) {
  return value_at(v, static_cast<int>(stack_.size()));
}

Status Writer::value_at(const Value& v, int depth) {
  switch (v.kind()) {
    case Value::Kind::null:
      null();
      return ok();
    case Value::Kind::boolean:
      boolean(v.as_bool());
      return ok();
    case Value::Kind::integer:
      integer(v.as_int().v);
      return ok();
    case Value::Kind::float32:
      return number32(v.as_float32());
    case Value::Kind::float64:
      return number(v.as_float64());
    case Value::Kind::decimal:
      string(v.as_decimal().text());
      return ok();
    case Value::Kind::text:
      string(v.as_text());
      return ok();
    case Value::Kind::bytes: {
      before_value();
      out_.push_back('"');
      base64::append_encoded(out_, v.as_bytes().data);
      out_.push_back('"');
      return ok();
    }
    case Value::Kind::timestamp:
      string(v.as_timestamp().rfc3339());
      return ok();
    case Value::Kind::list:
      if (depth >= kMaxDepth) return too_deep();
      begin_array();
      for (const Value& e : v.as_list()) BV_TRY(value_at(e, depth + 1), "");
      end_array();
      return ok();
    case Value::Kind::row:
      if (depth >= kMaxDepth) return too_deep();
      begin_object();
      for (const auto& [k, e] : v.as_row()) {
        key(k);
        BV_TRY(value_at(e, depth + 1), "");
      }
      end_object();
      return ok();
  }
  return ok();
}

Result<std::string> encode(const Value& v, bool indent) {
  std::string out;
  Writer w(out, indent);
  BV_TRY(w.value(v), "");
  return out;
}

void Writer::raw(std::string_view compact) {
  before_value();
  if (!indent_) {
    out_.append(compact);
    return;
  }
  size_t level = stack_.size();
  auto newline_at = [&](size_t l) {
    out_.push_back('\n');
    out_.append(l * 2, ' ');
  };
  const char* p = compact.data();
  const char* const end = p + compact.size();
  while (p < end) {
    // Runs without structure (strings, numbers, literals) go over in one piece.
    const char* run = p;
    while (p < end && *p != '"' && *p != '{' && *p != '[' && *p != '}' && *p != ']' && *p != ',' &&
           *p != ':') {
      ++p;
    }
    out_.append(run, p);
    if (p >= end) break;
    const char c = *p++;
    switch (c) {
      case '"': {
        const char* s = p - 1;
        while (p < end && *p != '"') p += *p == '\\' && p + 1 < end ? 2 : 1;
        p = p < end ? p + 1 : end;
        out_.append(s, p);
        break;
      }
      case '{':
      case '[':
        out_.push_back(c);
        if (p < end && (*p == '}' || *p == ']')) {
          out_.push_back(*p++);
        } else {
          newline_at(++level);
        }
        break;
      case '}':
      case ']':
        newline_at(--level);
        out_.push_back(c);
        break;
      case ',':
        out_.push_back(c);
        newline_at(level);
        break;
      default:  // ':'
        out_ += ": ";
    }
  }
}

}  // namespace brisvane::json
