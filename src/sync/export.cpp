// One mapped table from the database to the backend.

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <optional>
#include <tuple>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "firebird/identifier.hpp"
#include "platform/platform.hpp"
#include "state/pushed_index.hpp"
#include "sync/changed_rows.hpp"
#include "sync/engine.hpp"
#include "sync/kept_rows.hpp"
#include "sync/push_bodies.hpp"
#include "sync/row_json.hpp"

namespace brisvane::sync {

namespace detail {

// One table as read, held for the push.
struct TableRead {
  std::vector<std::string> columns;
  bool Plain = true;  // held in `store`, else as the step's JSON rows in `encoded`
  std::optional<firebird::RowStore> Store{std::in_place};  // let go once pushed
  api::EncodedRows Encoded;
  std::optional<PlainRowEncoder> Encoder;
  size_t Scanned = 0;    // rows read and converted
  size_t Skipped = 0;    // rows skipped on scan errors
  size_t StepRows = 0;   // rows the step handed on (the split's engines, the filters' kept)
  size_t Unchanged = 0;  // rows not held: the index has them as they are
  size_t Held() const { return Plain ? Store->size() : Encoded.size(); }
};

}  // namespace detail

namespace {

// The names come from the backend and are put into the statement as they stand: only names
// that cannot carry anything but a name are accepted, by the same rule as check's.
Status checkIdentifiers(const std::string& table, const std::vector<std::string>& columns) {
  return firebird::CheckMappingNames(table, columns);
}

// Tenths of a second under a minute, where a table's export time is worth reading.
std::string elapsedText(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 60000) return fmt::format("{:.1f}s", static_cast<double>(ms) / 1000.0);
  return FormatDuration(std::chrono::seconds(ms / 1000));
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
  Plog("Syncing {} -> {}\n", fbTable, pgTable);

  const std::vector<std::string> selected = collectFirebirdColumns(mapping.Fields);
  if (Status st = checkIdentifiers(fbTable, selected); !st) {
    logFailure(pgTable, st.error());
    return st;
  }

  std::optional<detail::ChangedTable> changed;
  if (ChangedRows != nullptr) {
    changed.emplace();
    if (Status st = prepareChanged(mapping, allowedTaskStatuses, allowedTechnicians, *changed);
        !st) {
      Error err = std::move(st.error()).wrap(fmt::format("changed rows of {}", pgTable));
      logFailure(pgTable, err);
      return err;
    }
  }

