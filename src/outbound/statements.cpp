// Building and running the INSERT, UPDATE and DELETE statements of one item.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

#include "core/log.hpp"
#include "firebird/connection.hpp"
#include "outbound/internal.hpp"

namespace brisvane::outbound {
namespace {

// Builds each statement from a mapping and an item's payload, with values passed as positional
// parameters while table, column and where texts come from the mapping. Inserts and updates take
// their columns from the mapping; updates and deletes get their condition from renderTemplate.
// Each statement is shown to OnStatement before it runs, and Utf8Args switches the connection's
// text mode just for the execution. The order of arguments must match the order of the question
// marks throughout.
const Value kNull;

// Returns a reference, either into the payload or to the file-wide null, so the payload must
// outlive its use.
const Value& payloadValue(const Row& payload, std::string_view key) {
  auto it = payload.find(key);
  return it == payload.end() ? kNull : it->second;
}

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// Expects a query that yields the highest key: 41 gives 42, and NULL, as MAX returns for an empty
// table, gives 1. The largest 64-bit value is refused because adding one would overflow.
Result<int64_t> nextAutoIncrement(firebird::Connection& fb, std::string_view query) {
  std::optional<int64_t> highest;
  BV_TRY(fb.QueryRow(query).Scan(highest), "");
  if (!highest) return int64_t{1};
  if (*highest == std::numeric_limits<int64_t>::max()) {
    return Error(fmt::format("the highest key {} cannot be increased", *highest));
  }
  return *highest + 1;
}

// Replaces each ":key" the payload knows with "?" and collects the values in the same order. "A =
// :id AND B = :id_line" becomes "A = ? AND B = ?" with two arguments; a key used twice is bound
// twice.
RenderedTemplate renderTemplate(std::string_view tmpl, const Row& payload) {
  RenderedTemplate out;
  out.Sql.reserve(tmpl.size());
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t colon = tmpl.find(':', i);
    if (colon == std::string_view::npos) break;
    out.Sql.append(tmpl.substr(i, colon - i));
    std::string_view rest = tmpl.substr(colon + 1);
    // The longest key that stands here as a whole name: with keys id and id_line, ":id_line"
    // is id_line, and ":idx" (no such key) is left alone.
    const Row::value_type* best = nullptr;
    for (const auto& entry : payload) {
      const std::string& key = entry.first;
      if (key.empty() || !rest.starts_with(key)) continue;
      if (key.size() < rest.size() && isNameChar(key.back()) && isNameChar(rest[key.size()])) {
        continue;
      }
      if (best == nullptr || key.size() > best->first.size()) best = &entry;
    }
    if (best == nullptr) {
      // The colon is kept as plain text and the scan resumes right after it.
      out.Sql.push_back(':');
      i = colon + 1;
      continue;
    }
    out.Sql.push_back('?');
    out.Args.push_back(best->second);
    i = colon + 1 + best->first.size();
  }
  if (i < tmpl.size()) out.Sql.append(tmpl.substr(i));
  return out;
}

namespace {

// Payload text is UTF-8: each column gets it in its own character set, the ERP's Windows-1252
// included.
class Utf8Args {
 public:
  // The former mode is remembered and put back by the destructor, so early error returns restore
  // it too.
  explicit Utf8Args(firebird::Connection& fb) : fb_(fb), was_(fb.UseUtf8Text(true)) {}
  ~Utf8Args() { fb_.UseUtf8Text(was_); }
  Utf8Args(const Utf8Args&) = delete;
  Utf8Args& operator=(const Utf8Args&) = delete;

