#pragma once
// Reading JSON text: whole values into Values, or piece by piece for large texts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/value.hpp"

namespace brisvane::json {

Error TooDeep();

// Decodes the first JSON value of `body` (trailing data is ignored, as a stream decoder
// does). Objects become Rows, arrays Lists, every number a 64-bit float. Nesting deeper
// than kMaxDepth fails with too_deep().
//
// With Integers::exact, a number written as an integer within int64 becomes an Int with every
// digit kept (9007199254740993 stays itself), for data that must go back out as it came in.
enum class Integers { as_float64, exact };
Result<Value> Decode(std::string_view body, Integers integers = Integers::as_float64);

// A pull reader for texts too large to hold as a tree of Values: it walks the text and
// copies chosen values out in compact form, allocating nothing per value. It accepts
// well-formed JSON only; anything else (or a shape the caller did not expect) should be
// decoded in full, whose errors say what is wrong (nesting beyond kMaxDepth included).
// Trailing data is ignored, as in decode.
class Reader {
 public:
  explicit Reader(std::string_view text);
  // The next value's first character, whitespace skipped ('{', '[', '"', 't', 'f', 'n', or
  // the start of a number); 0 at the end of the text.
  char Peek();
  // Consumes the literal null.
  bool Null();
  // Consumes '{' or '[' (the one given).
  bool begin(char open);
  // Moves to the next member of the innermost open container, reading the key of an
  // object's member into `key`: false when the container closes (then consumed) or the text
  // is broken (failed() tells).
  bool Next(std::string* key);
  // Appends the next value as a compact Writer writes decode's exact value of it: whitespace
  // dropped, strings re-escaped, integers within int64 with every digit, other numbers as
  // 64-bit floats; object members keep their order.
  bool Copy(std::string& out);
  bool Skip();
  bool failed() const { return failed_; }

 private:
  bool fail();
  const char* p_;
  const char* end_;
  std::vector<char> open_;   // closing character per open container
  std::vector<bool> first_;  // no member read yet, per open container
  bool failed_ = false;
  std::string scratch_;
  std::string discard_;  // what skip passes over
};

}  // namespace brisvane::json
