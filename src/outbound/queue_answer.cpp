// The fetch answer, read item by item: an item that cannot be decoded (a lone surrogate
// escape, a number out of range, invalid UTF-8, a field of the wrong kind) is answered on its
// own, and the items beside it are applied as usual. Items past the limit asked for are not
// decoded at all.
#include <fmt/format.h>

#include <optional>
#include <utility>

#include "core/json.hpp"
#include "outbound/client.hpp"

namespace brisvane::outbound {
namespace {

constexpr size_t kBroken = std::string_view::npos;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// Just past the string whose opening quote is s[i].
size_t stringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return kBroken;
}

// Just past the value that starts at s[i]. Only strings and nesting are followed; whether the
// value is well formed is for its own decoding to say.
size_t valueEnd(std::string_view s, size_t i) {
  const size_t start = i;
  size_t depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      i = stringEnd(s, i);
      if (i == kBroken || depth == 0) return i;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i == start ? kBroken : i;
      ++i;
      if (--depth == 0) return i;
    } else if (depth == 0 && (c == ',' || isSpace(c))) {
      return i == start ? kBroken : i;
    } else {
      ++i;
    }
  }
  return kBroken;
}

// Calls each(key, value) with the raw text of every member of the object at s[i]; the index
// just past the object, or kBroken.
template <class F>
size_t eachMember(std::string_view s, size_t i, F&& each) {
  i = skipSpace(s, i);
  if (i >= s.size() || s[i] != '{') return kBroken;
  i = skipSpace(s, i + 1);
  if (i < s.size() && s[i] == '}') return i + 1;
  for (;;) {
    if (i >= s.size() || s[i] != '"') return kBroken;
    const size_t keyEnd = stringEnd(s, i);
    if (keyEnd == kBroken) return kBroken;
    const std::string_view key = s.substr(i, keyEnd - i);
    i = skipSpace(s, keyEnd);
    if (i >= s.size() || s[i] != ':') return kBroken;
    i = skipSpace(s, i + 1);
    const size_t end = valueEnd(s, i);
    if (end == kBroken) return kBroken;
    each(key, s.substr(i, end - i));
    i = skipSpace(s, end);
    if (i < s.size() && s[i] == ',') {
      i = skipSpace(s, i + 1);
    } else if (i < s.size() && s[i] == '}') {
      return i + 1;
    } else {
      return kBroken;
    }
  }
}

std::optional<std::string> textOf(std::string_view raw) {
  auto v = json::Decode(raw);
  if (!v || !v->IsText()) return std::nullopt;
  return v->AsText();
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

Status readFields(const Row& o, SyncItem& item) {
  json::RecordReader r(o);
  BV_TRY(r.Text("table_name", item.TableName), "");
  BV_TRY(r.Text("record_id", item.RecordID), "");
  BV_TRY(r.Text("action", item.Action), "");
  item.HasPayload = false;
  if (const Value* p = r.find("payload"); p != nullptr && !p->IsNull()) {
    if (p->kind() != Value::Kind::row) return json::WrongKind("payload", *p, "object");
    item.Payload = p->AsRow();
    item.HasPayload = true;
  }
  BV_TRY(r.Integer("attempts", item.Attempts), "");
  return ok();
}

SyncItem readItem(std::string_view raw) {
  SyncItem item;
  auto v = json::Decode(raw);
  if (v) {
    if (v->kind() != Value::Kind::row) {
      item.DecodeError = fmt::format("the item is {}, not an object", json::JsonKind(*v));
      return item;
    }
    if (Status st = json::RecordReader(v->AsRow()).Text("id", item.ID); !st) {
      item.ID.clear();
      item.DecodeError = st.error().message();
    } else if (Status st = readFields(v->AsRow(), item); !st) {
      item.DecodeError = st.error().message();
    }
    return item;
  }
  item.DecodeError = validUtf8(raw) ? v.error().message() : "invalid UTF-8 in the item";
  // Its id and table, when they can still be read, let the item be answered alone.
  (void)eachMember(raw, 0, [&](std::string_view key, std::string_view value) {
    const auto k = textOf(key);
    if (k == "id") item.ID = textOf(value).value_or("");
    if (k == "table_name") item.TableName = textOf(value).value_or("");
  });
  return item;
}

// The error of an answer that is not an object with a "data" list, as decoding it whole says.
Result<std::vector<SyncItem>> wholeAnswer(std::string_view body) {
  BV_TRY_ASSIGN(Value v, json::Decode(body), "");
  BV_TRY_ASSIGN(const Value* data, json::EnvelopeData(v), "");
  if (data == nullptr) return std::vector<SyncItem>{};
  if (data->kind() != Value::Kind::list) return json::WrongKind("data", *data, "array");
  return Error("the answer's structure cannot be followed", ErrorKind::parse);
}

}  // namespace

Result<std::vector<SyncItem>> DecodeFetchResponse(std::string_view body, size_t limit,
                                                  size_t* excess) {
  if (excess != nullptr) *excess = 0;
  std::optional<std::string_view> data;
  const size_t end = eachMember(body, 0, [&](std::string_view key, std::string_view value) {
    if (textOf(key) == "data") data = value;
  });
  if (end == kBroken) return wholeAnswer(body);
  std::vector<SyncItem> items;
  if (!data || *data == "null") return items;
  if (data->front() != '[') return wholeAnswer(body);

  size_t count = 0;
  size_t i = skipSpace(*data, 1);
  if (i < data->size() && (*data)[i] == ']') return items;
  for (;;) {
    const size_t itemEnd = valueEnd(*data, i);
    if (itemEnd == kBroken) return wholeAnswer(body);
    if (count++ < limit) items.push_back(readItem(data->substr(i, itemEnd - i)));
    i = skipSpace(*data, itemEnd);
    if (i < data->size() && (*data)[i] == ',') {
      i = skipSpace(*data, i + 1);
    } else if (i < data->size() && (*data)[i] == ']') {
      break;
    } else {
      return wholeAnswer(body);
    }
  }
  if (excess != nullptr) *excess = count - items.size();
  return items;
}

}  // namespace brisvane::outbound