 private:
  firebird::Connection& fb_;
  bool was_;
};

}  // namespace

// The result is the new row's key as text: the first RETURNING column if the mapping names any,
// otherwise the generated key. It is empty when neither applies.
Result<std::optional<std::string>> applyInsert(Engine& e, const SyncItem& item,
                                               const MappingConfig& m) {
  if (m.Columns.empty()) return Error("no columns configured for insert");
  std::vector<std::string_view> cols;
  std::vector<Value> args;
  std::optional<int64_t> generated;
  if (!m.PrimaryKey.empty() && !m.AutoIncrementQuery.empty()) {
    BV_TRY_ASSIGN(generated, nextAutoIncrement(*e.fb, m.AutoIncrementQuery),
                  "failed to generate primary key");
    cols.push_back(m.PrimaryKey);
    args.emplace_back(*generated);
  }
  for (const auto& [col, key] : m.Columns) {
    cols.push_back(col);
    // A key missing from the payload is inserted as NULL, whereas applyUpdate skips such a column.
    args.push_back(payloadValue(item.Payload, key));
  }
  // Sized from cols, so the generated key gets its mark as well.
  std::vector<std::string_view> marks(cols.size(), "?");
  std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", m.FirebirdTable,
                                fmt::join(cols, ", "), fmt::join(marks, ", "));

  if (!m.Returning.empty()) {
    sql = fmt::format("{} RETURNING {}", sql, fmt::join(m.Returning, ", "));
    if (e.OnStatement) e.OnStatement(item, sql, args);
    Utf8Args utf8(*e.fb);
    // The order of m.Returning matters, since this first value is taken as the key.
    Value returned;  // the first RETURNING column
    BV_TRY(e.fb->QueryRow(sql, args).Scan(returned), "insert returning failed");
    if (m.PrimaryKey.empty()) return std::optional<std::string>();
    if (returned.IsNull()) {
      Plog("⚠ Insert into {} returned no key for item {}", m.FirebirdTable, item.ID);
      return std::optional<std::string>();
    }
    return std::optional<std::string>(DbText(returned));
  }

  if (e.OnStatement) e.OnStatement(item, sql, args);
  Utf8Args utf8(*e.fb);
  BV_TRY(e.fb->Exec(sql, args), "");
  if (generated) return std::optional<std::string>(fmt::format("{}", *generated));
  return std::optional<std::string>();
}

Result<int64_t> applyUpdate(Engine& e, const SyncItem& item, const MappingConfig& m) {
  if (m.Where.empty()) return Error("update operation requires a where clause");
  if (m.Columns.empty()) return Error("no columns configured for update");
  std::vector<std::string> parts;
  std::vector<Value> args;
  for (const auto& [col, key] : m.Columns) {
    auto it = item.Payload.find(key);
    // An absent key leaves its column untouched; a key present with null sets the column to NULL.
    if (it == item.Payload.end()) continue;
    parts.push_back(fmt::format("{} = ?", col));
    args.push_back(it->second);
  }
  if (parts.empty()) return Error("no columns to update");
  RenderedTemplate where = renderTemplate(m.Where, item.Payload);
  // The where values must follow the SET values, because the SET marks come first in the
  // statement.
  for (Value& v : where.Args) args.push_back(std::move(v));
  std::string sql =
      fmt::format("UPDATE {} SET {} WHERE {}", m.FirebirdTable, fmt::join(parts, ", "), where.Sql);
  if (e.OnStatement) e.OnStatement(item, sql, args);
  Utf8Args utf8(*e.fb);
  return e.fb->ExecCount(sql, args);
}

Status applyDelete(Engine& e, const SyncItem& item, const MappingConfig& m) {
  // An item without a Firebird id succeeds with no statement run, even if the mapping has no where
  // clause.
  if (!hasFirebirdID(item.Payload)) return ok();
  if (m.Where.empty()) return Error("delete operation requires a where clause");
  RenderedTemplate where = renderTemplate(m.Where, item.Payload);
  std::string sql = fmt::format("DELETE FROM {} WHERE {}", m.FirebirdTable, where.Sql);
  if (e.OnStatement) e.OnStatement(item, sql, where.Args);
  Utf8Args utf8(*e.fb);
  return e.fb->Exec(sql, where.Args);
}

}  // namespace brisvane::outbound
