/*
 * Turns JSON text into Values or into compact JSON, along two separate paths. Decode tries
 * simdjson first and, when that refuses, lets nlohmann's event parser drive ValueBuilder, whose
 * stack of open containers ends in Result or an error text. Reader walks the text with short-lived
 * FastParsers: a call starts one at p_ and moves p_ to its position once the piece was accepted.
 * Between calls open_ and first_ hold the container state, and a failure is sticky, so a caller
 * can make several calls and look at failed() afterwards. Both paths stop at kMaxDepth open
 * containers.
 */
#include "core/json_parse.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/per_thread.hpp"

namespace brisvane::json {

namespace {

// Builds a Value straight from the parser's events.
class ValueBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ValueBuilder(Integers integers) : exact_(integers == Integers::exact) {}
  Value Result;
  std::string error;
  // Set along with error, so that Decode can return TooDeep() itself instead of a parse error made
  // from the text.
  bool Deep = false;

  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t v) override {
    return put(exact_ ? Value(static_cast<int64_t>(v)) : Value(static_cast<double>(v)));
  }
  // nlohmann reports integers without a minus sign here, so a plain 5 arrives unsigned and still
  // has to become an int64 in exact mode. Above int64's maximum it becomes a double even then:
  // 9223372036854775808 is held as 2^63.
  bool number_unsigned(number_unsigned_t v) override {
    if (exact_ && v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return put(Value(static_cast<int64_t>(v)));
    }
    return put(Value(static_cast<double>(v)));
  }
  bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    // Tested before the push: with 512 frames open the next container is refused, and the false
    // ends the parse.
    if (stack_.size() >= kMaxDepth) return tooDeepHere();
    stack_.push_back({Value(Row{}), {}});
    return true;
  }
  bool key(string_t& k) override {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (stack_.size() >= kMaxDepth) return tooDeepHere();
    stack_.push_back({Value(List{}), {}});
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  // An open container and, for an object, the key whose value is still to come. A nested container
  // gets a frame of its own on top, so the key here survives until that container closes and is
  // put.
  struct Frame {
    Value V;
    std::string key;
  };
  std::vector<Frame> stack_;
  bool exact_;

  bool tooDeepHere() {
    error = TooDeep().message();
    Deep = true;
    return false;
  }

  // Gives a finished value its place: the whole result when no container is open, otherwise the
  // next element or member of the innermost one.
  bool put(Value v) {
    if (stack_.empty()) {
      Result = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.V.kind() == Value::Kind::list) {
      f.V.AsList().push_back(std::move(v));
    } else {
      // A repeated key replaces the earlier value, {"a":1,"a":2} giving 2, which matches what
      // fromDom does.
      f.V.AsRow().insert_or_assign(std::move(f.key), std::move(v));
    }
    return true;
  }
  bool close() {
    // The value is moved out and its frame popped before put runs, since put takes the top frame
    // for the parent.
    Value v = std::move(stack_.back().V);
    stack_.pop_back();
    return put(std::move(v));
  }
};

