// Loading the engine and applying a batch, item by item.
#include <fmt/format.h>

#include <memory>
#include <random>
#include <set>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "firebird/connection.hpp"
#include "outbound/internal.hpp"
#include "platform/platform.hpp"

namespace brisvane::outbound {

Result<Engine> NewEngine(firebird::Connection& fb, std::string_view mappingsDir) {
  RefusedTable refused;
  BV_TRY_ASSIGN(MappingTable mappings, LoadMappings(mappingsDir, &refused), "");
  Engine e;
  e.fb = &fb;
  e.mappings = std::move(mappings);
  e.Refused = std::move(refused);
  return e;
}

namespace {

// An item for a record whose key an earlier item produced: applied with that key. When the
// update finds no row (the database was restored from a copy older than the key), the key is
// stale: the item becomes an insert again and the key is forgotten.
Result<std::optional<std::string>> applyWithKnownKey(Engine& e, Journal& j, SyncItem& item,
                                                     const MappingConfig& m,
                                                     const std::string& key) {
  Plog("Outbound item {} ({}) is for record {}, already inserted as {}; applying it to that row",
       item.ID, item.TableName, item.RecordID, key);
  item.Payload["firebird_id"] = Value(key);
  const bool isDelete = AsciiLower(item.Action) == "delete";
  const std::string op = AsciiLower(m.Operation);
  if (!isDelete && op == "insert") {
    Plog("⚠ Outbound item {} ({}) not applied: its mapping only inserts, and record {} is row {}",
         item.ID, item.TableName, item.RecordID, key);
    return std::optional<std::string>(key);
  }
  int64_t updated = -1;
  BV_TRY(applyItem(e, item, m, &updated), "");
  if (isDelete) return std::optional<std::string>();
  if (updated != 0) return std::optional<std::string>(key);

  Plog("⚠ Outbound item {} ({}): row {} of record {} no longer exists; inserting it again", item.ID,
       item.TableName, key, item.RecordID);
  j.ForgetKey(item.TableName, item.RecordID);
  item.Payload.erase("firebird_id");
  if (op == "upsert") return applyItem(e, item, m);
  return applyInsert(e, item, m);
}

std::string newTransactionName() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}{:08x}{:08x}", rd(), rd(), rd(), rd());
}

constexpr std::string_view kDescriptionPrefix = "brisvane-cli outbound ";

}  // namespace

std::string BatchDescription(std::string_view name, std::string_view tenant, const Journal& j,
                             const std::vector<std::string>& ids) {
  std::string out(kDescriptionPrefix);
  json::Writer w(out);
  w.BeginObject();
  w.key("agent");
  w.String(platform::host_name());
  w.key("journal");
  w.String(j.Path());
  w.key("tenant");
  w.String(tenant);
  w.key("transaction");
  w.String(name);
  w.key("queue");
  w.StringListOrNull(ids);
  w.EndObject();
  return out;
}

namespace {

// The transaction name when the description is one of this agent's for journal `j`.
std::optional<std::string> ownTransaction(std::string_view description, const Journal& j) {
  if (!description.starts_with(kDescriptionPrefix)) return std::nullopt;
  auto v = json::Decode(description.substr(kDescriptionPrefix.size()));
  if (!v || v->kind() != Value::Kind::row) return std::nullopt;
  json::RecordReader r(v->AsRow());
  std::string agent, journal, name;
  if (!r.Text("agent", agent) || !r.Text("journal", journal) || !r.Text("transaction", name)) {
    return std::nullopt;
  }
  if (agent != platform::host_name() || journal != j.Path() || name.empty()) return std::nullopt;
  return name;
}

constexpr std::string_view kItemSavepoint = "BRISVANE_ITEM";

bool knownAction(std::string_view action) {
  const std::string a = AsciiLower(action);
  return a == "insert" || a == "update" || a == "upsert" || a == "delete";
}

struct Outcome {
  bool Done = false;
  bool applied = false;  // wrote in the batch's transaction
  std::optional<ResolvedFirebirdID> Resolved;
};

}  // namespace

Status Engine::SettleLimbo() {
  if (fb == nullptr || journal == nullptr || journal->Path().empty()) return ok();
  BV_TRY_ASSIGN(std::vector<firebird::LimboTransaction> limbo, fb->LimboTransactions(), "");
  for (const firebird::LimboTransaction& t : limbo) {
    std::optional<std::string> name = ownTransaction(t.Description, *journal);
    if (!name) continue;
    const bool commit = journal->IsPrepared(*name);
    BV_TRY(fb->SettleLimbo(t.id, commit),
           fmt::format("failed to settle outbound transaction {} in limbo", t.id));
    Plog("Outbound transaction {} left in limbo by an interrupted run: {}", t.id,
         commit ? "committed, its outcomes were recorded" : "rolled back, nothing was recorded");
  }
  // Every name still recorded belongs to a transaction that is finished now.
  journal->ClearPrepared();
  return ok();
}

