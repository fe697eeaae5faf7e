// One outbound run: fetch, apply, acknowledge, with the tenant's journal.
#include "core/log.hpp"
#include "core/time.hpp"
#include "outbound/engine.hpp"

namespace brisvane::outbound {

// Runs one batch from settling to acknowledgement. RunSync first settles what an interrupted batch
// left in limbo, then fetches, applies and acknowledges, and only then tells the journal which ids
// were acknowledged. The engine borrows the journal for settling and applying and gets its own
// pointer back each time. SettleInterrupted does the first step alone, with a journal and engine
// of its own.
Status RunSync(const Client& client, Engine& engine, RunCounts* counts) {
  std::optional<Journal> owned;
  Journal* journal = engine.journal;
  if (journal == nullptr) {
    BV_TRY_ASSIGN(std::string path, JournalPath(client.State, client.TenantName),
                  "failed to open outbound journal");
    BV_TRY_ASSIGN(Journal j,
                  Journal::Open(std::move(path), UnixSeconds(Now()), engine.RedeliveryWindow), "");
    owned = std::move(j);
    journal = &*owned;
  }
  std::optional<Journal> copy;
  // A rollback run works on a copy, so what it records does not go into the journal it was taken
  // from.
  if (engine.RollBack) {
    copy = journal->InMemory();
    journal = &*copy;
  }

  Journal* before = engine.journal;
  engine.journal = journal;
  if (engine.tenant.empty()) engine.tenant = client.TenantName;
  Status settled = engine.SettleLimbo();
  // Restored before the error check can return, because journal may point at a local that dies
  // with this call.
  engine.journal = before;
  BV_TRY(settled, "failed to settle an interrupted outbound batch");

  BV_TRY_ASSIGN(std::vector<SyncItem> items, client.FetchPending(kDefaultFetchLimit), "");
  if (items.empty()) {
    Plog("No outbound sync items pending");
    return ok();
  }
  Plog("Fetched {} outbound sync item(s)", items.size());

  engine.journal = journal;
  ApplyResult r = engine.Apply(items);
  engine.journal = before;

  // Items that could not be answered come back too: they count as to retry.
  if (counts != nullptr) *counts = {r.Done.size(), r.Retry.size() + r.Unanswered};
  if (r.Done.empty() && r.Retry.empty()) {
    if (r.Halted) return r.Halted->wrap("outbound batch stopped early");
    return ok();
  }
  // If this fails, the function returns before the journal marks the ids as acknowledged, so their
  // entries stay for a redelivery.
  BV_TRY(client.Ack(r.Done, r.Retry, r.Resolved), "");
  Plog("Outbound sync {}: {} done, {} retry, {} resolved",
       engine.RollBack ? "rolled back, acknowledgement not sent" : "acked", r.Done.size(),
       r.Retry.size(), r.Resolved.size());
  std::vector<std::string> acked = r.Done;
  acked.insert(acked.end(), r.Retry.begin(), r.Retry.end());
  // Left behind, the entries only make redelivered ids look applied; they age out.
  if (Status st = journal->Acknowledged(acked, UnixSeconds(Now())); !st) {
    Plog("⚠ {}", st.error().message());
  }
  // An early stop is reported only now, after the finished items were acknowledged.
  if (r.Halted) return r.Halted->wrap("outbound batch stopped early");
  return ok();
}

}  // namespace brisvane::outbound

namespace brisvane::outbound {

Status SettleInterrupted(firebird::Connection& fb, const state::StateDir& dir,
                         std::string_view tenant) {
  BV_TRY_ASSIGN(std::string path, JournalPath(dir, tenant), "failed to open outbound journal");
  BV_TRY_ASSIGN(Journal j, Journal::Open(std::move(path), UnixSeconds(Now())), "");
  Engine e;
  e.fb = &fb;
  e.journal = &j;
  e.tenant = std::string(tenant);
  BV_TRY(e.SettleLimbo(), "failed to settle an interrupted outbound batch");
  return ok();
}

}  // namespace brisvane::outbound