// The pieces of well-formed JSON the pull reader walks. It gives up (false) on anything it is
// not sure of — malformed text, invalid UTF-8, lone surrogates, out-of-range numbers, nesting
// beyond kMaxDepth — and the reader's caller then decodes in full, whose errors say what is
// wrong. Its methods are public: Reader drives it piece by piece.
class FastParser {
 public:
  explicit FastParser(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  const char* Pos() const { return p_; }

  // One value in the compact Writer form of decode's exact value of it.
  bool Copy(std::string& out, int depth, std::string& scratch) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{':
      case '[': {
        // depth is a by-value count of the levels open around this value, so siblings do not add
        // up; the 513th nested level is refused.
        if (++depth > kMaxDepth) return false;
        const bool object = *p_ == '{';
        const char close = object ? '}' : ']';
        out.push_back(*p_++);
        SkipWs();
        if (p_ < end_ && *p_ == close) {
          out.push_back(*p_++);
          return true;
        }
        for (;;) {
          if (object) {
            if (p_ >= end_ || *p_ != '"') return false;
            // One scratch string serves all levels: the key is already in out before the recursive
            // call below clears scratch for its own use.
            scratch.clear();
            if (!String(scratch)) return false;
            AppendString(out, scratch);
            SkipWs();
            if (p_ >= end_ || *p_ != ':') return false;
            ++p_;
            out.push_back(':');
            SkipWs();
          }
          // After a comma this must find a value, so "[1,]" fails here: ']' falls through to
          // Number, which wants a digit.
          if (!Copy(out, depth, scratch)) return false;
          SkipWs();
          if (p_ >= end_) return false;
          if (*p_ == ',') {
            out.push_back(*p_++);
            SkipWs();
            continue;
          }
          if (*p_ != close) return false;
          out.push_back(*p_++);
          return true;
        }
      }
      case '"':
        scratch.clear();
        if (!String(scratch)) return false;
        AppendString(out, scratch);
        return true;
      case 't':
        // The word goes out before it is checked. On failure out is left with partial text, here
        // as in the other cases, and must not be used.
        out += "true";
        return Literal("true");
      case 'f':
        out += "false";
        return Literal("false");
      case 'n':
        out += "null";
        return Literal("null");
      default: {
        double d = 0;
        int64_t i = 0;
        bool integer = false;
        if (!Number(d, &i, &integer)) return false;
        // An integer keeps every digit, as decode's exact form reads it.
        if (integer) {
          // Room enough: the longest int64, -9223372036854775808, takes 20 characters.
          char buf[24];
          out.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
        } else {
          AppendNumber(out, d);
        }
        return true;
      }
    }
  }

  void SkipWs() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // Value of four hex digits in either case, or -1 if one is not a hex digit. The caller makes
  // sure that four bytes are there.
  static int Hex4(const char* q) {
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
  // Appends cp as one to four UTF-8 bytes, six bits per continuation byte: U+00E9 gives 0xC0|3 and
  // 0x80|0x29, that is C3 A9. Surrogates are kept out by String.
  static void PutUtf8(std::string& out, uint32_t cp) {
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
  size_t Utf8Len(const char* p) const {
    auto b = [&](size_t i) { return static_cast<unsigned char>(p[i]); };
    // Checks the end of the text before it reads the byte, so a sequence cut off at the end counts
    // as malformed.
    auto cont = [&](size_t i, unsigned lo, unsigned hi) {
      return p + i < end_ && b(i) >= lo && b(i) <= hi;
    };
    unsigned c = b(0);
    if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
    // The narrower second byte rules out overlong forms, as does 0x90 for lead F0 below.
    if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
    }
    // Second bytes from 0xA0 up would encode the surrogates U+D800 to U+DFFF.
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) {
      return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    }
    // A second byte above 0x8F would go past U+10FFFF, the last code point.
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    return 0;
  }

  // Appends the unescaped text of a string to out and steps past the closing quote. p_ must be at
  // the opening quote, which is not checked; callers look at it first. out is not cleared here.
  bool String(std::string& out) {
    ++p_;  // opening quote
    for (;;) {
      // Plain ASCII is copied a run at a time; the loop stops at a quote, a backslash, a control
      // character, a non-ASCII byte or the end.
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
      // JSON allows control characters in strings as escapes only, so a raw line break is refused.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        size_t n = Utf8Len(p_);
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
          int cp = Hex4(p_);
          if (cp < 0) return false;
          p_ += 4;
          // A low surrogate can only follow a high one, which the branch below reads as a pair.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
            int lo = Hex4(p_ + 2);
            // Also catches the -1 of Hex4.
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            p_ += 6;
            PutUtf8(out, 0x10000 + ((static_cast<uint32_t>(cp) - 0xD800) << 10) +
                             (static_cast<uint32_t>(lo) - 0xDC00));
          } else {
            PutUtf8(out, static_cast<uint32_t>(cp));
          }
          break;
        }
        default:
          return false;
      }
    }
  }

  // With `exact`, an integer within int64 is also given there, *integer then set.
  bool Number(double& out, int64_t* exact = nullptr, bool* integer = nullptr) {
    const char* start = p_;
    const char* q = p_;
    auto digit = [&](const char* r) { return r < end_ && *r >= '0' && *r <= '9'; };
    if (q < end_ && *q == '-') ++q;
    if (!digit(q)) return false;
    // A leading zero stands alone. Of 012 just the 0 is taken, and inside a container the 1 then
    // fails as neither a comma nor the closing character.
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
    // Moved even if the conversion below fails; Reader then drops this parser and keeps its own
    // position.
    p_ = q;
    if (integral) {
      // As nlohmann: an integer converted to double ("-0" is 0).
      int64_t i = 0;
      auto r = std::from_chars(start, q, i);
      if (r.ec == std::errc() && r.ptr == q) {
        out = static_cast<double>(i);
        if (exact != nullptr) {
          *exact = i;
          *integer = true;
        }
        return true;
      }
    }
    // Reached by fractions, exponents and integers too long for int64. A value out of a double's
    // range, such as 1e999, is refused here.
    double d = 0;
    auto r = std::from_chars(start, q, d);
    if (r.ec != std::errc() || r.ptr != q || !std::isfinite(d)) return false;
    out = d;
    return true;
  }

 private:
  const char* p_;
  const char* end_;
};

