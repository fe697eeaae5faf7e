// Loading the engine and applying a batch, item by item.
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/strings.hpp"
#include "outbound/internal.hpp"

namespace brisvane::outbound {

Result<Engine> NewEngine(firebird::Connection& fb, std::string_view mappingsDir) {
  BV_TRY_ASSIGN(MappingTable mappings, loadMappings(mappingsDir), "");
  Engine e;
  e.fb = &fb;
  e.mappings = std::move(mappings);
  return e;
}

ApplyResult Engine::Apply(std::vector<SyncItem>& items) {
  ApplyResult r;
  for (SyncItem& item : items) {
    auto m = mappings.find(item.TableName);
    if (m == mappings.end()) {
      plog("No outbound mapping for table {}, skipping item {}", item.TableName, item.ID);
      r.Done.push_back(item.ID);
      continue;
    }
    auto key = applyItem(*this, item, m->second);
    if (!key) {
      plog("Outbound sync failed for item {} ({}): {}", item.ID, item.TableName,
           key.error().message());
      r.Retry.push_back(item.ID);
      continue;
    }
    r.Done.push_back(item.ID);
    if (*key) r.Resolved.push_back({item.ID, item.TableName, item.RecordID, std::move(**key)});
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
    BV_TRY(enrichTimeEntryPhotoPayload(payload, item.Action, e.imageTimeout),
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
