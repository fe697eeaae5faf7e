// One mapped table from the database to the backend.

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <tuple>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "sync/engine.hpp"
#include "sync/push_bodies.hpp"
#include "sync/row_json.hpp"

namespace brisvane::sync {
namespace {

enum class Step { none, engines, timeEntries, technicians, workOrders };

Step stepFor(std::string_view table) {
  if (table == "vessel_engines") return Step::engines;
  if (table == "time_entries") return Step::timeEntries;
  if (table == "technicians") return Step::technicians;
  if (table == "work_orders") return Step::workOrders;
  return Step::none;
}

// The names come from the backend and are put into the statement as they stand, so only
// plain identifiers are accepted.
Status checkIdentifiers(const std::string& table, const std::vector<std::string>& columns) {
  if (!is_plain_identifier(table)) {
    return Error(fmt::format("invalid identifier in mapping for firebird table {:?}", table));
  }
  for (const auto& c : columns) {
    if (!is_plain_identifier(c)) {
      return Error(fmt::format("invalid identifier in mapping for firebird table {:?}: column {:?}",
                               table, c));
    }
  }
  return ok();
}

// Tenths of a second under a minute, where a table's export time is worth reading.
std::string elapsedText(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 60000) return fmt::format("{:.1f}s", static_cast<double>(ms) / 1000.0);
  return format_duration(std::chrono::seconds(ms / 1000));
}

// How often the reading loop reports: rarely enough to cost nothing per row.
constexpr size_t kProgressEvery = 1024;

}  // namespace

void Engine::logFailure(std::string_view table, const Error& err) {
  if (Logger == nullptr) return;
  logger::Entry e;
  e.TenantID = TenantID;
  e.Company = CompanyName;
  e.Direction = "inbound";
  e.Table = std::string(table);
  e.Status = "failed";
  e.Errors = {err.message()};
  (void)Logger->Log(std::move(e));
}

