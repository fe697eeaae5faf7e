// Loading the engine and applying a batch, item by item.
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "outbound/internal.hpp"

namespace brisvane::outbound {

Result<Engine> NewEngine(firebird::Connection& fb, std::string_view mappingsDir) {
  RefusedTable refused;
  BV_TRY_ASSIGN(MappingTable mappings, loadMappings(mappingsDir, &refused), "");
  Engine e;
  e.fb = &fb;
  e.mappings = std::move(mappings);
  e.refused = std::move(refused);
  return e;
}

namespace {

// An item for a record whose key an earlier item produced: applied with that key.
Result<std::optional<std::string>> applyWithKnownKey(Engine& e, SyncItem& item,
                                                     const MappingConfig& m,
                                                     const std::string& key) {
  plog("Outbound item {} ({}) is for record {}, already inserted as {}; applying it to that row",
       item.ID, item.TableName, item.RecordID, key);
  item.Payload["firebird_id"] = Value(key);
  const bool isDelete = ascii_lower(item.Action) == "delete";
  if (!isDelete && ascii_lower(m.Operation) == "insert") {
    plog("⚠ Outbound item {} ({}) not applied: its mapping only inserts, and record {} is row {}",
         item.ID, item.TableName, item.RecordID, key);
    return std::optional<std::string>(key);
  }
  BV_TRY(applyItem(e, item, m), "");
  if (isDelete) return std::optional<std::string>();
  return std::optional<std::string>(key);
}

}  // namespace

ApplyResult Engine::Apply(std::vector<SyncItem>& items) {
  Journal batchOnly;
  Journal& j = journal != nullptr ? *journal : batchOnly;
  const int64_t at = unix_seconds(now());
  ApplyResult r;
  for (SyncItem& item : items) {
    if (const JournalItem* done = j.Find(item.ID); done != nullptr && done->Outcome == "done") {
      plog("Outbound item {} ({}) was applied before; acknowledging its recorded outcome", item.ID,
           item.TableName);
      r.Done.push_back(item.ID);
      if (!done->FirebirdID.empty()) {
        r.Resolved.push_back({item.ID, done->Table, done->RecordID, done->FirebirdID});
      }
      continue;
    }
    if (auto bad = refused.find(item.TableName); bad != refused.end()) {
      plog("Outbound item {} ({}) kept for retry: its mapping file is refused ({})", item.ID,
           item.TableName, bad->second);
      r.Retry.push_back(item.ID);
      continue;
    }
    auto m = mappings.find(item.TableName);
    if (m == mappings.end()) {
      plog("No outbound mapping for table {}, skipping item {}", item.TableName, item.ID);
      r.Done.push_back(item.ID);
      continue;
    }
    std::optional<std::string> known;
    if (!hasFirebirdID(item.Payload)) known = j.KeyFor(item.TableName, item.RecordID, at);
    auto key = known ? applyWithKnownKey(*this, item, m->second, *known)
                     : applyItem(*this, item, m->second);

    JournalItem outcome{"done", item.TableName, item.RecordID, "", at};
    if (!key) {
      plog("Outbound sync failed for item {} ({}): {}", item.ID, item.TableName,
           key.error().message());
      r.Retry.push_back(item.ID);
      outcome.Outcome = "retry";
    } else {
      r.Done.push_back(item.ID);
      if (*key) {
        r.Resolved.push_back({item.ID, item.TableName, item.RecordID, **key});
        outcome.FirebirdID = **key;
      }
    }
    if (Status st = j.Record(item.ID, std::move(outcome)); !st) {
      plog("✗ Outbound batch stopped after item {}: {}", item.ID, st.error().message());
      r.Halted = st.error();
      break;
    }
  }
  return r;
}

Result<std::optional<std::string>> applyItem(Engine& e, SyncItem& item, const MappingConfig& m) {
  if (ascii_lower(item.Action) == "delete") {
    BV_TRY(applyDelete(e, item, m), "");
    return std::optional<std::string>();
  }

  const std::string op = ascii_lower(m.Operation);
  Row& payload = item.Payload;
  if (item.TableName == "order_lines") {
    enrichOrderLinePayload(payload, *e.fb);
    if (op == "upsert" && !hasFirebirdID(payload)) {
      payload["ordena"] =
          Value(nextOrderLinePosition(*e.fb, lookupKey(payload, "chapter_firebird_id")));
    }
  }
  for (const auto& [key, value] : m.Defaults) {
    if (!payload.contains(key)) payload.emplace(key, value);
  }
  if (item.TableName == "time_entries") enrichTimeEntryPayload(payload, *e.fb);
  if (item.TableName == "time_entry_photos") {
    BV_TRY(enrichTimeEntryPhotoPayload(payload, item.Action, e.imageTimeout, e.imageMaxBytes),
           "failed to enrich time entry photo payload");
  }

  std::string resolved = op;
  if (op == "upsert") resolved = hasFirebirdID(payload) ? "update" : "insert";
  if (resolved == "insert") return applyInsert(e, item, m);
  if (resolved == "update") {
    BV_TRY(applyUpdate(e, item, m), "");
    return std::optional<std::string>();
  }
  return Error(fmt::format("unsupported operation: {}", m.Operation));
}

}  // namespace brisvane::outbound
