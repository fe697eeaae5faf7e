#include "core/json.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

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
    safe[static_cast<int>('<')] = safe[static_cast<int>('>')] = safe[static_cast<int>('&')] =
        false;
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
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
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

void append_number(std::string& out, double d) { detail::append_json_double(out, d); }
void append_number32(std::string& out, float f) { detail::append_json_float32(out, f); }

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

void Writer::end_object() { close('}'); }

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back(0);
}

void Writer::end_array() { close(']'); }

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
    case Value::Kind::null: null(); return ok();
    case Value::Kind::boolean: boolean(v.as_bool()); return ok();
    case Value::Kind::integer: integer(v.as_int().v); return ok();
    case Value::Kind::float32: return number32(v.as_float32());
    case Value::Kind::float64: return number(v.as_float64());
    case Value::Kind::decimal: string(v.as_decimal().text()); return ok();
    case Value::Kind::text: string(v.as_text()); return ok();
    case Value::Kind::bytes: {
      before_value();
      out_.push_back('"');
      base64::append_encoded(out_, v.as_bytes().data);
      out_.push_back('"');
      return ok();
    }
    case Value::Kind::timestamp: string(v.as_timestamp().rfc3339()); return ok();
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

namespace {

// Builds a Value straight from the parser's events.
class ValueBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value result;
  std::string error;
  bool deep = false;

  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t v) override { return put(Value(static_cast<double>(v))); }
  bool number_unsigned(number_unsigned_t v) override {
    return put(Value(static_cast<double>(v)));
  }
  bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (stack_.size() >= kMaxDepth) return too_deep_here();
    stack_.push_back({Value(Row{}), {}});
    return true;
  }
  bool key(string_t& k) override {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (stack_.size() >= kMaxDepth) return too_deep_here();
    stack_.push_back({Value(List{}), {}});
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  struct Frame {
    Value v;
    std::string key;
  };
  std::vector<Frame> stack_;

  bool too_deep_here() {
    error = too_deep().message();
    deep = true;
    return false;
  }

  bool put(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.v.kind() == Value::Kind::list) {
      f.v.as_list().push_back(std::move(v));
    } else {
      f.v.as_row().insert_or_assign(std::move(f.key), std::move(v));
    }
    return true;
  }
  bool close() {
    Value v = std::move(stack_.back().v);
    stack_.pop_back();
    return put(std::move(v));
  }
};

