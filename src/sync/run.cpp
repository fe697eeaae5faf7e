// The inbound run of one company, and the retry of rows kept from earlier runs.

#include <fmt/format.h>

#include "core/log.hpp"
#include "sync/engine.hpp"

namespace brisvane::sync {

Engine NewEngine(api::Client& apiClient, firebird::Connection& fb, logger::Logger* lg,
                 state::FailedInbound* failed, std::string tenantID, std::string companyName) {
  return Engine{apiClient, fb,     lg, failed, std::move(tenantID), std::move(companyName),
                {},        nullptr};
}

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
    if (s.CanExport) set.insert(s.Code);
  }
  Plog("Allowed task statuses for sync: {}\n", set.size());
  return set;
}

Result<StringSet> Engine::loadAllowedTechnicians() {
  BV_TRY_ASSIGN(std::vector<api::AllowedTechnician> list, APIClient.FetchAllowedTechnicians(), "");
  StringSet set;
  for (const auto& t : list) {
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
    auto [result, pushErr] = APIClient.PushData(table, rows);

    if (Logger != nullptr) {
      logger::Entry e = pushRecord(table, rows.size(), result, pushErr);
      e.Message = "retry failed inbound rows";
      (void)Logger->Log(std::move(e));
    }
    if (!pushErr) {
      Plog("Retry push failed for {}: {}", table, pushErr.error().message());
      Stats.Fail(pushErr.error().wrap(fmt::format("retry push failed for {}", table)));
      continue;
    }

    std::vector<size_t> failed = RowErrorPositions(result.RowErrors, rows.size());
    std::vector<std::string> succeeded;
    for (size_t i = 0, f = 0; i < rows.size(); ++i) {
      if (f < failed.size() && failed[f] == i) {
        ++f;
        continue;
      }
      succeeded.push_back(rows[i]);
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
  e.Status = !pushErr ? "failed" : result.Failed > 0 ? "partial" : "success";
  e.RowsTotal = static_cast<int64_t>(rowsTotal);
  e.RowsOk = result.Upserted;
  e.RowsFailed = result.Failed;
  e.RowErrors = result.RowErrors;
  return e;
}

}  // namespace brisvane::sync
