#pragma once
// JSON in the exact byte forms the backend and our files expect. We write JSON ourselves
// (member order, escapes and number forms are part of the contract) and read it into Values.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_encode.hpp"  // IWYU pragma: export
#include "core/value.hpp"

namespace brisvane::json {

// Streaming writer. Compact by default; with indent, two spaces per level and one member
// per line, like the token and failed-row files. Commas and line breaks are handled here;
// every value's form is json_encode's.
class Writer {
 public:
  explicit Writer(std::string& out, bool indent = false) : out_(out), indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void key(std::string_view k);
  void Null();
  void Boolean(bool b);
  void Integer(int64_t i);
  // Fails on NaN and infinity; nothing is written then.
  Status Number(double d);
  Status Number32(float f);
  void String(std::string_view s);
  // Any Value in its JSON form (rows with keys in byte order). Fails on NaN/infinity and on
  // nesting deeper than kMaxDepth; the output is then incomplete.
  Status value(const Value& v);
  // A list of texts, or null when empty (the acknowledgement's form).
  void StringListOrNull(const std::vector<std::string>& items);
  // One value given in this writer's compact form (as Reader::copy or a compact Writer
  // leave it), laid out like the rest: re-indented when indenting.
  void Raw(std::string_view compact);

 private:
  Status valueAt(const Value& v, int depth);
  void beforeValue();
  void close(char c);
  void newline();
  std::string& out_;
  bool indent_;
  // One entry per open container: number of members written so far.
  std::vector<int> stack_;
  bool afterKey_ = false;
};

// The whole value in compact or indented form.
Result<std::string> Encode(const Value& v, bool indent = false);

}  // namespace brisvane::json

#include "core/json_parse.hpp"   // IWYU pragma: export
#include "core/json_record.hpp"  // IWYU pragma: export
