#include "core/json_parse.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace brisvane::json {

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

}  // namespace brisvane::json