  const TableStep step = TableStepFor(pgTable, allowedTaskStatuses, allowedTechnicians);
  detail::TableRead read;
  BV_TRY(readTable(mapping, step, changed ? &*changed : nullptr, read), "");
  return pushTable(mapping, allowedTechnicians, changed ? &*changed : nullptr, read);
}

Status Engine::readTable(const api::SyncMapping& mapping, const TableStep& step,
                         detail::ChangedTable* ct, detail::TableRead& read) {
  const std::string& fbTable = mapping.FirebirdTable;
  const std::string& pgTable = mapping.PostgresTable;
  const std::vector<std::string> selected = collectFirebirdColumns(mapping.Fields);
  std::string sql = "SELECT ";
  for (size_t i = 0; i < selected.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += selected[i];
  }
  sql += " FROM ";
  sql += fbTable;
  std::vector<Value> args;
  if (ct != nullptr && !ct->FullRead) {
    // Evaluated by the server as it scans: only rows written since the last read travel.
    sql += " WHERE RDB$RECORD_VERSION >= ?";
    args.emplace_back(ct->Index.Header.Watermark);
  }

  auto cursor = FBDriver.Query(sql, args);
  if (!cursor) {
    Error err =
        std::move(cursor.error()).wrap(fmt::format("error querying firebird table {}", fbTable));
    logFailure(pgTable, err);
    return err;
  }
  firebird::Rows& rows = **cursor;
  // A column kind the agent cannot convert would fail every row alike: the table fails by
  // name before any row is read.
  if (Status st = rows.Convertible(); !st) {
    (void)rows.Close();
    logFailure(pgTable, st.error());
    return st.error();
  }
  read.columns = rows.Columns();
  read.Plain = !step;
  read.Encoder.emplace(read.columns, mapping.Fields);

  // A row the index holds with the same hash stays out of the push; the others are held
  // with their key and hash, for the index once the backend has them.
  auto isNew = [&](const state::Hash128& key, const state::Hash128& row) {
    ct->LoadEntries(pgTable);
    const size_t pos = ct->Index.Find(key);
    ct->Index.Touch(pos);
    if (pos != state::PushedIndex::kNotFound && ct->Index.RowAt(pos) == row) {
      ++read.Unchanged;
      return false;
    }
    ct->Held.emplace_back(key, row);
    return true;
  };

  // A row the client could not read is skipped and counted; the others count towards the
  // progress shown while a large table is read.
  std::optional<Error> firstSkip;
  auto counted = [&](const Status& st) {
    if (!st) {
      Plog("Skipping row on scan error: {}", st.error().message());
      if (!firstSkip) firstSkip = st.error();
      ++read.Skipped;
      return false;
    }
    ++read.Scanned;
    if (Progress != nullptr && read.Scanned % kProgressEvery == 0) {
      Progress->Reading(pgTable, read.Scanned);
    }
    return true;
  };

  std::optional<Error> encodeErr;
  // The whole table is read before anything is pushed. Plain tables are held as the server
  // sent them and encoded only for the push, so the fetch pays for little more than a copy;
  // tables with a step are held as the JSON rows that the step produced.
  if (read.Plain) {
    firebird::RowStore& store = *read.Store;
    while (rows.Next()) {
      if (!counted(rows.Pack(store))) continue;
      // JSON has no form for NaN or infinity: such a row fails the table as it is read.
      if (store.FirstNonFinite() < store.size()) {
        std::string json;
        Status st = read.Encoder->Append(store, store.FirstNonFinite(), json);
        encodeErr = st ? Error("json: unsupported value") : st.error();
        break;
      }
      if (ct == nullptr) continue;
      ct->LoadEntries(pgTable);
      // With nothing to compare with, every row is held: its hashes are taken once pushed.
      if (ct->Index.size() == 0) continue;
      ct->Window.push_back(ct->HashRow(store, store.size() - 1));
      ct->Index.PrefetchBucket(ct->Window.back().first);
      if (ct->Window.size() == detail::kCompareWindow) {
        read.Unchanged += detail::CompareWindow(*ct, store);
      }
    }
    // A row that fails the table is not among the window's.
    if (ct != nullptr && !encodeErr) read.Unchanged += detail::CompareWindow(*ct, store);
  } else {
    const std::vector<std::string> names = detail::BackendNames(read.columns, mapping.Fields);
    std::string json, keyJson, scratch;
    EmitRow emit = [&](const Row& r) -> bool {
      ++read.StepRows;
      json.clear();
      if (Status st = json::AppendRow(json, r); !st) {
        encodeErr = st.error();
        return false;
      }
      if (ct != nullptr) {
        const state::Hash128 rowHash = state::HashBytes(json);
        state::Hash128 key = rowHash;
        if (!ct->keyFields.empty()) {
          Row k;
          for (const auto& f : ct->keyFields) {
            auto it = r.find(f);
            k.insert_or_assign(f, it == r.end() ? Value() : it->second);
          }
          keyJson.clear();
          if (Status st = json::AppendRow(keyJson, k); !st) {
            encodeErr = st.error();
            return false;
          }
          key = state::HashBytes(keyJson);
        }
        if (!isNew(key, rowHash)) return true;
      }
      read.Encoded.Append(json);
      return true;
    };
    // Each row is read as a plain table's rows are, so a column gives the same value either
    // way (text of any set, numbers of any width), then let go once the step has it.
    firebird::RowStore current;
    std::vector<firebird::PackedValue> values;
    while (rows.Next()) {
      if (!counted(rows.Pack(current))) continue;
      current.Read(0, values);
      Row row;
      for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
        if (names[i].empty()) continue;
        auto v = detail::StepValue(current, values[i], read.columns[i], scratch);
        if (!v) {
          encodeErr = std::move(v.error());
          break;
        }
        row.insert_or_assign(names[i], std::move(*v));
      }
      current.DropLast();
      if (encodeErr || !step(row, emit)) break;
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
  Stats.RowsSkipped += static_cast<int64_t>(read.Skipped);
  if (read.Skipped > 0 && read.Scanned == 0) {
    // Nothing of the table could be read: that is no empty table.
    Error err = std::move(*firstSkip)
                    .wrap(fmt::format(
                        "all {} rows of firebird table {} were skipped on scan errors, the first",
                        read.Skipped, fbTable));
    logFailure(pgTable, err);
    return err;
  }
  return ok();
}

Status Engine::pushTable(const api::SyncMapping& mapping, const StringSet* allowedTechnicians,
                         detail::ChangedTable* ct, detail::TableRead& read) {
  const std::string& fbTable = mapping.FirebirdTable;
  const std::string& pgTable = mapping.PostgresTable;
  const auto started = std::chrono::steady_clock::now();
  const size_t total = read.Held();
  // Rows handed on by the step, counted before the index took the unchanged ones out.
  const size_t kept = read.Plain ? read.Scanned : read.StepRows;

  if (read.Scanned == 0 && ct == nullptr) {
    Plog("No data found for {}\n", fbTable);
    return ok();
  }
  if (read.Scanned > 0) {
    if (pgTable == "technicians") {
      if (allowedTechnicians == nullptr || allowedTechnicians->empty()) {
        Plog("No allowed technicians configured; syncing all technician rows\n");
      } else {
        Plog("Filtered technicians: {} -> {}\n", read.Scanned, kept);
      }
    } else if (pgTable == "work_orders") {
      Plog("Filtered work_orders: {} -> {}\n", read.Scanned, kept);
    }
  }

  // Changed-rows accounting: every row read is pushed, unchanged, filtered out or skipped.
  // The vessel-engine split counts engines, and vessels without one as filtered out.
  size_t rowsRead = 0, filtered = 0;
  if (ct != nullptr) {
    if (pgTable == "vessel_engines") {
      filtered = 0;
      rowsRead = kept + read.Skipped;
    } else {
      filtered = read.Scanned - std::min(read.Scanned, kept);
      rowsRead = read.Scanned + read.Skipped;
    }
    Stats.RowsRead += static_cast<int64_t>(rowsRead);
    Stats.RowsUnchanged += static_cast<int64_t>(read.Unchanged);
  }
  auto checkSum = [&](size_t pushed) {
    if (rowsRead != pushed + read.Unchanged + filtered + read.Skipped) {
      Plog(
          "Warning: {} rows read from {} but {} pushed, {} unchanged, {} filtered out, {} "
          "skipped",
          rowsRead, fbTable, pushed, read.Unchanged, filtered, read.Skipped);
    }
  };
  // The parts the backend accepted join the index as they were accepted; the watermark moves
  // only once the table's cycle is complete.
  std::vector<api::PushedPart> accepted;
  auto completeIndex = [&](const std::vector<size_t>& rejectedAt, bool advance) {
    // An incremental read that needed no comparison (no row came back, or the step kept
    // none): the index and its watermark stand, still a lower bound for the next read.
    if (ct->Deferred || ChangedRows->ReadOnly) return;
    size_t n = 0;
    for (const auto& p : accepted) n += p.End - p.Begin;
    // An index built from nothing takes every row as new: its room is taken once.
    if (ct->Index.size() == 0) ct->Index.ReservePuts(n);
    size_t r = 0;
    for (const auto& p : accepted) {
      for (size_t i = p.Begin; i < p.End; ++i) {
        // The rows hashed give back their memory as the index grows, so the two are never
        // held whole at once.
        if (read.Plain && i % kProgressEvery == 0) read.Store->ReleaseRowsBefore(i);
        while (r < rejectedAt.size() && rejectedAt[r] < i) ++r;
        if (r < rejectedAt.size() && rejectedAt[r] == i) continue;
        const auto [key, row] = read.Plain ? ct->HashRow(*read.Store, i) : ct->Held[i];
        ct->Index.Put(key, row);
      }
    }
    // The rows themselves are no longer needed: the index is finished without them.
    read.Store.reset();
    ct->Held = {};
    ct->Index.Commit();
    if (advance) {
      ct->Index.Header = ct->Next;
    } else if (!ct->IndexValid) {
      // Nothing proves an old watermark right for what was read: the next cycle reads every
      // row again, and pushes those the parts accepted now do not hold.
      ct->Index.Header = ct->Next;
      ct->Index.Header.Watermark = 0;
      ct->Index.Header.LastFullRead = 0;
    }
    if (Status st = ct->Index.Save(ct->path); !st) {
      Plog("Warning: cannot write the pushed-row index of {}: {}", pgTable, st.error().message());
    }
  };

  if (total == 0) {
    if (ct == nullptr) {
      Plog("No rows to push after filtering for {}\n", pgTable);
      return ok();
    }
    checkSum(0);
    Plog("No changed rows to push for {} ({} unchanged)", pgTable, read.Unchanged);
    if (Logger != nullptr) {
      logger::Entry e = pushRecord(pgTable, 0, api::PushResult{}, ok());
      e.RowsRead = static_cast<int64_t>(rowsRead);
      e.RowsUnchanged = static_cast<int64_t>(read.Unchanged);
      (void)Logger->Log(std::move(e));
    }
    completeIndex({}, true);
    return ok();
  }

  Plog("Pushing {} rows to {}...\n", total, pgTable);
  if (Progress != nullptr) {
    Progress->Pushing(pgTable, 0, (total + api::kPushBatchSize - 1) / api::kPushBatchSize, 0);
    APIClient.OnBatchPushed = [this, &pgTable](size_t done, size_t batches, size_t bytes) {
      Progress->Pushing(pgTable, done, batches, bytes);
    };
  }
  if (ct != nullptr) {
    APIClient.OnPartPushed = [&accepted](const api::PushedPart& p) {
      if (p.Accounted) accepted.push_back(p);
    };
  }
  api::PushResult result;
  Status pushErr = ok();
  if (read.Plain) {
    detail::PushBodies bodies(*read.Encoder, *read.Store, pgTable, api::kPushBatchSize,
                              APIClient.MaxPushBytes);
    api::PushSource source{
        [&](size_t begin, size_t end, std::string& body) { return bodies.Range(begin, end, body); },
        [&](size_t begin, size_t, size_t& end, std::string& body) {
          return bodies.Take(begin, end, body);
        },
        [&](std::string&& body) { bodies.Recycle(std::move(body)); }};
    std::tie(result, pushErr) = APIClient.PushData(pgTable, total, source);
  } else {
    std::tie(result, pushErr) = APIClient.PushData(pgTable, read.Encoded);
  }
  APIClient.OnPartPushed = nullptr;
  // An answer that leaves rows unaccounted for cannot say which the backend holds.
  if (pushErr && ct != nullptr && !result.Unaccounted.empty()) {
    pushErr = Error(result.Unaccounted);
  }
  if (pushErr && ct == nullptr && !result.Unaccounted.empty()) {
    Plog("Warning: push of {}: {}", pgTable, result.Unaccounted);
  }
  if (result.Refused > 0) {
    std::vector<std::string> keyFields;
    for (const auto& f : mapping.Fields) {
      if (f.IsPrimaryKey && !f.PostgresField.empty()) keyFields.push_back(f.PostgresField);
    }
    for (Row& re : result.RowErrors) {
      auto it = re.find("not_sent");
      auto at = re.find("row_index");
      if (it == re.end() || at == re.end() || at->second.kind() != Value::Kind::integer) continue;
      const auto i = static_cast<size_t>(at->second.AsInt().V);
      std::string json;
      if (!read.Plain) {
        json = read.Encoded.Row(i);
      } else if (!read.Encoder->Append(*read.Store, i, json)) {
        continue;
      }
      detail::NameUnsentRow(re, json, keyFields);
    }
  }
  if (result.SplitRequests > 0) {
    Plog("{}: {} more requests to push the parts of refused batches", pgTable,
         result.SplitRequests);
  }
  if (Progress != nullptr) {
    APIClient.OnBatchPushed = nullptr;
    Progress->Clear();
  }

  if (Logger != nullptr) {
    logger::Entry e = pushRecord(pgTable, total, result, pushErr);
    if (!pushErr) e.Errors = {pushErr.error().message()};
    if (ct != nullptr) {
      e.RowsRead = static_cast<int64_t>(rowsRead);
      e.RowsUnchanged = static_cast<int64_t>(read.Unchanged);
    }
    (void)Logger->Log(std::move(e));
  }
  if (!pushErr) {
    if (ct != nullptr) {
      // The rows of the parts not accepted are read and pushed again next cycle.
      completeIndex(RowErrorPositions(result.RowErrors, total), false);
    }
    return std::move(pushErr.error()).wrap(fmt::format("backend rejected data for {}", pgTable));
  }

  const std::vector<size_t> rejectedAt = RowErrorPositions(result.RowErrors, total);
  Stats.RowsPushed += static_cast<int64_t>(total);
  Stats.RowsRejected += static_cast<int64_t>(rejectedAt.size());
  Plog("Pushed {} rows to {} in {}: {} upserted, {} rejected", total, pgTable,
       elapsedText(std::chrono::steady_clock::now() - started), result.Upserted, rejectedAt.size());
  if (ct != nullptr) checkSum(total);

  bool rejectedKept = rejectedAt.empty();
  if (FailedState != nullptr && !rejectedAt.empty()) {
    // Rows go back into the file in the JSON form they were pushed in.
    std::vector<std::string> rejected, errors;
    const std::vector<std::string> why = RowErrorTexts(result.RowErrors, total);
    for (size_t k = 0; k < rejectedAt.size(); ++k) {
      const size_t i = rejectedAt[k];
      if (!read.Plain) {
        rejected.push_back(read.Encoded.Row(i));
        errors.push_back(why[k]);
        continue;
      }
      std::string json;
      if (Status st = read.Encoder->Append(*read.Store, i, json); st) {
        rejected.push_back(std::move(json));
        errors.push_back(why[k]);
      }
    }
    std::optional<Error> notKept;
    if (!rejected.empty()) {
      if (Status st = FailedState->AddRows(pgTable, rejected, errors); !st) {
        Plog("Failed to save failed inbound rows for {}: {}", pgTable, st.error().message());
        notKept = std::move(st.error());
      } else {
        rejectedKept = rejected.size() == rejectedAt.size();
      }
    }
    if (!rejectedKept) {
      // Rows the backend rejected and no file holds are lost unless the cycle says so.
      const size_t lost = notKept ? rejectedAt.size() : rejectedAt.size() - rejected.size();
      Stats.RowsNotKept += static_cast<int64_t>(lost);
      if (!notKept) notKept = Error("they could not be encoded again");
      if (ct != nullptr) completeIndex(rejectedAt, false);
      return std::move(*notKept).wrap(
          fmt::format("{} rows of {} rejected and not kept for a retry", lost, pgTable));
    }
  }
  // A rejected row that is not kept for a retry must be read again: the watermark waits.
  if (ct != nullptr) completeIndex(rejectedAt, rejectedKept);
  return ok();
}

}  // namespace brisvane::sync
