// The outbound journal file: load, record, acknowledge.
#include "outbound/journal.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/json.hpp"
#include "core/value.hpp"
#include "platform/platform.hpp"

namespace brisvane::outbound {
namespace {

Error notObject(std::string_view where, const Value& v) {
  return Error(fmt::format("json: cannot unmarshal {} into {}", json::JsonKind(v), where),
               ErrorKind::parse);
}

// Fills the item field by field and checks the outcome last, so an outcome left empty is rejected
// like an unknown word. The error makes Open fail for the whole file; a bad item is not skipped.
Status readItem(const Value& v, JournalItem& item) {
  if (v.kind() != Value::Kind::row) return notObject("a journal item", v);
  json::RecordReader r(v.AsRow());
  BV_TRY(r.Text("outcome", item.Outcome), "");
  BV_TRY(r.Text("table", item.Table), "");
  BV_TRY(r.Text("record_id", item.RecordID), "");
  BV_TRY(r.Text("firebird_id", item.FirebirdID), "");
  BV_TRY(r.Integer("at", item.At), "");
  if (item.Outcome != "done" && item.Outcome != "retry") {
    return Error(fmt::format("unknown outcome \"{}\"", item.Outcome), ErrorKind::parse);
  }
  return ok();
}

// The comparison is strict, so an entry exactly as old as the window is kept. With the 7-day
// window of 604800 s, an entry from 1000 still counts at 605800 and is expired at 605801. A time
// later than nowUnix gives a negative age and is kept.
bool expired(int64_t at, int64_t nowUnix, std::chrono::seconds window) {
  return nowUnix - at > window.count();
}

}  // namespace

Result<std::string> JournalPath(const state::StateDir& dir, std::string_view tenant) {
  BV_TRY(dir.Create(), "failed to create state dir");
  return dir.TenantFilePath(state::TenantFile::journal, tenant);
}

std::string JournalFileName(std::string_view tenant) {
  return state::StateDir::TenantFileName(state::TenantFile::journal, tenant);
}

Result<Journal> Journal::Open(std::string path, int64_t nowUnix, std::chrono::seconds window) {
  Journal j;
  j.path_ = std::move(path);
  auto data = platform::read_state_file(j.path_);
  if (!data) {
    if (data.error().kind() == ErrorKind::not_found) return j;
    return std::move(data.error()).wrap(fmt::format("failed to read outbound journal {}", j.path_));
  }
  // Empty text is not a JSON document, so this case has to be settled before the decoder sees it.
  if (data->empty()) return j;

  // A lambda, so that a failure at any depth leaves through one place, where the path is added to
  // the message. Entries already put in j by then are dropped with it: Open returns a complete
  // journal or an error.
  auto decode = [&]() -> Status {
    BV_TRY_ASSIGN(Value top, json::Decode(*data), "");
    if (top.IsNull()) return ok();
    if (top.kind() != Value::Kind::row) return notObject("the journal", top);
    const Row& obj = top.AsRow();
    if (auto it = obj.find("items"); it != obj.end() && !it->second.IsNull()) {
      if (it->second.kind() != Value::Kind::row) return notObject("items", it->second);
      for (const auto& [id, v] : it->second.AsRow()) {
        JournalItem item;
        BV_TRY(readItem(v, item), fmt::format("item {}", id));
        // Age is looked at only after the item has been read, so a malformed item fails the load
        // even when it would have expired.
        if (!expired(item.At, nowUnix, window)) j.items_.emplace(id, std::move(item));
      }
    }
    if (auto it = obj.find("keys"); it != obj.end() && !it->second.IsNull()) {
      if (it->second.kind() != Value::Kind::row) return notObject("keys", it->second);
      for (const auto& [table, records] : it->second.AsRow()) {
        if (records.kind() != Value::Kind::row) return notObject("a table's keys", records);
        for (const auto& [record, v] : records.AsRow()) {
          if (v.kind() != Value::Kind::row) return notObject("a key", v);
          JournalKey k;
          json::RecordReader r(v.AsRow());
          BV_TRY(r.Text("firebird_id", k.FirebirdID), "");
          BV_TRY(r.Integer("at", k.At), "");
          // Set before the field is read because JournalKey starts out as false, and an
          // unacknowledged key is exempt from expiry.
          k.Acked = true;
          BV_TRY(r.Boolean("acked", k.Acked), "");
          // Until the backend has the key, an item of any age may still need it.
          if (k.FirebirdID.empty() || (k.Acked && expired(k.At, nowUnix, window))) continue;
          j.keys_[table][record] = k;
        }
      }
    }
    if (auto it = obj.find("prepared"); it != obj.end() && !it->second.IsNull()) {
      if (it->second.kind() != Value::Kind::row) return notObject("prepared", it->second);
      // The transaction names are themselves the keys here, so the reader gets the whole object
      // and is asked for each name in turn.
      json::RecordReader r(it->second.AsRow());
      for (const auto& [name, v] : it->second.AsRow()) {
        int64_t at = 0;
        BV_TRY(r.Integer(name, at), "");
        // Kept whatever their age: dropping one would roll back a recorded batch.
        j.prepared_.emplace(name, at);
      }
    }
    return ok();
  };
  BV_TRY(decode(), fmt::format("failed to decode outbound journal {}", j.path_));
  return j;
}

const JournalItem* Journal::Find(std::string_view queueID) const {
  auto it = items_.find(queueID);
  return it == items_.end() ? nullptr : &it->second;
}

// Renewing changes the key in memory only; the new time reaches the file with the next save. The
// key is returned whether or not it is acknowledged.
std::optional<std::string> Journal::KeyFor(std::string_view table, std::string_view recordID,
                                           int64_t nowUnix) {
  if (recordID.empty()) return std::nullopt;
  auto t = keys_.find(table);
  if (t == keys_.end()) return std::nullopt;
  auto k = t->second.find(recordID);
  if (k == t->second.end()) return std::nullopt;
  k->second.At = nowUnix;
  return k->second.FirebirdID;
}

// When the write fails the item stays in memory, so Find returns it although the file may not hold
// it.
Status Journal::Record(std::string_view queueID, JournalItem item) {
  Put(queueID, std::move(item));
  return save();
}

void Journal::Put(std::string_view queueID, JournalItem item) {
  // Without a record id there is nothing to recognise a later item by.
  if (!item.FirebirdID.empty() && !item.RecordID.empty()) {
    // Replaces the whole key entry, which puts Acked back to false: a newly recorded key has not
    // been reported yet. It must run before the item is moved into items_ below. An item without a
    // firebird_id skips this and leaves a key recorded earlier in place.
    keys_[item.Table][item.RecordID] = JournalKey{item.FirebirdID, item.At};
  }
  // A later outcome replaces the earlier one, as when a "retry" is applied again and ends as
  // "done".
  items_.insert_or_assign(std::string(queueID), std::move(item));
}

// Changes memory only, so a save must follow for the file to forget the key. A table left without
// keys is removed as well, which keeps empty objects out of the file.
void Journal::ForgetKey(std::string_view table, std::string_view recordID) {
  auto t = keys_.find(table);
  if (t == keys_.end()) return;
  if (auto k = t->second.find(recordID); k != t->second.end()) t->second.erase(k);
  if (t->second.empty()) keys_.erase(t);
}

Status Journal::Acknowledged(const std::vector<std::string>& queueIDs, int64_t nowUnix) {
  size_t removed = 0;
  for (const std::string& id : queueIDs) {
    auto it = items_.find(id);
    if (it == items_.end()) continue;
    const JournalItem& item = it->second;
    if (auto t = keys_.find(item.Table); t != keys_.end() && !item.FirebirdID.empty()) {
      // The key may have been replaced since this item was recorded. An acknowledgement vouches
      // only for the key its own item reported, so a different one stays unacknowledged.
      if (auto k = t->second.find(item.RecordID);
          k != t->second.end() && k->second.FirebirdID == item.FirebirdID) {
        k->second.Acked = true;
        // The maximum keeps the time from going backwards: with a key last used at 500, the
        // default nowUnix of 0 leaves 500, and 900 moves it to 900.
        k->second.At = std::max(k->second.At, nowUnix);
      }
    }
    // `item` refers into this entry, so erasing has to come after the key has been updated.
    items_.erase(it);
    ++removed;
  }
  // Keys change only together with an item that is removed, so this count also covers them. Ids
  // the journal does not know cause no write.
  if (removed == 0) return ok();
  return save();
}

// Field names are written in alphabetical order by hand, and the maps iterate in byte order, so
// equal journals encode to equal bytes. A new field belongs at its sorted place, and Open must
// read it too.
std::string Journal::Encode() const {
  std::string out;
  json::Writer w(out, /*indent=*/true);
  w.BeginObject();
  w.key("items");
  w.BeginObject();
  for (const auto& [id, item] : items_) {
    w.key(id);
    w.BeginObject();
    w.key("at");
    w.Integer(item.At);
    w.key("firebird_id");
    w.String(item.FirebirdID);
    w.key("outcome");
    w.String(item.Outcome);
    w.key("record_id");
    w.String(item.RecordID);
    w.key("table");
    w.String(item.Table);
    w.EndObject();
  }
  w.EndObject();
  w.key("keys");
  w.BeginObject();
  for (const auto& [table, records] : keys_) {
    w.key(table);
    w.BeginObject();
    for (const auto& [record, k] : records) {
      w.key(record);
      w.BeginObject();
      w.key("acked");
      w.Boolean(k.Acked);
      w.key("at");
      w.Integer(k.At);
      w.key("firebird_id");
      w.String(k.FirebirdID);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
  if (!prepared_.empty()) {
    w.key("prepared");
    w.BeginObject();
    for (const auto& [name, at] : prepared_) {
      w.key(name);
      w.Integer(at);
    }
    w.EndObject();
  }
  w.EndObject();
  return out;
}

Status Journal::save() const {
  // This lets a memory-only journal, including a copy from InMemory, go through Record and
  // Acknowledged without touching a file.
  if (path_.empty()) return ok();
  BV_TRY(platform::write_file_atomic(path_, Encode(), 0600),
         fmt::format("failed to write outbound journal {}", path_));
  return ok();
}

}  // namespace brisvane::outbound
