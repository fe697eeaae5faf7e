#pragma once
// Fields of decoded JSON objects, with the errors that name a field of the wrong kind.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/value.hpp"

namespace brisvane::json {

// Reading records out of a decoded object. A missing key or null leaves the target as it
// is; a value of another kind is an error naming the key and the kinds.
class RecordReader {
 public:
  explicit RecordReader(const Row& obj) : obj_(obj) {}
  Status Text(std::string_view key, std::string& out) const;
  Status Boolean(std::string_view key, bool& out) const;
  Status Number(std::string_view key, double& out) const;
  // A JSON number read into an integer (fraction cut toward zero).
  Status Integer(std::string_view key, int64_t& out) const;
  // Any value, including null.
  const Value* find(std::string_view key) const;

 private:
  const Row& obj_;
};

// Error for a value of the wrong kind: json: cannot unmarshal <kind> into field "<key>" of
// type <want>.
Error WrongKind(std::string_view key, const Value& got, std::string_view want);
// The data of a backend answer in its {"status": ..., "data": ...} envelope: nullptr when the
// answer or its data is null or the data is missing. An answer that is not an object fails
// with "json: cannot unmarshal <kind> into an object", a status that is not text as
// wrong_kind does; the status itself is not examined.
Result<const Value*> EnvelopeData(const Value& answer);

// The JSON name of a decoded value's kind (string, number, object, array, bool, null).
std::string_view JsonKind(const Value& v);

}  // namespace brisvane::json