// A direct parser for well-formed input, which is what our own files and the backend send.
// It gives up (nullopt) on anything it is not sure of — malformed text, invalid UTF-8, lone
// surrogates, out-of-range numbers, nesting beyond kMaxDepth, a byte-order mark — and the
// caller then parses with nlohmann, so results and error messages stay those of nlohmann.
// Everything public: Reader drives it piece by piece.
class FastParser {
 public:
  explicit FastParser(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool parse(Value& out) {
    skip_ws();
    return value(out, 0);
  }

  const char* p_;
  const char* end_;

  const char* pos() const { return p_; }

  // One value in the compact Writer form of what value() would make of it.
  bool copy(std::string& out, int depth, std::string& scratch) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{':
      case '[': {
        if (++depth > kMaxDepth) return false;
        const bool object = *p_ == '{';
        const char close = object ? '}' : ']';
        out.push_back(*p_++);
        skip_ws();
        if (p_ < end_ && *p_ == close) {
          out.push_back(*p_++);
          return true;
        }
        for (;;) {
          if (object) {
            if (p_ >= end_ || *p_ != '"') return false;
            scratch.clear();
            if (!string(scratch)) return false;
            append_string(out, scratch);
            skip_ws();
            if (p_ >= end_ || *p_ != ':') return false;
            ++p_;
            out.push_back(':');
            skip_ws();
          }
          if (!copy(out, depth, scratch)) return false;
          skip_ws();
          if (p_ >= end_) return false;
          if (*p_ == ',') {
            out.push_back(*p_++);
            skip_ws();
            continue;
          }
          if (*p_ != close) return false;
          out.push_back(*p_++);
          return true;
        }
      }
      case '"':
        scratch.clear();
        if (!string(scratch)) return false;
        append_string(out, scratch);
        return true;
      case 't':
        out += "true";
        return literal("true");
      case 'f':
        out += "false";
        return literal("false");
      case 'n':
        out += "null";
        return literal("null");
      default: {
        double d = 0;
        if (!number(d)) return false;
        append_number(out, d);
        return true;
      }
    }
  }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool value(Value& out, int depth) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case 't':
        out = Value(true);
        return literal("true");
      case 'f':
        out = Value(false);
        return literal("false");
      case 'n':
        out = Value();
        return literal("null");
      default: {
        double d = 0;
        if (!number(d)) return false;
        out = Value(d);
        return true;
      }
    }
  }

  bool object(Value& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    out = Value(Row{});
    Row& row = out.as_row();
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    std::string key;
    for (;;) {
      if (p_ >= end_ || *p_ != '"') return false;
      key.clear();
      if (!string(key)) return false;
      skip_ws();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      skip_ws();
      Value v;
      if (!value(v, depth)) return false;
      // Our files keep keys in byte order, so the end is the usual place; a later duplicate
      // replaces the earlier one.
      row.insert_or_assign(row.end(), key, std::move(v));
      skip_ws();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      return true;
    }
  }

  bool array(Value& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    out = Value(List{});
    List& list = out.as_list();
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      list.emplace_back();
      if (!value(list.back(), depth)) return false;
      skip_ws();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      return true;
    }
  }

  static int hex4(const char* q) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = q[i];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return -1;
    }
    return v;
  }
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  // Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), 0 if it is not one.
  size_t utf8_len(const char* p) const {
    auto b = [&](size_t i) { return static_cast<unsigned char>(p[i]); };
    auto cont = [&](size_t i, unsigned lo, unsigned hi) {
      return p + i < end_ && b(i) >= lo && b(i) <= hi;
    };
    unsigned c = b(0);
    if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) {
      return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    }
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    return 0;
  }

  bool string(std::string& out) {
    ++p_;  // opening quote
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
             static_cast<unsigned char>(*p_) < 0x80) {
        ++p_;
      }
      out.append(run, p_);
      if (p_ >= end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        size_t n = utf8_len(p_);
        if (n == 0) return false;
        out.append(p_, n);
        p_ += n;
        continue;
      }
      // backslash
      if (end_ - p_ < 2) return false;
      char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          if (end_ - p_ < 4) return false;
          int cp = hex4(p_);
          if (cp < 0) return false;
          p_ += 4;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
            int lo = hex4(p_ + 2);
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            p_ += 6;
            put_utf8(out, 0x10000 + ((static_cast<uint32_t>(cp) - 0xD800) << 10) +
                              (static_cast<uint32_t>(lo) - 0xDC00));
          } else {
            put_utf8(out, static_cast<uint32_t>(cp));
          }
          break;
        }
        default:
          return false;
      }
    }
  }

  bool number(double& out) {
    const char* start = p_;
    const char* q = p_;
    auto digit = [&](const char* r) { return r < end_ && *r >= '0' && *r <= '9'; };
    if (q < end_ && *q == '-') ++q;
    if (!digit(q)) return false;
    if (*q == '0') {
      ++q;
    } else {
      while (digit(q)) ++q;
    }
    bool integral = true;
    if (q < end_ && *q == '.') {
      ++q;
      if (!digit(q)) return false;
      while (digit(q)) ++q;
      integral = false;
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      ++q;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      if (!digit(q)) return false;
      while (digit(q)) ++q;
      integral = false;
    }
    p_ = q;
    if (integral) {
      // As nlohmann: an integer converted to double ("-0" is 0).
      int64_t i = 0;
      auto r = std::from_chars(start, q, i);
      if (r.ec == std::errc() && r.ptr == q) {
        out = static_cast<double>(i);
        return true;
      }
    }
    double d = 0;
    auto r = std::from_chars(start, q, d);
    if (r.ec != std::errc() || r.ptr != q || !std::isfinite(d)) return false;
    out = d;
    return true;
  }
};

// nlohmann's messages start with "[json.exception.parse_error.101] "; keep the rest.
std::string clean_parse_message(std::string msg) {
  if (!msg.empty() && msg[0] == '[') {
    auto p = msg.find("] ");
    if (p != std::string::npos) msg.erase(0, p + 2);
  }
  return msg;
}

}  // namespace

Reader::Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

bool Reader::fail() {
  failed_ = true;
  return false;
}

char Reader::peek() {
  if (failed_) return 0;
  FastParser f(std::string_view(p_, static_cast<size_t>(end_ - p_)));
  f.skip_ws();
  p_ = f.pos();
  return p_ < end_ ? *p_ : 0;
}

bool Reader::null() {
  if (peek() != 'n') return fail();
  FastParser f(std::string_view(p_, static_cast<size_t>(end_ - p_)));
  if (!f.literal("null")) return fail();
  p_ = f.pos();
  return true;
}

