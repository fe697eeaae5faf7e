// One mapped table from the database to the backend.

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <tuple>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "firebird/identifier.hpp"
#include "platform/platform.hpp"
#include "state/pushed_index.hpp"
#include "sync/engine.hpp"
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

// A table in changed-rows mode: its index, what it is checked against and how this
// cycle reads it.
struct ChangedTable {
  std::string path;
  state::PushedIndex Index;
  state::PushedIndexHeader Next;  // the header written once the cycle completes
  bool FullRead = false;
  bool IndexValid = false;         // the loaded index may be written back with its old watermark
  std::vector<size_t> KeyColumns;  // plain tables: result columns of the key
  std::vector<std::string> keyFields;  // tables with a step: backend names of the key
  // Tables with a step: key and row hash of each held row. A plain table's are taken again
  // from its store once pushed, so the first read holds no second copy of them.
  std::vector<std::pair<state::Hash128, state::Hash128>> Held;
  std::string Scratch;
  std::vector<firebird::PackedValue> Packed;
  // Plain tables: the hashes of the last rows packed, compared with the index together.
  std::vector<std::pair<state::Hash128, state::Hash128>> Window;
  std::vector<bool> Keep;

  // The key and row hash of row i of a plain table's store.
  std::pair<state::Hash128, state::Hash128> HashRow(const firebird::RowStore& store, size_t i) {
    // The packed bytes stand for the pushed JSON, which is a function of them and of the
    // mapping (in the fingerprint); hashing them spares encoding every unchanged row.
    const state::Hash128 row = state::HashBytes(store.RowBytes(i));
    if (KeyColumns.empty()) return {row, row};
    store.Read(i, Packed);
    Scratch.clear();
    for (size_t c : KeyColumns) {
      const firebird::PackedValue& v = Packed[c];
      Scratch.push_back(v.kind == firebird::PackedValue::Kind::null ? '\0' : '\1');
      const auto n = static_cast<uint32_t>(v.Size);
      Scratch.append(reinterpret_cast<const char*>(&n), sizeof n);
      Scratch.append(v.Raw());
    }
    return {state::HashBytes(Scratch), row};
  }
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

// Rows of a plain table looked up in the index together: enough that their lookups wait for
// memory side by side, few enough that their bytes are still in cache when they move.
constexpr size_t kCompareWindow = 64;

// The rows of the window, the last ones packed, that the index holds with the same hash
// leave the store.
void compareWindow(detail::ChangedTable& ct, firebird::RowStore& store, detail::TableRead& read) {
  if (ct.Window.empty()) return;
  for (const auto& [key, row] : ct.Window) ct.Index.PrefetchEntries(key);
  const size_t from = store.size() - ct.Window.size();
  ct.Keep.assign(ct.Window.size(), true);
  bool drop = false;
  for (size_t i = 0; i < ct.Window.size(); ++i) {
    const size_t pos = ct.Index.Find(ct.Window[i].first);
    ct.Index.Touch(pos);
    if (pos != state::PushedIndex::kNotFound && ct.Index.RowAt(pos) == ct.Window[i].second) {
      ct.Keep[i] = false;
      drop = true;
      ++read.Unchanged;
    }
  }
  if (drop) store.DropRows(from, ct.Keep);
  ct.Window.clear();
}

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

namespace {

// Everything the rows of a table are pushed under besides their own values: a different
// mapping or a different filter set makes the old hashes meaningless.
state::Hash128 fingerprint(const api::SyncMapping& m, const StringSet* statuses,
                           const StringSet* technicians) {
  std::string s = "rows/1\n" + m.FirebirdTable + "\n" + m.PostgresTable + "\n";
  for (const auto& f : m.Fields) {
    s += fmt::format("{}\t{}\t{}\n", f.FirebirdField, f.PostgresField, f.IsPrimaryKey ? 1 : 0);
  }
  auto set = [&](const char* name, const StringSet* v) {
    s += name;
    if (v == nullptr) {
      s += " absent\n";
      return;
    }
    for (const auto& x : *v) s += "\t" + x;
    s += "\n";
  };
  if (m.PostgresTable == "technicians" || m.PostgresTable == "work_orders") {
    set("statuses", statuses);
    set("technicians", technicians);
  }
  return state::HashBytes(s);
}

int64_t unixNow(const ChangedRowsOptions& o) {
  if (o.Now) return o.Now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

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

Status Engine::prepareChanged(const api::SyncMapping& mapping, const StringSet* statuses,
                              const StringSet* technicians, detail::ChangedTable& ct) {
  const ChangedRowsOptions& o = *ChangedRows;
  const std::string& pgTable = mapping.PostgresTable;
  BV_TRY(platform::make_dirs(o.IndexDir, 0700), "cannot create the index folder");
  ct.path = platform::join_path(o.IndexDir, state::PushedIndexFileName(pgTable));

  // The header's oldest active transaction, read before the table's own transaction starts:
  // every change the read does not see was written by it or a later transaction.
  int64_t oldestActive = 0, nextTransaction = 0;
  std::string created;
  BV_TRY(FBDriver
             .QueryRow("SELECT MON$OLDEST_ACTIVE, MON$NEXT_TRANSACTION, MON$CREATION_DATE "
                       "FROM MON$DATABASE")
             .Scan(oldestActive, nextTransaction, created),
         "cannot read the database header");
  int64_t views = 0;
  const Value name(AsciiUpper(mapping.FirebirdTable));
  BV_TRY(FBDriver
             .QueryRow("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = ? "
                       "AND RDB$VIEW_BLR IS NOT NULL",
                       std::span<const Value>(&name, 1))
             .Scan(views),
         "cannot tell whether the table is a view");

  const int64_t now = unixNow(o);
  ct.Next.APIURL = o.APIURL;
  ct.Next.Fingerprint = fingerprint(mapping, statuses, technicians);
  ct.Next.DatabaseID = created;
  ct.Next.Watermark = oldestActive;
  ct.Next.LastFullRead = now;

  std::string why;
  auto loaded = state::PushedIndex::Load(ct.path);
  if (!loaded) {
    why = fmt::format("its index is unreadable ({})", loaded.error().message());
  } else if (!*loaded) {
    why = "it has no index yet";
  } else {
    ct.Index = std::move(**loaded);
    const state::PushedIndexHeader& h = ct.Index.Header;
    bool keep = true;
    if (h.APIURL != o.APIURL) {
      why = "the API URL changed";
      keep = false;
    } else if (!(h.Fingerprint == ct.Next.Fingerprint)) {
      why = "its mapping or filter sets changed";
      // The hashes of a plain table's rows do not cover the backend's names; those of a
      // table with a step are taken over the rows as sent, and stay good.
      keep = !!TableStepFor(pgTable, nullptr, nullptr);
    } else if (h.DatabaseID != created || nextTransaction < h.Watermark) {
      // A restore gives the rows new transaction numbers; the old watermark means nothing.
      why = "the database is not the one the index was written for (restored from a backup?)";
    } else {
      ct.IndexValid = true;
      if (views > 0) {
        why = "it is a view (no record versions)";
      } else if (o.FullPushHours > 0 && now - h.LastFullRead >= int64_t{o.FullPushHours} * 3600) {
        why = fmt::format("full_push_hours ({}) have passed since its last full read",
                          o.FullPushHours);
      }
    }
    // Hashes of another backend or another mapping say nothing about what the backend holds.
    if (!keep) ct.Index = {};
  }
  ct.FullRead = !why.empty();
  if (ct.FullRead) {
    Plog("Full read of {}: {}", pgTable, why);
  } else {
    ct.Next.LastFullRead = ct.Index.Header.LastFullRead;
  }
  ct.Index.BeginCycle(ct.FullRead);

  const bool plain = !TableStepFor(pgTable, nullptr, nullptr);
  const std::vector<std::string> selected = collectFirebirdColumns(mapping.Fields);
  for (const auto& f : mapping.Fields) {
    if (!f.IsPrimaryKey) continue;
    if (plain) {
      for (size_t c = 0; c < selected.size(); ++c) {
        if (findPGColumn(mapping.Fields, selected[c]) == f.PostgresField &&
            std::find(ct.KeyColumns.begin(), ct.KeyColumns.end(), c) == ct.KeyColumns.end()) {
          ct.KeyColumns.push_back(c);
        }
      }
    } else if (!f.PostgresField.empty()) {
      ct.keyFields.push_back(f.PostgresField);
    }
  }
  // One vessel gives up to four engines: the engine's number belongs to its key.
  if (!ct.keyFields.empty() && pgTable == "vessel_engines") ct.keyFields.push_back("engine_number");
  return ok();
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
  read.columns = rows.Columns();
  read.Plain = !step;
  read.Encoder.emplace(read.columns, mapping.Fields);

  // A row the index holds with the same hash stays out of the push; the others are held
  // with their key and hash, for the index once the backend has them.
  auto isNew = [&](const state::Hash128& key, const state::Hash128& row) {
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
  auto counted = [&](const Status& st) {
    if (!st) {
      Plog("Skipping row on scan error: {}", st.error().message());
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
      // With nothing to compare with, every row is held: its hashes are taken once pushed.
      if (ct == nullptr || ct->Index.size() == 0) continue;
      ct->Window.push_back(ct->HashRow(store, store.size() - 1));
      ct->Index.PrefetchBucket(ct->Window.back().first);
      if (ct->Window.size() == kCompareWindow) compareWindow(*ct, store, read);
    }
    // A row that fails the table is not among the window's.
    if (ct != nullptr && !encodeErr) compareWindow(*ct, store, read);
  } else {
    const std::vector<std::string> names = detail::BackendNames(read.columns, mapping.Fields);
    std::string json, keyJson, scratch;
    std::vector<Value> values;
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
    while (rows.Next()) {
      if (!counted(rows.Scan(values))) continue;
      Row row;
      for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
        if (!names[i].empty())
          row.insert_or_assign(names[i], detail::ConvertValue(values[i], scratch));
      }
      if (!step(row, emit)) break;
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
  // The table's cycle is complete: the accepted rows join the index and the watermark moves.
  auto completeIndex = [&](size_t accepted, const std::vector<size_t>& rejectedAt, bool advance) {
    // An index built from nothing takes every row as new: its room is taken once.
    if (ct->Index.size() == 0) ct->Index.ReservePuts(accepted);
    for (size_t i = 0, r = 0; i < accepted; ++i) {
      // The rows hashed give back their memory as the index grows, so the two are never
      // held whole at once.
      if (read.Plain && i % kProgressEvery == 0) read.Store->ReleaseRowsBefore(i);
      if (r < rejectedAt.size() && rejectedAt[r] == i) {
        ++r;
        continue;
      }
      const auto [key, row] = read.Plain ? ct->HashRow(*read.Store, i) : ct->Held[i];
      ct->Index.Put(key, row);
    }
    // The rows themselves are no longer needed: the index is finished without them.
    read.Store.reset();
    ct->Held = {};
    ct->Index.Commit();
    if (advance) {
      ct->Index.Header = ct->Next;
    } else if (!ct->IndexValid) {
      // Nothing proves the old watermark right for what was read: read it all again.
      return;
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
    completeIndex(0, {}, true);
    return ok();
  }

  Plog("Pushing {} rows to {}...\n", total, pgTable);
  if (Progress != nullptr) {
    Progress->Pushing(pgTable, 0, (total + api::kPushBatchSize - 1) / api::kPushBatchSize, 0);
    APIClient.OnBatchPushed = [this, &pgTable](size_t done, size_t batches, size_t bytes) {
      Progress->Pushing(pgTable, done, batches, bytes);
    };
  }
  api::PushResult result;
  Status pushErr = ok();
  size_t sentFrom = 0;  // the batch asked for last begins here: those before it were accepted
  if (read.Plain) {
    detail::PushBodies bodies(*read.Encoder, *read.Store, pgTable, api::kPushBatchSize);
    // Asked for just before each send: begin / kPushBatchSize batches are pushed by now.
    api::PushBody next = [&](size_t begin, size_t end, std::string& body) {
      sentFrom = begin;
      return bodies.Take(begin, end, body);
    };
    std::tie(result, pushErr) = APIClient.PushData(pgTable, total, next);
  } else if (ct == nullptr) {
    std::tie(result, pushErr) = APIClient.PushData(pgTable, read.Encoded);
  } else {
    api::PushBody next = [&](size_t begin, size_t end, std::string& body) {
      sentFrom = begin;
      api::AppendPushBodyStart(body, pgTable);
      read.Encoded.AppendJoined(body, begin, end);
      api::AppendPushBodyEnd(body);
      return ok();
    };
    std::tie(result, pushErr) = APIClient.PushData(pgTable, total, next);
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
      // The failed batch and those after it are read and pushed again next cycle.
      completeIndex(sentFrom, RowErrorPositions(result.RowErrors, sentFrom), false);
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
    std::vector<std::string> rejected;
    for (size_t i : rejectedAt) {
      if (!read.Plain) {
        rejected.push_back(read.Encoded.Row(i));
        continue;
      }
      std::string json;
      if (Status st = read.Encoder->Append(*read.Store, i, json); st) {
        rejected.push_back(std::move(json));
      }
    }
    if (!rejected.empty()) {
      if (Status st = FailedState->AddRows(pgTable, rejected); !st) {
        Plog("Failed to save failed inbound rows for {}: {}", pgTable, st.error().message());
      } else {
        rejectedKept = rejected.size() == rejectedAt.size();
      }
    }
  }
  // A rejected row that is not kept for a retry must be read again: the watermark waits.
  if (ct != nullptr) completeIndex(total, rejectedAt, rejectedKept);
  return ok();
}

}  // namespace brisvane::sync
