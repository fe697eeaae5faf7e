/*
 * Reads typed fields out of a decoded JSON object and words the errors for values of the wrong
 * kind. EnvelopeData checks the outer object of an answer and hands back its data member;
 * RecordReader's typed getters look a key up through find and leave the output untouched when it
 * is missing or null, so callers set defaults beforehand.
 */
#include "core/json_record.hpp"

#include <fmt/format.h>
#include <cmath>

namespace brisvane::json {

std::string_view JsonKind(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      return "null";
    case Value::Kind::boolean:
      return "bool";
    case Value::Kind::text:
      return "string";
    case Value::Kind::list:
      return "array";
    case Value::Kind::row:
      return "object";
    // Whatever kind is not named above reads as a number in the messages.
    default:
      return "number";
  }
}

Error WrongKind(std::string_view key, const Value& got, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", JsonKind(got),
                           key, want),
               ErrorKind::parse);
}

// A null answer and a missing or null data member succeed with nullptr. Otherwise the pointer
// leads into answer, which must outlive it.
Result<const Value*> EnvelopeData(const Value& answer) {
  if (answer.IsNull()) return static_cast<const Value*>(nullptr);
  if (answer.kind() != Value::Kind::row) {
    return Error(fmt::format("json: cannot unmarshal {} into an object", JsonKind(answer)),
                 ErrorKind::parse);
  }
  RecordReader r(answer.AsRow());
  std::string status;
  // status is not used afterwards; the read is there for its type check.
  BV_TRY(r.Text("status", status), "");
  const Value* data = r.find("data");
  if (data == nullptr || data->IsNull()) return static_cast<const Value*>(nullptr);
  return data;
}

const Value* RecordReader::find(std::string_view key) const {
  auto it = obj_.find(key);
  return it == obj_.end() ? nullptr : &it->second;
}

Status RecordReader::Text(std::string_view key, std::string& out) const {
  const Value* v = find(key);
  if (v == nullptr || v->IsNull()) return ok();
  if (!v->IsText()) return WrongKind(key, *v, "string");
  out = v->AsText();
  return ok();
}

Status RecordReader::Boolean(std::string_view key, bool& out) const {
  const Value* v = find(key);
  if (v == nullptr || v->IsNull()) return ok();
  if (v->kind() != Value::Kind::boolean) return WrongKind(key, *v, "bool");
  out = v->AsBool();
  return ok();
}

Status RecordReader::Number(std::string_view key, double& out) const {
  const Value* v = find(key);
  if (v == nullptr || v->IsNull()) return ok();
  // Takes float64 alone, so the row must be decoded with Integers::as_float64; an Int from exact
  // mode is refused.
  if (v->kind() != Value::Kind::float64) return WrongKind(key, *v, "float64");
  out = v->AsFloat64();
  return ok();
}

Status RecordReader::Integer(std::string_view key, int64_t& out) const {
  const Value* v = find(key);
  if (v == nullptr || v->IsNull()) return ok();
  if (v->kind() != Value::Kind::float64) return WrongKind(key, *v, "int64");
  double d = v->AsFloat64();
  // Accepts whole numbers from -2^63 up to but not including 2^63, as casting anything outside is
  // undefined. 3.0 passes, 3.5 fails the first test, and NaN fails it too because it differs from
  // itself.
  if (std::trunc(d) != d || !(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) {
    return Error(fmt::format("json: cannot unmarshal number {} into field \"{}\" of type int64",
                             FormatFloatText(d), key),
                 ErrorKind::parse);
  }
  out = static_cast<int64_t>(d);
  return ok();
}

}  // namespace brisvane::json