bool Reader::begin(char open) {
  if (peek() != open || open_.size() >= static_cast<size_t>(kMaxDepth)) return fail();
  ++p_;
  open_.push_back(open == '{' ? '}' : ']');
  first_.push_back(true);
  return true;
}

bool Reader::next(std::string* key) {
  if (failed_ || open_.empty()) return fail();
  char c = peek();
  const char close = open_.back();
  if (c == close) {
    ++p_;
    open_.pop_back();
    first_.pop_back();
    return false;
  }
  if (!first_.back()) {
    if (c != ',') return fail();
    ++p_;
    c = peek();
  }
  first_.back() = false;
  if (close == ']') return true;
  if (c != '"') return fail();
  FastParser f(std::string_view(p_, static_cast<size_t>(end_ - p_)));
  std::string& k = key != nullptr ? *key : scratch_;
  k.clear();
  if (!f.string(k)) return fail();
  f.skip_ws();
  if (f.pos() >= end_ || *f.pos() != ':') return fail();
  p_ = f.pos() + 1;
  return true;
}

bool Reader::copy(std::string& out) {
  if (peek() == 0) return fail();
  FastParser f(std::string_view(p_, static_cast<size_t>(end_ - p_)));
  if (!f.copy(out, static_cast<int>(open_.size()), scratch_)) return fail();
  p_ = f.pos();
  return true;
}

bool Reader::skip() {
  if (peek() == 0) return fail();
  FastParser f(std::string_view(p_, static_cast<size_t>(end_ - p_)));
  Value ignored;
  if (!f.value(ignored, static_cast<int>(open_.size()))) return fail();
  p_ = f.pos();
  return true;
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
    while (p < end && *p != '"' && *p != '{' && *p != '[' && *p != '}' && *p != ']' &&
           *p != ',' && *p != ':') {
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

Result<Value> decode(std::string_view body) {
  {
    Value fast;
    if (FastParser(body).parse(fast)) return fast;
  }
  ValueBuilder b;
  bool ok_parse = false;
  try {
    ok_parse = nlohmann::json::sax_parse(body, &b, nlohmann::json::input_format_t::json,
                                         /*strict=*/false);
  } catch (const std::exception& ex) {
    return Error(clean_parse_message(ex.what()), ErrorKind::parse);
  }
  if (!ok_parse) {
    if (b.deep) return too_deep();
    std::string msg = b.error.empty() ? std::string("invalid JSON") : clean_parse_message(b.error);
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) msg = "unexpected end of JSON input";
    return Error(std::move(msg), ErrorKind::parse);
  }
  return std::move(b.result);
}

std::string_view json_kind(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return "bool";
    case Value::Kind::text: return "string";
    case Value::Kind::list: return "array";
    case Value::Kind::row: return "object";
    default: return "number";
  }
}

Error wrong_kind(std::string_view key, const Value& got, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}",
                           json_kind(got), key, want),
               ErrorKind::parse);
}

const Value* RecordReader::find(std::string_view key) const {
  auto it = obj_.find(key);
  return it == obj_.end() ? nullptr : &it->second;
}

Status RecordReader::text(std::string_view key, std::string& out) const {
  const Value* v = find(key);
  if (v == nullptr || v->is_null()) return ok();
  if (!v->is_text()) return wrong_kind(key, *v, "string");
  out = v->as_text();
  return ok();
}

Status RecordReader::boolean(std::string_view key, bool& out) const {
  const Value* v = find(key);
  if (v == nullptr || v->is_null()) return ok();
  if (v->kind() != Value::Kind::boolean) return wrong_kind(key, *v, "bool");
  out = v->as_bool();
  return ok();
}

Status RecordReader::number(std::string_view key, double& out) const {
  const Value* v = find(key);
  if (v == nullptr || v->is_null()) return ok();
  if (v->kind() != Value::Kind::float64) return wrong_kind(key, *v, "float64");
  out = v->as_float64();
  return ok();
}

Status RecordReader::integer(std::string_view key, int64_t& out) const {
  const Value* v = find(key);
  if (v == nullptr || v->is_null()) return ok();
  if (v->kind() != Value::Kind::float64) return wrong_kind(key, *v, "int64");
  double d = v->as_float64();
  if (std::trunc(d) != d || !(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) {
    return Error(fmt::format("json: cannot unmarshal number {} into field \"{}\" of type int64",
                             format_float_text(d), key),
                 ErrorKind::parse);
  }
  out = static_cast<int64_t>(d);
  return ok();
}

}  // namespace brisvane::json
