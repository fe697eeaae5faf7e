#pragma once
// JSON in the exact byte forms the backend and our files expect. We write JSON ourselves
// (member order, escapes and number forms are part of the contract) and read it into Values.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/value.hpp"

namespace brisvane::json {

// Deepest nesting of arrays and objects read or written. Our own data never comes near it;
// deeper input is refused like any other malformed text, so nothing recurses without bound.
constexpr int kMaxDepth = 512;
// "json: nested deeper than the limit of 512 levels" (kind parse).
Error too_deep();

// Streaming writer. Compact by default; with indent, two spaces per level and one member
// per line, like the token and failed-row files. Commas and line breaks are handled here.
class Writer {
 public:
  explicit Writer(std::string& out, bool indent = false) : out_(out), indent_(indent) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void null();
  void boolean(bool b);
  void integer(int64_t i);
  // Fails on NaN and infinity; nothing is written then.
  Status number(double d);
  Status number32(float f);
  void string(std::string_view s);
  // Any Value in its JSON form (rows with keys in byte order). Fails on NaN/infinity and on
  // nesting deeper than kMaxDepth; the output is then incomplete.
  Status value(const Value& v);
  // A list of texts, or null when empty (the acknowledgement's form).
  void string_list_or_null(const std::vector<std::string>& items);
  // One value given in this writer's compact form (as Reader::copy or a compact Writer
  // leave it), laid out like the rest: re-indented when indenting.
  void raw(std::string_view compact);

 private:
  Status value_at(const Value& v, int depth);
  void before_value();
  void close(char c);
  void newline();
  std::string& out_;
  bool indent_;
  // One entry per open container: number of members written so far.
  std::vector<int> stack_;
  bool after_key_ = false;
};

// Appends the JSON string form of s: invalid UTF-8 bytes as \ufffd, < > & U+2028 U+2029 and
// control characters escaped.
void append_string(std::string& out, std::string_view s);
// Shortest JSON number form of a double (plain, exponent below 1e-6 and from 1e21).
// The caller guarantees a finite value.
void append_number(std::string& out, double d);
void append_number32(std::string& out, float f);

// The whole value in compact or indented form.
Result<std::string> encode(const Value& v, bool indent = false);

// Decodes the first JSON value of `body` (trailing data is ignored, as a stream decoder
// does). Objects become Rows, arrays Lists, every number a 64-bit float. Nesting deeper
// than kMaxDepth fails with too_deep().
Result<Value> decode(std::string_view body);

// A pull reader for texts too large to hold as a tree of Values: it walks the text and
// copies chosen values out in compact form, allocating nothing per value. It accepts what
// decode's own parser accepts; anything else (or a shape the caller did not expect) should
// be decoded in full, whose errors say what is wrong (nesting beyond kMaxDepth included).
// Trailing data is ignored, as in decode.
class Reader {
 public:
  explicit Reader(std::string_view text);
  // The next value's first character, whitespace skipped ('{', '[', '"', 't', 'f', 'n', or
  // the start of a number); 0 at the end of the text.
  char peek();
  // Consumes the literal null.
  bool null();
  // Consumes '{' or '[' (the one given).
  bool begin(char open);
  // Moves to the next member of the innermost open container, reading the key of an
  // object's member into `key`: false when the container closes (then consumed) or the text
  // is broken (failed() tells).
  bool next(std::string* key);
  // Appends the next value as a compact Writer writes decode's value of it: whitespace
  // dropped, strings re-escaped, numbers as 64-bit floats; object members keep their order.
  bool copy(std::string& out);
  bool skip();
  bool failed() const { return failed_; }

 private:
  bool fail();
  const char* p_;
  const char* end_;
  std::vector<char> open_;   // closing character per open container
  std::vector<bool> first_;  // no member read yet, per open container
  bool failed_ = false;
  std::string scratch_;
};

// Reading records out of a decoded object. A missing key or null leaves the target as it
// is; a value of another kind is an error naming the key and the kinds.
class RecordReader {
 public:
  explicit RecordReader(const Row& obj) : obj_(obj) {}
  Status text(std::string_view key, std::string& out) const;
  Status boolean(std::string_view key, bool& out) const;
  Status number(std::string_view key, double& out) const;
  // A JSON number read into an integer (fraction cut toward zero).
  Status integer(std::string_view key, int64_t& out) const;
  // Any value, including null.
  const Value* find(std::string_view key) const;

 private:
  const Row& obj_;
};

// Error for a value of the wrong kind: json: cannot unmarshal <kind> into field "<key>" of
// type <want>.
Error wrong_kind(std::string_view key, const Value& got, std::string_view want);
// The JSON name of a decoded value's kind (string, number, object, array, bool, null).
std::string_view json_kind(const Value& v);

}  // namespace brisvane::json
