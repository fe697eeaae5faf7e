#include "state/failed_inbound.hpp"

#include <fmt/format.h>

#include "core/json.hpp"
#include "platform/platform.hpp"

namespace brisvane::state {
namespace {

Result<FailedCollection> decodeCollection(std::string_view data) {
  BV_TRY_ASSIGN(Value top, json::decode(data), "");
  FailedCollection c;
  // A null never comes from our own writes; reading it as empty beats failing every run.
  if (top.is_null()) return c;
  if (top.kind() != Value::Kind::row) {
    return Error(fmt::format("json: cannot unmarshal {} into the table map", json::json_kind(top)),
                 ErrorKind::parse);
  }
  for (auto& [table, entry] : top.as_row()) {
    TableFailed& tf = c[table];
    if (entry.is_null()) continue;
    if (entry.kind() != Value::Kind::row) return json::wrong_kind(table, entry, "object");
    auto it = entry.as_row().find("rows");
    if (it == entry.as_row().end() || it->second.is_null()) continue;
    Value& rows = it->second;
    if (rows.kind() != Value::Kind::list) return json::wrong_kind("rows", rows, "array");
    for (Value& r : rows.as_list()) {
      if (r.is_null()) {
        tf.Rows.emplace_back();
      } else if (r.kind() == Value::Kind::row) {
        tf.Rows.push_back(std::move(r.as_row()));
      } else {
        return json::wrong_kind("rows", r, "object");
      }
    }
  }
  return c;
}

}  // namespace

Result<std::string> EncodeFailedCollection(const FailedCollection& c) {
  std::string out;
  json::Writer w(out, true);
  w.begin_object();
  for (const auto& [table, tf] : c) {
    w.key(table);
    w.begin_object();
    w.key("rows");
    if (tf.Rows.empty()) {
      w.null();
    } else {
      w.begin_array();
      for (const Row& r : tf.Rows) {
        w.begin_object();
        for (const auto& [k, v] : r) {
          w.key(k);
          BV_TRY(w.value(v), "");
        }
        w.end_object();
      }
      w.end_array();
    }
    w.end_object();
  }
  w.end_object();
  return out;
}

Result<FailedCollection> FailedInbound::Load() {
  std::lock_guard lock(mu);
  auto data = platform::read_file(path);
  if (!data) {
    if (data.error().kind() == ErrorKind::not_found) return FailedCollection{};
    return std::move(data.error()).wrap("failed to read failed inbound state");
  }
  if (data->empty()) return FailedCollection{};
  BV_TRY_ASSIGN(FailedCollection c, decodeCollection(*data),
                "failed to decode failed inbound state");
  return c;
}

Status FailedInbound::Save(const FailedCollection& c) {
  std::lock_guard lock(mu);
  BV_TRY_ASSIGN(std::string data, EncodeFailedCollection(c),
                "failed to encode failed inbound state");
  BV_TRY(platform::write_file_atomic(path, data, 0644), "failed to write failed inbound state");
  return ok();
}

Status FailedInbound::AddRows(std::string_view table, const std::vector<Row>& rows) {
  BV_TRY_ASSIGN(FailedCollection c, Load(), "");
  auto it = c.find(table);
  if (it == c.end()) it = c.emplace(std::string(table), TableFailed{}).first;
  std::vector<Row>& kept = it->second.Rows;
  // A row rejected on every run would otherwise gain a copy per run.
  for (const Row& r : rows) {
    if (!containsRow(kept, r)) kept.push_back(r);
  }
  return Save(c);
}

Status FailedInbound::RemoveRows(std::string_view table, const std::vector<Row>& rows) {
  if (rows.empty()) return ok();
  BV_TRY_ASSIGN(FailedCollection c, Load(), "");
  auto it = c.find(table);
  if (it == c.end()) return ok();
  std::vector<Row> remaining;
  for (Row& r : it->second.Rows) {
    if (!containsRow(rows, r)) remaining.push_back(std::move(r));
  }
  if (remaining.empty()) {
    c.erase(it);
  } else {
    it->second.Rows = std::move(remaining);
  }
  return Save(c);
}

Result<std::unique_ptr<FailedInbound>> NewFailedInbound(std::string_view fileName) {
  BV_TRY_ASSIGN(std::string home, platform::home_dir(), "failed to get home dir");
  const std::string dir = platform::join_path(home, ".brisvane");
  BV_TRY(platform::make_dirs(dir, 0755), "failed to create state dir");
  return std::make_unique<FailedInbound>(platform::join_path(dir, fileName));
}

Result<std::unique_ptr<FailedInbound>> NewDefaultFailedInbound() {
  return NewFailedInbound("failed_inbound.json");
}

std::string FailedInboundFileName(std::string_view tenantID, bool severalCompanies) {
  if (!severalCompanies) return "failed_inbound.json";
  std::string name = "failed_inbound_";
  for (char ch : tenantID) {
    const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                      (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    name.push_back(keep ? ch : '_');
  }
  name += ".json";
  return name;
}

bool mapsEqual(const Row& a, const Row& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, va] : a) {
    auto it = b.find(k);
    if (it == b.end()) return false;
    const Value& vb = it->second;
    // The text form of null could match a text that merely reads like it.
    if (va.is_null() || vb.is_null()) {
      if (va.is_null() != vb.is_null()) return false;
      continue;
    }
    if (to_text(va) != to_text(vb)) return false;
  }
  return true;
}

bool containsRow(const std::vector<Row>& rows, const Row& row) {
  for (const Row& r : rows) {
    if (mapsEqual(r, row)) return true;
  }
  return false;
}

}  // namespace brisvane::state
