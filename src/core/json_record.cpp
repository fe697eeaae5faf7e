#include "core/json_record.hpp"

#include <fmt/format.h>
#include <cmath>

namespace brisvane::json {

std::string_view json_kind(const Value& v) {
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
    default:
      return "number";
  }
}

Error wrong_kind(std::string_view key, const Value& got, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", json_kind(got),
                           key, want),
               ErrorKind::parse);
}

Result<const Value*> envelope_data(const Value& answer) {
  if (answer.is_null()) return static_cast<const Value*>(nullptr);
  if (answer.kind() != Value::Kind::row) {
    return Error(fmt::format("json: cannot unmarshal {} into an object", json_kind(answer)),
                 ErrorKind::parse);
  }
  RecordReader r(answer.as_row());
  std::string status;
  BV_TRY(r.text("status", status), "");
  const Value* data = r.find("data");
  if (data == nullptr || data->is_null()) return static_cast<const Value*>(nullptr);
  return data;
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