Status Engine::syncTable(const api::SyncMapping& mapping, const StringSet* allowedTaskStatuses,
                         const StringSet* allowedTechnicians) {
  const std::string& fbTable = mapping.FirebirdTable;
  const std::string& pgTable = mapping.PostgresTable;
  plog("Syncing {} -> {}\n", fbTable, pgTable);
  const auto started = std::chrono::steady_clock::now();

  const std::vector<std::string> selected = collectFirebirdColumns(mapping.Fields);
  if (Status st = checkIdentifiers(fbTable, selected); !st) {
    logFailure(pgTable, st.error());
    return st;
  }
  std::string sql = "SELECT ";
  for (size_t i = 0; i < selected.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += selected[i];
  }
  sql += " FROM ";
  sql += fbTable;

  auto cursor = FBDriver.Query(sql);
  if (!cursor) {
    Error err =
        std::move(cursor.error()).wrap(fmt::format("error querying firebird table {}", fbTable));
    logFailure(pgTable, err);
    return err;
  }
  firebird::Rows& rows = **cursor;
  const std::vector<std::string>& columns = rows.Columns();

  const Step step = stepFor(pgTable);
  const bool allTechnicians = allowedTechnicians == nullptr || allowedTechnicians->empty();
  detail::PlainRowEncoder plain(columns, mapping.Fields);

  // The whole table is read before anything is pushed. Plain tables are held as the server
  // sent them and encoded only for the push, so the fetch pays for little more than a copy;
  // tables with a step are held as the JSON rows that the step produced.
  firebird::RowStore store;
  api::EncodedRows encoded;
  size_t scanned = 0;  // rows read so far
  std::optional<Error> encodeErr;

  if (step == Step::none) {
    while (rows.Next()) {
      if (Status st = rows.Pack(store); !st) {
        plog("Skipping row on scan error: {}", st.error().message());
        continue;
      }
      ++scanned;
      if (Progress != nullptr && scanned % kProgressEvery == 0) Progress->Reading(pgTable, scanned);
      // JSON has no form for NaN or infinity: such a row fails the table as it is read.
      if (store.FirstNonFinite() < store.size()) {
        std::string json;
        Status st = plain.append(store, store.FirstNonFinite(), json);
        encodeErr = st ? Error("json: unsupported value") : st.error();
        break;
      }
    }
  } else {
    const std::vector<std::string> names = detail::backendNames(columns, mapping.Fields);
    std::string json;
    std::string scratch;
    std::vector<Value> values;
    std::vector<Row> produced;
    auto append = [&](const Row& r) -> bool {
      json.clear();
      if (Status st = detail::appendRowJson(json, r); !st) {
        encodeErr = st.error();
        return false;
      }
      encoded.Append(json);
      return true;
    };
    while (rows.Next()) {
      if (Status st = rows.Scan(values); !st) {
        plog("Skipping row on scan error: {}", st.error().message());
        continue;
      }
      ++scanned;
      if (Progress != nullptr && scanned % kProgressEvery == 0) Progress->Reading(pgTable, scanned);
      Row row;
      for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
        if (!names[i].empty())
          row.insert_or_assign(names[i], detail::convertValue(values[i], scratch));
      }
      bool good = true;
      switch (step) {
        case Step::engines:
          produced.clear();
          decomposeEngineRow(row, produced);
          for (const Row& r : produced) {
            if (!(good = append(r))) break;
          }
          break;
        case Step::timeEntries:
          good = append(transformTimeEntry(row));
          break;
        case Step::technicians:
          if (allTechnicians || technicianAllowed(row, *allowedTechnicians)) good = append(row);
          break;
        case Step::workOrders:
          if (workOrderAllowed(row, allowedTaskStatuses, allowedTechnicians)) good = append(row);
          break;
        case Step::none:
          break;
      }
      if (!good) break;
    }
  }
  Status readStatus = encodeErr ? ok() : rows.Err();
  // Nothing more is read; the transaction need not stay open during the push.
  (void)rows.Close();
  if (Progress != nullptr) Progress->Clear();

  if (!readStatus) {
    // A table cut short must not be pushed as if it were whole.
    Error err =
        std::move(readStatus.error()).wrap(fmt::format("error reading firebird table {}", fbTable));
    logFailure(pgTable, err);
    return err;
  }
  if (encodeErr) {
    Error err = std::move(*encodeErr).wrap(fmt::format("backend rejected data for {}", pgTable));
    logFailure(pgTable, err);
    return err;
  }
  if (scanned == 0) {
    plog("No data found for {}\n", fbTable);
    return ok();
  }
  const size_t total = step == Step::none ? store.size() : encoded.size();
  if (step == Step::technicians) {
    if (allTechnicians) {
      plog("No allowed technicians configured; syncing all technician rows\n");
    } else {
      plog("Filtered technicians: {} -> {}\n", scanned, total);
    }
  } else if (step == Step::workOrders) {
    plog("Filtered work_orders: {} -> {}\n", scanned, total);
  }
  if (total == 0) {
    plog("No rows to push after filtering for {}\n", pgTable);
    return ok();
  }

  plog("Pushing {} rows to {}...\n", total, pgTable);
  if (Progress != nullptr) {
    Progress->Pushing(pgTable, 0, (total + api::kPushBatchSize - 1) / api::kPushBatchSize, 0);
    APIClient.OnBatchPushed = [this, &pgTable](size_t done, size_t batches, size_t bytes) {
      Progress->Pushing(pgTable, done, batches, bytes);
    };
  }
  api::PushResult result;
  Status pushErr = ok();
  if (step == Step::none) {
    detail::PushBodies bodies(plain, store, pgTable, api::kPushBatchSize);
    // Asked for just before each send: begin / kPushBatchSize batches are pushed by now.
    api::PushBody next = [&](size_t begin, size_t end, std::string& body) {
      return bodies.Take(begin, end, body);
    };
    std::tie(result, pushErr) = APIClient.PushData(pgTable, total, next);
  } else {
    std::tie(result, pushErr) = APIClient.PushData(pgTable, encoded);
  }
  if (Progress != nullptr) {
    APIClient.OnBatchPushed = nullptr;
    Progress->Clear();
  }

  if (Logger != nullptr) {
    logger::Entry e = pushRecord(pgTable, total, result, pushErr);
    if (!pushErr) e.Errors = {pushErr.error().message()};
    (void)Logger->Log(std::move(e));
  }
  if (!pushErr) {
    return std::move(pushErr.error()).wrap(fmt::format("backend rejected data for {}", pgTable));
  }

  const std::vector<size_t> rejectedAt = rowErrorPositions(result.RowErrors, total);
  Stats.RowsPushed += static_cast<int64_t>(total);
  Stats.RowsRejected += static_cast<int64_t>(rejectedAt.size());
  plog("Pushed {} rows to {} in {}: {} upserted, {} rejected", total, pgTable,
       elapsedText(std::chrono::steady_clock::now() - started), result.Upserted, rejectedAt.size());

  if (FailedState != nullptr && !rejectedAt.empty()) {
    // Rows go back into the file in the JSON form they were pushed in.
    std::vector<std::string> rejected;
    for (size_t i : rejectedAt) {
      if (step != Step::none) {
        rejected.push_back(encoded.Row(i));
        continue;
      }
      std::string json;
      if (Status st = plain.append(store, i, json); st) rejected.push_back(std::move(json));
    }
    if (!rejected.empty()) {
      if (Status st = FailedState->AddRows(pgTable, rejected); !st) {
        plog("Failed to save failed inbound rows for {}: {}", pgTable, st.error().message());
      }
    }
  }
  return ok();
}

}  // namespace brisvane::sync
