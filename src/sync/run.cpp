// The inbound run of one company, and the retry of rows kept from earlier runs.

#include <fmt/format.h>

#include <algorithm>

#include "core/log.hpp"
#include "sync/engine.hpp"
#include "sync/kept_rows.hpp"

namespace brisvane::sync {

// `lg` and `failed` may be null: RetryFailedInbound tests both before use, and without a store of
// failed rows it has nothing to do.
Engine NewEngine(api::Client& apiClient, firebird::Connection& fb, logger::Logger* lg,
                 state::FailedInbound* failed, std::string tenantID, std::string companyName) {
  // The braces fill Engine's members by position, so this list has to follow the order in which
  // they are declared.
  return Engine{apiClient, fb,     lg, failed, std::move(tenantID), std::move(companyName),
                {},        nullptr};
}

// Retries kept rows first, then fetches the mappings and syncs them table by table. Only a failed
// fetch of the mappings makes the result an error; a failed retry or table is logged and recorded
// in Stats while the run goes on, so callers must read Stats to learn of those.
Status Engine::Run() {
  Plog("Starting sync routine...");
  if (Status st = RetryFailedInbound(); !st) {
    Plog("Retry failed inbound error: {}", st.error().message());
    Stats.Fail(st.error());
  }

  auto mappings = APIClient.FetchSyncConfig();
  if (!mappings) {
    Error err = std::move(mappings.error()).wrap("failed to fetch sync config");
    Stats.Fail(err);
    return err;
  }
  Plog("Loaded {} mapping configurations\n", mappings->size());

  // Left unset when loading fails, which differs from a loaded but empty set. WorkOrderAllowed,
  // given a null status set, turns away orders that carry a status code, whereas a null technician
  // set restricts nothing.
  std::optional<StringSet> statuses, technicians;
  if (auto s = loadAllowedTaskStatuses()) {
    statuses = std::move(*s);
  } else {
    Plog("Warning: failed to load allowed task statuses: {}", s.error().message());
  }
  if (auto t = loadAllowedTechnicians()) {
    technicians = std::move(*t);
  } else {
    Plog("Warning: failed to load allowed technicians: {}", t.error().message());
  }

  SortMappings(*mappings);
  bool timedOut = false;
  for (const api::SyncMapping& m : *mappings) {
    if (m.Fields.empty()) {
      Plog("Skipping table {} (no mapped fields)", m.PostgresTable);
      continue;
    }
    ++Stats.Tables;
    // Tables after a time-out still count in Stats.Tables, so the total covers each mapping with
    // fields, tried or not.
    if (timedOut) {
      ++Stats.TablesNotTried;
      continue;
    }
    Status st =
        syncTable(m, statuses ? &*statuses : nullptr, technicians ? &*technicians : nullptr);
    if (st) {
      ++Stats.TablesDone;
    } else {
      Plog("Error syncing table {}: {}\n", m.PostgresTable, st.error().message());
      Stats.Fail(st.error());
      // A backend that let a request run out its time would most likely hold each of the
      // other tables as long; they wait for the next cycle. A quick failure does not.
      timedOut = st.error().Is(ErrorKind::timeout);
    }
  }
  if (Stats.TablesNotTried > 0) {
    Plog("{} tables not tried this cycle after a time-out", Stats.TablesNotTried);
  }
  Plog("Sync routine finished successfully");
  return ok();
}

Result<StringSet> Engine::loadAllowedTaskStatuses() {
  BV_TRY_ASSIGN(std::vector<api::SyncTaskStatus> list, APIClient.FetchSyncTaskStatuses(), "");
  StringSet set;
  for (const auto& s : list) {
    // Codes that may not be exported are left out, so a successful load can still give an empty
    // set.
    if (s.CanExport) set.insert(s.Code);
  }
  Plog("Allowed task statuses for sync: {}\n", set.size());
  return set;
}

Result<StringSet> Engine::loadAllowedTechnicians() {
  BV_TRY_ASSIGN(std::vector<api::AllowedTechnician> list, APIClient.FetchAllowedTechnicians(), "");
  StringSet set;
  for (const auto& t : list) {
    // An empty ID in the set would let TechnicianAllowed accept rows without a firebird_id, since
    // those are looked up as the empty string.
    if (!t.FirebirdID.empty()) set.insert(t.FirebirdID);
  }
  Plog("Allowed technicians for sync: {}\n", set.size());
  return set;
}

Status Engine::RetryFailedInbound() {
  if (FailedState == nullptr) return ok();
  BV_TRY_ASSIGN(state::FailedCollection kept, FailedState->Load(),
                "failed to load failed inbound state");
  if (!kept.empty()) Plog("Retrying previously failed inbound rows...");

  for (const auto& [table, tf] : kept) {
    const std::vector<std::string>& rows = tf.Rows;
    if (rows.empty()) continue;
    // Rows of the parts the backend answered leave the store, but for those it names, even
    // when a later part fails.
    std::vector<api::PushedPart> accepted;
    // The callback holds a reference to `accepted`, which lives for one pass of the loop; it is
    // cleared right after the push so that no later push writes to a dead vector.
    APIClient.OnPartPushed = [&accepted](const api::PushedPart& p) { accepted.push_back(p); };
    auto [result, pushErr] = APIClient.PushData(table, rows);
    APIClient.OnPartPushed = nullptr;
    // Done before pushRecord copies the errors into the log entry. The index comes from the
    // backend, so its kind and range are checked before it is used on `rows`.
    for (Row& re : result.RowErrors) {
      auto at = re.find("row_index");
      if (at == re.end() || at->second.kind() != Value::Kind::integer) continue;
      const int64_t i = at->second.AsInt().V;
      if (i >= 0 && static_cast<size_t>(i) < rows.size()) {
        detail::NameUnsentRow(re, rows[static_cast<size_t>(i)], {});
      }
    }

    if (Logger != nullptr) {
      logger::Entry e = pushRecord(table, rows.size(), result, pushErr);
      e.Message = "retry failed inbound rows";
      (void)Logger->Log(std::move(e));
    }
    // A Status is true on success, so !pushErr is the failed case. There is no early exit here:
    // parts accepted before the failure still have to be settled below.
    if (!pushErr) {
      Plog("Retry push failed for {}: {}", table, pushErr.error().message());
      Stats.Fail(pushErr.error().wrap(fmt::format("retry push failed for {}", table)));
    }

    // Rows of the parts the backend answered leave the store, but for those it names, even
    // when a later part fails; those it names again are counted for this cycle, with the
    // backend's latest text.
    const std::vector<std::string> why = RowErrorTexts(result.RowErrors, rows.size());
    // Ascending and without duplicates, built by the same filter as `why`, so why[k] is the text
    // for row named[k]. Both calls must get the same row count.
    const std::vector<size_t> named = RowErrorPositions(result.RowErrors, rows.size());
    std::vector<std::string> succeeded, again, againWhy;
    for (const api::PushedPart& p : accepted) {
      // Walks the part and its rejected positions together, which relies on Rejected being
      // ascending. With Begin 0, End 4 and Rejected {1, 3}, rows 0 and 2 succeed and rows 1 and 3
      // go to `again`. Rows outside the accepted parts reach neither list and so stay stored.
      for (size_t i = p.Begin, f = 0; i < p.End; ++i) {
        while (f < p.Rejected.size() && p.Rejected[f] < i) ++f;
        if (f < p.Rejected.size() && p.Rejected[f] == i) {
          again.push_back(rows[i]);
          auto at = std::lower_bound(named.begin(), named.end(), i);
          // A rejected row without a usable error entry gets an empty text, keeping `againWhy` the
          // same length as `again`.
          againWhy.push_back(at != named.end() && *at == i
                                 ? why[static_cast<size_t>(at - named.begin())]
                                 : std::string());
          continue;
        }
        succeeded.push_back(rows[i]);
      }
    }
    if (!again.empty()) {
      if (Status st = FailedState->AddRows(table, again, againWhy); !st) {
        Plog("Failed to note the rejected retry rows of {}: {}", table, st.error().message());
      }
    }
    if (succeeded.empty()) continue;
    if (Status st = FailedState->RemoveRows(table, succeeded); !st) {
      Plog("Failed to remove succeeded rows from state: {}", st.error().message());
    }
  }
  return ok();
}

logger::Entry Engine::pushRecord(std::string_view table, size_t rowsTotal,
                                 const api::PushResult& result, const Status& pushErr) const {
  logger::Entry e;
  e.TenantID = TenantID;
  e.Company = CompanyName;
  e.Direction = "inbound";
  e.Table = std::string(table);
  // A push error outranks the counts. Without one, a single failed row is enough for "partial",
  // and so is a push in which every row failed.
  e.Status = !pushErr ? "failed" : result.Failed > 0 ? "partial" : "success";
  e.RowsTotal = static_cast<int64_t>(rowsTotal);
  e.RowsOk = result.Upserted;
  e.RowsFailed = result.Failed;
  e.RowErrors = result.RowErrors;
  return e;
}

}  // namespace brisvane::sync
