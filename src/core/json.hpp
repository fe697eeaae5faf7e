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

}  // namespace brisvane::json

#include "core/json_parse.hpp"   // IWYU pragma: export
#include "core/json_record.hpp"  // IWYU pragma: export