ApplyResult Engine::Apply(std::vector<SyncItem>& items) {
  Journal batchOnly;
  Journal& j = journal != nullptr ? *journal : batchOnly;
  const int64_t at = UnixSeconds(Now());
  ApplyResult r;
  // Restored when the batch's writes are not committed: its keys and outcomes did not happen.
  const Journal before = j;

  std::vector<std::string> order;  // queue ids, first occurrence first
  std::map<std::string, Outcome, std::less<>> outcomes;
  std::set<std::string, std::less<>> fromJournal;

  std::unique_ptr<firebird::Transaction> tx;
  std::optional<Error> txError;
  bool anyApplied = false;

  // Once the link to the server is gone no item can be applied: the batch stops there.
  std::optional<Error> lost;

  for (SyncItem& item : items) {
    if (item.ID.empty()) {
      // Without an id there is nothing to answer: the backend keeps it and hands it out again.
      Plog("✗ Outbound item without an id ({}) skipped: {}",
           item.TableName.empty() ? std::string("no table") : item.TableName,
           item.DecodeError.empty() ? std::string("its id is empty") : item.DecodeError);
      ++r.Unanswered;
      continue;
    }
    const bool repeated = outcomes.contains(item.ID);
    if (!repeated) order.push_back(item.ID);
    Outcome& o = outcomes[item.ID];
    // An earlier run applied every occurrence of the id; only the acknowledgement was lost.
    if (fromJournal.contains(item.ID)) continue;
    if (const JournalItem* done = j.Find(item.ID);
        !repeated && done != nullptr && done->Outcome == "done") {
      Plog("Outbound item {} ({}) was applied before; acknowledging its recorded outcome", item.ID,
           item.TableName);
      fromJournal.insert(item.ID);
      o.Done = true;
      if (!done->FirebirdID.empty()) {
        o.Resolved = ResolvedFirebirdID{item.ID, done->Table, done->RecordID, done->FirebirdID};
      }
      continue;
    }
    if (!item.DecodeError.empty()) {
      Plog("✗ Outbound item {} ({}) cannot be read, answered retry: {}", item.ID, item.TableName,
           item.DecodeError);
      o = Outcome{};
      continue;
    }
    if (auto bad = Refused.find(item.TableName); bad != Refused.end()) {
      Plog("Outbound item {} ({}) kept for retry: its mapping file is refused ({})", item.ID,
           item.TableName, bad->second);
      o = Outcome{};
      continue;
    }
    // What the agent cannot apply is answered retry, never done: done would drop it.
    auto m = mappings.find(item.TableName);
    std::string unusable;
    if (m == mappings.end()) {
      unusable = fmt::format("no outbound mapping file for table \"{}\"", item.TableName);
    } else if (!knownAction(item.Action)) {
      unusable =
          fmt::format("unknown action \"{}\" (insert, update, upsert or delete)", item.Action);
    } else if (!item.HasPayload) {
      unusable = "the item has no payload";
    }
    if (!unusable.empty()) {
      Plog("✗ Outbound item {} ({}) kept for retry: {}", item.ID, item.TableName, unusable);
      o = Outcome{};
      continue;
    }
    if (lost) {
      o = Outcome{};
      continue;
    }

    Status st = ok();
    if (!tx && !txError) {
      auto t = fb->Begin();
      if (t) {
        tx = std::move(*t);
      } else {
        txError = t.error();
      }
    }
    if (txError) st = *txError;
    if (st) st = tx->Savepoint(kItemSavepoint);
    Result<std::optional<std::string>> key = std::optional<std::string>();
    if (st) {
      std::optional<std::string> known;
      if (!hasFirebirdID(item.Payload)) known = j.KeyFor(item.TableName, item.RecordID, at);
      key = known ? applyWithKnownKey(*this, j, item, m->second, *known)
                  : applyItem(*this, item, m->second);
      if (!key) {
        st = key.error();
        // Whatever the item wrote before it failed goes with it.
        if (Status back = tx->RollbackTo(kItemSavepoint); !back) {
          Plog("⚠ Outbound item {}: undoing its writes failed: {}", item.ID,
               back.error().message());
        }
      }
    }
    JournalItem rec{"done", item.TableName, item.RecordID, "", at};
    if (!st) {
      Plog("Outbound sync failed for item {} ({}): {}", item.ID, item.TableName,
           st.error().message());
      o = Outcome{};
      rec.Outcome = "retry";
      if (Status alive = fb->Ping(); !alive) {
        lost = st.error().wrap("lost the Firebird connection");
      }
    } else {
      o = Outcome{true, true, std::nullopt};
      anyApplied = true;
      if (*key) {
        o.Resolved = ResolvedFirebirdID{item.ID, item.TableName, item.RecordID, **key};
        rec.FirebirdID = **key;
      }
    }
    j.Put(item.ID, std::move(rec));
  }

  // The batch's writes: prepared, recorded with the transaction's name, committed.
  std::optional<Error> failed;  // nothing of the batch was committed
  bool uncertain = false;       // recorded, but the commit's fate is unknown
  if (lost) {
    // Nothing of the batch can be committed now; the server rolls it back.
    if (tx) (void)tx->Rollback();
    j = before;
    failed = lost;
    r.Halted = lost;
    Plog("✗ Outbound batch stopped, every item not yet done is left for retry: {}",
         lost->message());
  } else if (tx && anyApplied && RollBack) {
    (void)tx->Rollback();
  } else if (tx && anyApplied) {
    const bool durable = !j.Path().empty();
    const std::string name = newTransactionName();
    std::vector<std::string> ids;
    for (const std::string& id : order) {
      if (outcomes[id].applied) ids.push_back(id);
    }
    if (durable) {
      if (Status st = tx->Prepare(BatchDescription(name, tenant, j, ids)); !st) {
        failed = std::move(st.error()).wrap("failed to prepare the outbound batch");
      }
    }
    if (!failed) {
      if (durable) j.AddPrepared(name, at);
      if (Status st = j.Save(); !st) {
        failed = st.error();
        r.Halted = st.error();
      }
    }
    if (!failed) {
      if (Status st = tx->Commit(); !st) {
        // Prepared and recorded: the next start commits it if it is still in limbo.
        Plog("✗ Outbound batch recorded but its commit failed: {}", st.error().message());
        r.Halted = st.error().wrap("failed to commit the outbound batch");
        uncertain = true;
      }
    }
    if (failed) {
      (void)tx->Rollback();
      j = before;
      Plog("✗ Outbound batch not committed, its {} applied item(s) will be retried: {}", ids.size(),
           failed->message());
    }
  } else {
    if (tx) (void)tx->Rollback();
    if (!RollBack) {
      if (Status st = j.Save(); !st) r.Halted = st.error();
    }
  }

  for (const std::string& id : order) {
    const Outcome& o = outcomes[id];
    // The recorded outcome is acknowledged by a later run, once the batch is settled.
    if (uncertain && o.applied) continue;
    if (o.Done && !(failed && o.applied)) {
      r.Done.push_back(id);
      if (o.Resolved) r.Resolved.push_back(*o.Resolved);
    } else {
      r.Retry.push_back(id);
    }
  }
  return r;
}