// nlohmann's messages start with "[json.exception.parse_error.101] "; keep the rest.
std::string cleanParseMessage(std::string msg) {
  if (!msg.empty() && msg[0] == '[') {
    auto p = msg.find("] ");
    if (p != std::string::npos) msg.erase(0, p + 2);
  }
  return msg;
}

}  // namespace

Reader::Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

// Nothing resets failed_; from then on Peek returns 0, which makes the other calls fail too.
bool Reader::fail() {
  failed_ = true;
  return false;
}

// Moves p_ past whitespace but does not consume the character. A NUL byte in the text looks the
// same as its end.
char Reader::Peek() {
  if (failed_) return 0;
  FastParser f(std::string_view(p_, static_cast<size_t>(end_ - p_)));
  f.SkipWs();
  p_ = f.Pos();
  return p_ < end_ ? *p_ : 0;
}

bool Reader::Null() {
  if (Peek() != 'n') return fail();
  FastParser f(std::string_view(p_, static_cast<size_t>(end_ - p_)));
  if (!f.Literal("null")) return fail();
  p_ = f.Pos();
  return true;
}

// Stores the closing character, so Next can tell an object from an array by open_.back(). The
// depth test keeps open_ within kMaxDepth.
bool Reader::begin(char open) {
  if (Peek() != open || open_.size() >= static_cast<size_t>(kMaxDepth)) return fail();
  ++p_;
  open_.push_back(open == '{' ? '}' : ']');
  first_.push_back(true);
  return true;
}

// The member's value must be taken (Copy, Skip, Null, or begin and its members) before the next
// call, which expects a comma or the closing character.
bool Reader::Next(std::string* key) {
  if (failed_ || open_.empty()) return fail();
  char c = Peek();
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
    c = Peek();
  }
  first_.back() = false;
  // An array element is not looked at here; the call that takes it finds out whether a value is
  // there.
  if (close == ']') return true;
  if (c != '"') return fail();
  FastParser f(std::string_view(p_, static_cast<size_t>(end_ - p_)));
  // Without a key to fill, the name is still read and checked, into scratch_.
  std::string& k = key != nullptr ? *key : scratch_;
  k.clear();
  if (!f.String(k)) return fail();
  f.SkipWs();
  if (f.Pos() >= end_ || *f.Pos() != ':') return fail();
  p_ = f.Pos() + 1;
  return true;
}

bool Reader::Copy(std::string& out) {
  if (Peek() == 0) return fail();
  FastParser f(std::string_view(p_, static_cast<size_t>(end_ - p_)));
  // Passing the containers begin opened makes the limit count both kinds of nesting together.
  if (!f.Copy(out, static_cast<int>(open_.size()), scratch_)) return fail();
  p_ = f.Pos();
  return true;
}

// Skips by copying into discard_, so a skipped value is checked just as strictly as a copied one.
bool Reader::Skip() {
  if (Peek() == 0) return fail();
  FastParser f(std::string_view(p_, static_cast<size_t>(end_ - p_)));
  discard_.clear();
  if (!f.Copy(discard_, static_cast<int>(open_.size()), scratch_)) return fail();
  p_ = f.Pos();
  return true;
}

