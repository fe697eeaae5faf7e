#include "state/failed_inbound.hpp"

#include <fmt/format.h>

#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "core/json.hpp"
#include "core/time.hpp"
#include "platform/platform.hpp"

namespace brisvane::state {
namespace {

Result<std::string> compactRow(const Row& r) {
  std::string out;
  BV_TRY(json::AppendRow(out, r), "");
  return out;
}

const RowRejection kUnknown{};

// A whole number, read exactly or as a float (the file is decoded either way).
bool wholeNumber(const Row& r, std::string_view key, int64_t& out) {
  auto it = r.find(key);
  if (it == r.end()) return false;
  if (it->second.kind() == Value::Kind::integer) {
    out = it->second.AsInt().V;
    return true;
  }
  if (it->second.kind() != Value::Kind::float64) return false;
  const double d = it->second.AsFloat64();
  if (!(d >= 0 && d < 9.0e15) || static_cast<double>(static_cast<int64_t>(d)) != d) return false;
  out = static_cast<int64_t>(d);
  return true;
}

// One entry of "rejections"; null, or anything not an object, is unknown.
RowRejection rejectionOf(const Value& v) {
  RowRejection out;
  if (v.kind() != Value::Kind::row) return out;
  const Row& r = v.AsRow();
  auto error = r.find("error");
  // A field of another kind reads as unknown: the row itself is what must not be lost.
  if (error == r.end() || !error->second.IsText() || !wholeNumber(r, "cycles", out.Cycles) ||
      !wholeNumber(r, "first", out.First) || !wholeNumber(r, "last", out.Last)) {
    return RowRejection{};
  }
  out.Error = error->second.AsText();
  return out;
}

void alignRejections(TableFailed& tf) {
  if (tf.Rejections.size() > tf.Rows.size()) tf.Rejections.resize(tf.Rows.size());
}

// The file decoded into Values: slow for a large file, but its errors name what is wrong.
Result<FailedCollection> fullDecode(std::string_view data) {
  BV_TRY_ASSIGN(Value top, json::Decode(data, json::Integers::exact), "");
  FailedCollection c;
  // A null never comes from our own writes; reading it as empty beats failing every run.
  if (top.IsNull()) return c;
  if (top.kind() != Value::Kind::row) {
    return Error(fmt::format("json: cannot unmarshal {} into the table map", json::JsonKind(top)),
                 ErrorKind::parse);
  }
  for (auto& [table, entry] : top.AsRow()) {
    TableFailed& tf = c[table];
    if (entry.IsNull()) continue;
    if (entry.kind() != Value::Kind::row) return json::WrongKind(table, entry, "object");
    if (auto rj = entry.AsRow().find("rejections");
        rj != entry.AsRow().end() && rj->second.kind() == Value::Kind::list) {
      for (const Value& x : rj->second.AsList()) tf.Rejections.push_back(rejectionOf(x));
    }
    auto it = entry.AsRow().find("rows");
    if (it == entry.AsRow().end() || it->second.IsNull()) continue;
    Value& rows = it->second;
    if (rows.kind() != Value::Kind::list) return json::WrongKind("rows", rows, "array");
    for (Value& r : rows.AsList()) {
      if (r.IsNull()) {
        tf.Rows.emplace_back("{}");
      } else if (r.kind() == Value::Kind::row) {
        BV_TRY_ASSIGN(std::string text, compactRow(r.AsRow()), "");
        tf.Rows.push_back(std::move(text));
      } else {
        return json::WrongKind("rows", r, "object");
      }
    }
  }
  for (auto& [table, tf] : c) alignRejections(tf);
  return c;
}

// One kept row read member by member. Our own files keep each row's keys in byte order with
// no repeats and nest nothing; any other row is put in the form a full decode gives it.
bool scanRow(json::Reader& r, std::string& out, std::string& key, std::string& prev) {
  if (!r.begin('{')) return false;
  out.push_back('{');
  bool ordered = true, first = true;
  while (r.Next(&key)) {
    if (!first) {
      out.push_back(',');
      ordered = ordered && prev < key;
    }
    first = false;
    json::AppendString(out, key);
    out.push_back(':');
    // Nested objects are put in key order only by a full decode.
    const char k = r.Peek();
    ordered = ordered && k != '{' && k != '[';
    if (!r.Copy(out)) return false;
    prev.swap(key);
  }
  if (r.failed()) return false;
  out.push_back('}');
  if (ordered) return true;
  auto v = json::Decode(out, json::Integers::exact);
  if (!v || v->kind() != Value::Kind::row) return false;
  auto text = compactRow(v->AsRow());
  if (!text) return false;
  out = std::move(*text);
  return true;
}

// The usual file in one pass, without a tree of Values. False when the text is broken or
// not of the expected shape; the full decode then finds what to report.
bool scanCollection(std::string_view data, FailedCollection& c) {
  json::Reader r(data);
  if (r.Peek() == 'n') return r.Null();
  if (!r.begin('{')) return false;
  std::string table, key, rowKey, prevKey, row;
  while (r.Next(&table)) {
    TableFailed& tf = c[table];
    tf.Rows.clear();  // a repeated table key replaces the earlier entry
    tf.Rejections.clear();
    if (r.Peek() == 'n') {
      if (!r.Null()) return false;
      continue;
    }
    if (!r.begin('{')) return false;
    while (r.Next(&key)) {
      if (key == "rejections" && r.Peek() == '[') {
        tf.Rejections.clear();
        if (!r.begin('[')) return false;
        while (r.Next(nullptr)) {
          row.clear();
          if (!r.Copy(row)) return false;
          auto v = json::Decode(row, json::Integers::exact);
          tf.Rejections.push_back(v ? rejectionOf(*v) : RowRejection{});
        }
        if (r.failed()) return false;
        continue;
      }
      if (key != "rows") {
        if (!r.Skip()) return false;
        continue;
      }
      tf.Rows.clear();
      if (r.Peek() == 'n') {
        if (!r.Null()) return false;
        continue;
      }
      if (!r.begin('[')) return false;
      while (r.Next(nullptr)) {
        const char k = r.Peek();
        if (k == 'n') {
          if (!r.Null()) return false;
          tf.Rows.emplace_back("{}");
          continue;
        }
        if (k != '{') return false;
        // Built in a reused buffer, so each kept row is one allocation of its own size.
        row.clear();
        if (!scanRow(r, row, rowKey, prevKey)) return false;
        tf.Rows.emplace_back(row);
      }
      if (r.failed()) return false;
    }
    if (r.failed()) return false;
    alignRejections(tf);
  }
  return !r.failed();
}

// mapsEqual's identity of one row text; a text that is not an object only equals itself.
std::string identityOf(std::string_view text) {
  auto v = json::Decode(text, json::Integers::exact);
  if (v && v->kind() == Value::Kind::row) return RowIdentity(v->AsRow());
  std::string id = "R";
  id.append(text);
  return id;
}

}  // namespace

const RowRejection& TableFailed::RejectionAt(size_t i) const {
  return i < Rejections.size() ? Rejections[i] : kUnknown;
}

Result<FailedCollection> DecodeFailedCollection(std::string_view data) {
  FailedCollection c;
  if (scanCollection(data, c)) return c;
  return fullDecode(data);
}

Result<FailedCollection> DecodeFailedCollectionInFull(std::string_view data) {
  return fullDecode(data);
}

Result<std::string> EncodeFailedCollection(const FailedCollection& c) {
  std::string out;
  size_t estimate = 64;
  for (const auto& [table, tf] : c) {
    for (const std::string& row : tf.Rows) estimate += row.size() * 5 / 4 + 16;
  }
  out.reserve(estimate);
  json::Writer w(out, true);
  std::string check;
  w.BeginObject();
  for (const auto& [table, tf] : c) {
    w.key(table);
    w.BeginObject();
    bool known = false;
    for (const RowRejection& x : tf.Rejections) known = known || x.Cycles > 0;
    if (known && !tf.Rows.empty()) {
      w.key("rejections");
      w.BeginArray();
      for (size_t i = 0; i < tf.Rows.size(); ++i) {
        const RowRejection& x = tf.RejectionAt(i);
        if (x.Cycles == 0) {
          w.Null();
          continue;
        }
        w.BeginObject();
        w.key("cycles");
        w.Integer(x.Cycles);
        w.key("error");
        w.String(x.Error);
        w.key("first");
        w.Integer(x.First);
        w.key("last");
        w.Integer(x.Last);
        w.EndObject();
      }
      w.EndArray();
    }
    w.key("rows");
    if (tf.Rows.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (size_t i = 0; i < tf.Rows.size(); ++i) {
        // Laid out from its text, which must be a compact object as we write them: anything
        // else would make the whole file unreadable.
        const std::string& row = tf.Rows[i];
        check.clear();
        json::Reader r(row);
        if (r.Peek() != '{' || !r.Copy(check) || check != row) {
          return Error(fmt::format("row {} of {} is not a compact JSON object", i, table));
        }
        w.Raw(row);
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndObject();
  return out;
}

Result<FailedCollection> FailedInbound::Load() {
  MutexLock lock(mu_);
  auto data = platform::read_state_file(path_);
  if (!data) {
    if (data.error().kind() == ErrorKind::not_found) return FailedCollection{};
    return std::move(data.error()).wrap("failed to read failed inbound state");
  }
  if (data->empty()) return FailedCollection{};
  BV_TRY_ASSIGN(FailedCollection c, DecodeFailedCollection(*data),
                fmt::format("failed to decode failed inbound state {}", path_));
  return c;
}

Status FailedInbound::Save(const FailedCollection& c) {
  MutexLock lock(mu_);
  BV_TRY_ASSIGN(std::string data, EncodeFailedCollection(c),
                "failed to encode failed inbound state");
  if (readOnly_) return ok();
  BV_TRY(platform::write_file_atomic(path_, data, 0644), "failed to write failed inbound state");
  return ok();
}

Status FailedInbound::AddRows(std::string_view table, const std::vector<std::string>& rows,
                              const std::vector<std::string>& errors) {
  // Checked before the file is touched; kept in our compact form.
  std::vector<std::pair<std::string, std::string>> fresh;  // identity, text
  fresh.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    auto v = json::Decode(rows[i], json::Integers::exact);
    if (!v) return std::move(v.error()).wrap(fmt::format("row {} is not a JSON object", i));
    if (v->kind() != Value::Kind::row) {
      return Error(fmt::format("row {} is not a JSON object: it is {}", i, json::JsonKind(*v)));
    }
    BV_TRY_ASSIGN(std::string text, compactRow(v->AsRow()), fmt::format("row {}", i));
    // Its identity as kept rows get theirs: from the kept text, read back.
    fresh.emplace_back(identityOf(text), std::move(text));
  }
  BV_TRY_ASSIGN(FailedCollection c, Load(), "");
  auto it = c.find(table);
  if (it == c.end()) it = c.emplace(std::string(table), TableFailed{}).first;
  TableFailed& tf = it->second;
  tf.Rejections.resize(tf.Rows.size());
  const int64_t now = UnixSeconds(Now());
  // A row rejected on every run would otherwise gain a copy per run.
  std::unordered_map<std::string, size_t> at;  // identity -> position in tf.Rows
  at.reserve(tf.Rows.size() + fresh.size());
  for (size_t i = 0; i < tf.Rows.size(); ++i) at.emplace(identityOf(tf.Rows[i]), i);
  for (size_t i = 0; i < fresh.size(); ++i) {
    auto& [id, text] = fresh[i];
    auto [pos, added] = at.emplace(id, tf.Rows.size());
    if (added) {
      tf.Rows.push_back(std::move(text));
      tf.Rejections.emplace_back();
    }
    RowRejection& x = tf.Rejections[pos->second];
    if (i < errors.size() && !errors[i].empty()) x.Error = errors[i];
    if (!counted_.insert(std::string(table) + '\n' + id).second) continue;
    if (x.Cycles == 0) x.First = now;
    ++x.Cycles;
    x.Last = now;
  }
  return Save(c);
}

Status FailedInbound::RemoveRows(std::string_view table, const std::vector<std::string>& rows) {
  if (rows.empty()) return ok();
  BV_TRY_ASSIGN(FailedCollection c, Load(), "");
  auto it = c.find(table);
  if (it == c.end()) return ok();
  // Rows handed back from a Load match their kept text exactly; only the others need the
  // slower comparison by value.
  std::unordered_set<std::string_view> sameText(rows.begin(), rows.end());
  std::unordered_set<std::string> gone;
  bool goneReady = false;
  std::vector<std::string> remaining;
  std::vector<RowRejection> remainingRejections;
  for (size_t i = 0; i < it->second.Rows.size(); ++i) {
    std::string& r = it->second.Rows[i];
    if (sameText.contains(r)) continue;
    if (!goneReady) {
      gone.reserve(rows.size());
      for (const std::string& x : rows) gone.insert(identityOf(x));
      goneReady = true;
    }
    if (gone.contains(identityOf(r))) continue;
    remainingRejections.push_back(it->second.RejectionAt(i));
    remaining.push_back(std::move(r));
  }
  if (remaining.empty()) {
    c.erase(it);
  } else {
    it->second.Rows = std::move(remaining);
    it->second.Rejections = std::move(remainingRejections);
  }
  return Save(c);
}

Result<std::unique_ptr<FailedInbound>> NewFailedInbound(const StateDir& dir,
                                                        std::string_view fileName) {
  BV_TRY(dir.Create(), "failed to create state dir");
  return std::make_unique<FailedInbound>(dir.File(fileName));
}

Result<std::unique_ptr<FailedInbound>> NewDefaultFailedInbound(const StateDir& dir) {
  return NewFailedInbound(dir, FailedInboundFileName("", false));
}

std::string FailedInboundFileName(std::string_view tenantID, bool severalCompanies) {
  return StateDir::TenantFileName(TenantFile::failedRows, tenantID, severalCompanies);
}

bool mapsEqual(const Row& a, const Row& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, va] : a) {
    auto it = b.find(k);
    if (it == b.end()) return false;
    const Value& vb = it->second;
    // The text form of null could match a text that merely reads like it.
    if (va.IsNull() || vb.IsNull()) {
      if (va.IsNull() != vb.IsNull()) return false;
      continue;
    }
    if (ToText(va) != ToText(vb)) return false;
  }
  return true;
}

std::string RowIdentity(const Row& r) {
  // Lengths first, so no key or text can run into the next.
  std::string id;
  for (const auto& [k, v] : r) {
    fmt::format_to(std::back_inserter(id), "{}:", k.size());
    id += k;
    if (v.IsNull()) {
      id.push_back('N');
      continue;
    }
    std::string text = ToText(v);
    fmt::format_to(std::back_inserter(id), "V{}:", text.size());
    id += text;
  }
  return id;
}

bool containsRow(const std::vector<Row>& rows, const Row& row) {
  for (const Row& r : rows) {
    if (mapsEqual(r, row)) return true;
  }
  return false;
}

}  // namespace brisvane::state