Result<std::optional<std::string>> applyItem(Engine& e, SyncItem& item, const MappingConfig& m,
                                             int64_t* updated) {
  if (AsciiLower(item.Action) == "delete") {
    BV_TRY(applyDelete(e, item, m), "");
    return std::optional<std::string>();
  }

  const std::string op = AsciiLower(m.Operation);
  Row& payload = item.Payload;
  if (item.TableName == "order_lines") {
    enrichOrderLinePayload(payload, *e.fb);
    if (op == "upsert" && !hasFirebirdID(payload)) {
      payload["ordena"] =
          Value(nextOrderLinePosition(*e.fb, LookupKey(payload, "chapter_firebird_id")));
    }
  }
  for (const auto& [key, value] : m.Defaults) {
    if (!payload.contains(key)) payload.emplace(key, value);
  }
  if (item.TableName == "time_entries") enrichTimeEntryPayload(payload, *e.fb);
  if (item.TableName == "time_entry_photos") {
    BV_TRY(enrichTimeEntryPhotoPayload(payload, item.Action, e.ImageTimeout, e.ImageMaxBytes),
           "failed to enrich time entry photo payload");
  }

  std::string resolved = op;
  if (op == "upsert") resolved = hasFirebirdID(payload) ? "update" : "insert";
  if (resolved == "insert") return applyInsert(e, item, m);
  if (resolved == "update") {
    BV_TRY_ASSIGN(int64_t n, applyUpdate(e, item, m), "");
    if (updated != nullptr) *updated = n;
    return std::optional<std::string>();
  }
  return Error(fmt::format("unsupported operation: {}", m.Operation));
}

}  // namespace brisvane::outbound