namespace {

// simdjson counts the document itself as a level, so this admits exactly kMaxDepth containers.
constexpr size_t kSimdjsonDepth = kMaxDepth + 1;

// Texts up to this size reuse one parser per thread; larger ones (a big failed-row file) get
// a parser of their own, so its buffers do not stay behind.
constexpr size_t kKeptParserBytes = size_t{1} << 20;

// Copies the simdjson tree into out, leaving nothing that points into the parser, whose buffers
// the next parse reuses. The value_unsafe calls rely on the case having settled the type.
void fromDom(simdjson::dom::element e, Value& out, bool exact) {
  using T = simdjson::dom::element_type;
  switch (e.type()) {
    case T::ARRAY: {
      out = Value(List{});
      List& list = out.AsList();
      simdjson::dom::array a = e.get_array().value_unsafe();
      list.reserve(a.size());
      for (simdjson::dom::element x : a) fromDom(x, list.emplace_back(), exact);
      return;
    }
    case T::OBJECT: {
      out = Value(Row{});
      Row& row = out.AsRow();
      simdjson::dom::object o = e.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair kv : o) {
        Value v;
        fromDom(kv.value, v, exact);
        // Our files keep keys in byte order, so the end is the usual place; a later duplicate
        // replaces the earlier one.
        row.insert_or_assign(row.end(), std::string(kv.key), std::move(v));
      }
      return;
    }
    case T::INT64: {
      const int64_t i = e.get_int64().value_unsafe();
      out = exact ? Value(i) : Value(static_cast<double>(i));
      return;
    }
    // simdjson uses this type for integers above int64's maximum, so they end up as doubles in
    // exact mode as well.
    case T::UINT64: {
      const uint64_t u = e.get_uint64().value_unsafe();
      out = exact && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                ? Value(static_cast<int64_t>(u))
                : Value(static_cast<double>(u));
      return;
    }
    case T::DOUBLE:
      out = Value(e.get_double().value_unsafe());
      return;
    case T::STRING:
      out = Value(std::string(e.get_string().value_unsafe()));
      return;
    case T::BOOL:
      out = Value(e.get_bool().value_unsafe());
      return;
    case T::NULL_VALUE:
      out = Value();
      return;
  }
}

// False means that simdjson refused the text or no parser could be set up; Decode then goes on to
// nlohmann in both cases.
bool decodeSimdjson(std::string_view body, Value& out, bool exact) {
  auto run = [&](simdjson::dom::parser& parser) {
    simdjson::dom::element root;
    if (parser.parse(body.data(), body.size()).get(root) != simdjson::SUCCESS) return false;
    fromDom(root, out, exact);
    return true;
  };
  auto fresh = [] {
    auto parser = std::make_unique<simdjson::dom::parser>();
    // Capacity 0 leaves the buffers to grow with the first text; the call is there to set the
    // depth limit.
    if (parser->allocate(0, kSimdjsonDepth) != simdjson::SUCCESS) parser.reset();
    return parser;
  };
  if (body.size() > kKeptParserBytes) {
    auto parser = fresh();
    return parser != nullptr && run(*parser);
  }
  static PerThread<simdjson::dom::parser> parsers;
  simdjson::dom::parser* kept = parsers.Get([&] { return fresh().release(); });
  return kept != nullptr && run(*kept);
}

}  // namespace

Result<Value> Decode(std::string_view body, Integers integers) {
  const bool exact = integers == Integers::exact;
  {
    // Scoped so that a failed first attempt is freed before the second parse.
    Value fast;
    if (decodeSimdjson(body, fast, exact)) return fast;
  }
  // simdjson refuses what nlohmann reads (text after the value, a byte-order mark), and its
  // errors are not the messages we give, so anything it refuses is read again here.
  ValueBuilder b(integers);
  bool okParse = false;
  try {
    okParse = nlohmann::json::sax_parse(body, &b, nlohmann::json::input_format_t::json,
                                        /*strict=*/false);
  } catch (const std::exception& ex) {
    return Error(cleanParseMessage(ex.what()), ErrorKind::parse);
  }
  if (!okParse) {
    // Comes first because error is set as well when the nesting was too deep.
    if (b.Deep) return TooDeep();
    std::string msg = b.error.empty() ? std::string("invalid JSON") : cleanParseMessage(b.error);
    // Empty or blank input gets a message of its own in place of the parser's.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos)
      msg = "unexpected end of JSON input";
    return Error(std::move(msg), ErrorKind::parse);
  }
  return std::move(b.Result);
}

}  // namespace brisvane::json
