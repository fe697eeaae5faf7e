#include "core/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace brisvane::json {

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

void Writer::end_object() {
  close('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back(0);
}

void Writer::end_array() {
  close(']');
}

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
  char buf[kIntegerBound];
  out_.append(buf, WriteInteger(buf, i));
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

// Counted from the writer's own open containers, so the text as a whole stays within the limit.
Status Writer::value(const Value& v) {
  return value_at(v, static_cast<int>(stack_.size()));
}

Status Writer::value_at(const Value& v, int depth) {
  switch (v.kind()) {
    case Value::Kind::float32:
      return number32(v.as_float32());
    case Value::Kind::float64:
      return number(v.as_float64());
    case Value::Kind::list:
      if (!indent_) break;
      if (depth >= kMaxDepth) return too_deep();
      begin_array();
      for (const Value& e : v.as_list()) BV_TRY(value_at(e, depth + 1), "");
      end_array();
      return ok();
    case Value::Kind::row:
      if (!indent_) break;
      if (depth >= kMaxDepth) return too_deep();
      begin_object();
      for (const auto& [k, e] : v.as_row()) {
        key(k);
        BV_TRY(value_at(e, depth + 1), "");
      }
      end_object();
      return ok();
    default:
      break;
  }
  before_value();
  return AppendValue(out_, v, depth);
}

Result<std::string> encode(const Value& v, bool indent) {
  std::string out;
  Writer w(out, indent);
  BV_TRY(w.value(v), "");
  return out;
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
    while (p < end && *p != '"' && *p != '{' && *p != '[' && *p != '}' && *p != ']' && *p != ',' &&
           *p != ':') {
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

}  // namespace brisvane::json
