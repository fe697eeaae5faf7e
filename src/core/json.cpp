/*
 * The writer appends to the caller's string and keeps a stack of member counts, one per open
 * container, from which commas, line breaks and indentation follow. Each value first passes
 * through beforeValue, which places the separator, and then its text is appended. Containers are
 * walked here only when indenting; compact ones go whole to AppendValue.
 */
#include "core/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace brisvane::json {

void Writer::newline() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

void Writer::beforeValue() {
  // A value after its key takes no separator, since key() has already counted the member and
  // placed the comma.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!stack_.empty()) {
    if (stack_.back()++ > 0) out_.push_back(',');
    if (indent_) newline();
  }
}

void Writer::BeginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back(0);
}

void Writer::close(char c) {
  // The count must be read before the pop, and the pop must come before newline() so that the
  // bracket lines up with its parent. An empty container closes on the same line, as "{}".
  int members = stack_.back();
  stack_.pop_back();
  if (indent_ && members > 0) newline();
  out_.push_back(c);
}

void Writer::EndObject() {
  close('}');
}

void Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back(0);
}

void Writer::EndArray() {
  close(']');
}

void Writer::key(std::string_view k) {
  beforeValue();
  AppendString(out_, k);
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  afterKey_ = true;
}

void Writer::Null() {
  beforeValue();
  out_ += "null";
}

void Writer::Boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Integer(int64_t i) {
  beforeValue();
  char buf[kIntegerBound];
  out_.append(buf, WriteInteger(buf, i));
}

Status Writer::Number(double d) {
  // Checked before beforeValue(), which would otherwise leave a comma and a counted member behind.
  if (!std::isfinite(d)) {
    return Error(fmt::format("json: unsupported value: {}", FormatFloatText(d)));
  }
  beforeValue();
  AppendNumber(out_, d);
  return ok();
}

Status Writer::Number32(float f) {
  if (!std::isfinite(f)) {
    return Error(fmt::format("json: unsupported value: {}", FormatFloat32Text(f)));
  }
  beforeValue();
  AppendNumber32(out_, f);
  return ok();
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
}

void Writer::StringListOrNull(const std::vector<std::string>& items) {
  if (items.empty()) {
    Null();
    return;
  }
  BeginArray();
  for (const auto& s : items) String(s);
  EndArray();
}

// Counted from the writer's own open containers, so the text as a whole stays within the limit.
Status Writer::value(const Value& v) {
  return valueAt(v, static_cast<int>(stack_.size()));
}

Status Writer::valueAt(const Value& v, int depth) {
  switch (v.kind()) {
    case Value::Kind::float32:
      return Number32(v.AsFloat32());
    case Value::Kind::float64:
      return Number(v.AsFloat64());
    case Value::Kind::list:
      // In compact form the container leaves the switch and is written by AppendValue in one
      // recursion.
      if (!indent_) break;
      if (depth >= kMaxDepth) return TooDeep();
      BeginArray();
      for (const Value& e : v.AsList()) BV_TRY(valueAt(e, depth + 1), "");
      EndArray();
      return ok();
    case Value::Kind::row:
      if (!indent_) break;
      if (depth >= kMaxDepth) return TooDeep();
      BeginObject();
      for (const auto& [k, e] : v.AsRow()) {
        key(k);
        BV_TRY(valueAt(e, depth + 1), "");
      }
      EndObject();
      return ok();
    default:
      break;
  }
  beforeValue();
  // Passing depth on keeps a single count across both writers: inside two open containers, a
  // compact value may nest kMaxDepth - 2 levels further.
  return AppendValue(out_, v, depth);
}

Result<std::string> Encode(const Value& v, bool indent) {
  std::string out;
  Writer w(out, indent);
  BV_TRY(w.value(v), "");
  return out;
}

void Writer::Raw(std::string_view compact) {
  beforeValue();
  if (!indent_) {
    out_.append(compact);
    return;
  }
  // Indentation starts from the containers already open and is tracked locally; stack_ is
  // untouched, as the whole text counts as one value.
  size_t level = stack_.size();
  auto newlineAt = [&](size_t l) {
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
        // The string is copied with its quotes, stepping over each backslash together with the
        // byte after it, so an escaped quote does not end it and brackets or commas inside are not
        // taken for structure.
        const char* s = p - 1;
        while (p < end && *p != '"') p += *p == '\\' && p + 1 < end ? 2 : 1;
        p = p < end ? p + 1 : end;
        out_.append(s, p);
        break;
      }
      case '{':
      case '[':
        out_.push_back(c);
        // An empty container stays closed up, matching what close() writes.
        if (p < end && (*p == '}' || *p == ']')) {
          out_.push_back(*p++);
        } else {
          newlineAt(++level);
        }
        break;
      case '}':
      case ']':
        newlineAt(--level);
        out_.push_back(c);
        break;
      case ',':
        out_.push_back(c);
        newlineAt(level);
        break;
      default:  // ':'
        out_ += ": ";
    }
  }
}

}  // namespace brisvane::json
