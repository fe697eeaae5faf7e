// One mapped table from the database to the backend.

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <tuple>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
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
  bool plain = true;  // held in `store`, else as the step's JSON rows in `encoded`
  std::optional<firebird::RowStore> store{std::in_place};  // let go once pushed
  api::EncodedRows encoded;
  std::optional<PlainRowEncoder> encoder;
  size_t scanned = 0;    // rows read and converted
  size_t skipped = 0;    // rows skipped on scan errors
  size_t stepRows = 0;   // rows the step handed on (the split's engines, the filters' kept)
  size_t unchanged = 0;  // rows not held: the index has them as they are
  size_t held() const { return plain ? store->size() : encoded.size(); }
};

// A table in changed-rows mode: its index, what it is checked against and how this
// cycle reads it.
struct ChangedTable {
  std::string path;
  state::PushedIndex index;
  state::PushedIndexHeader next;  // the header written once the cycle completes
  bool fullRead = false;
  bool indexValid = false;         // the loaded index may be written back with its old watermark
  std::vector<size_t> keyColumns;  // plain tables: result columns of the key
  std::vector<std::string> keyFields;  // tables with a step: backend names of the key
  std::vector<std::pair<state::Hash128, state::Hash128>> held;  // key, row of each held row
  std::string scratch;
  std::vector<firebird::PackedValue> packed;
};

}  // namespace detail

namespace {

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
  plog("Syncing {} -> {}\n", fbTable, pgTable);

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

  const TableStep step = tableStepFor(pgTable, allowedTaskStatuses, allowedTechnicians);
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
  const Value name(ascii_upper(mapping.FirebirdTable));
  BV_TRY(FBDriver
             .QueryRow("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = ? "
                       "AND RDB$VIEW_BLR IS NOT NULL",
                       std::span<const Value>(&name, 1))
             .Scan(views),
         "cannot tell whether the table is a view");

  const int64_t now = unixNow(o);
  ct.next.APIURL = o.APIURL;
  ct.next.Fingerprint = fingerprint(mapping, statuses, technicians);
  ct.next.DatabaseID = created;
  ct.next.Watermark = oldestActive;
  ct.next.LastFullRead = now;

  std::string why;
  auto loaded = state::PushedIndex::Load(ct.path);
  if (!loaded) {
    why = fmt::format("its index is unreadable ({})", loaded.error().message());
  } else if (!*loaded) {
    why = "it has no index yet";
  } else {
    ct.index = std::move(**loaded);
    const state::PushedIndexHeader& h = ct.index.Header;
    bool keep = true;
    if (h.APIURL != o.APIURL) {
      why = "the API URL changed";
      keep = false;
    } else if (!(h.Fingerprint == ct.next.Fingerprint)) {
      why = "its mapping or filter sets changed";
      // The hashes of a plain table's rows do not cover the backend's names; those of a
      // table with a step are taken over the rows as sent, and stay good.
      keep = !!tableStepFor(pgTable, nullptr, nullptr);
    } else if (h.DatabaseID != created || nextTransaction < h.Watermark) {
      // A restore gives the rows new transaction numbers; the old watermark means nothing.
      why = "the database is not the one the index was written for (restored from a backup?)";
    } else {
      ct.indexValid = true;
      if (views > 0) {
        why = "it is a view (no record versions)";
      } else if (o.FullPushHours > 0 && now - h.LastFullRead >= int64_t{o.FullPushHours} * 3600) {
        why = fmt::format("full_push_hours ({}) have passed since its last full read",
                          o.FullPushHours);
      }
    }
    // Hashes of another backend or another mapping say nothing about what the backend holds.
    if (!keep) ct.index = {};
  }
  ct.fullRead = !why.empty();
  if (ct.fullRead) {
    plog("Full read of {}: {}", pgTable, why);
  } else {
    ct.next.LastFullRead = ct.index.Header.LastFullRead;
  }
  ct.index.BeginCycle(ct.fullRead);

  const bool plain = !tableStepFor(pgTable, nullptr, nullptr);
  const std::vector<std::string> selected = collectFirebirdColumns(mapping.Fields);
  for (const auto& f : mapping.Fields) {
    if (!f.IsPrimaryKey) continue;
    if (plain) {
      for (size_t c = 0; c < selected.size(); ++c) {
        if (findPGColumn(mapping.Fields, selected[c]) == f.PostgresField &&
            std::find(ct.keyColumns.begin(), ct.keyColumns.end(), c) == ct.keyColumns.end()) {
          ct.keyColumns.push_back(c);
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
  if (ct != nullptr && !ct->fullRead) {
    // Evaluated by the server as it scans: only rows written since the last read travel.
    sql += " WHERE RDB$RECORD_VERSION >= ?";
    args.emplace_back(ct->index.Header.Watermark);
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
  read.plain = !step;
  read.encoder.emplace(read.columns, mapping.Fields);

  // A row the index holds with the same hash stays out of the push; the others are held
  // with their key and hash, for the index once the backend has them.
  auto isNew = [&](const state::Hash128& key, const state::Hash128& row) {
    const size_t pos = ct->index.Find(key);
    ct->index.Touch(pos);
    if (pos != state::PushedIndex::kNotFound && ct->index.RowAt(pos) == row) {
      ++read.unchanged;
      return false;
    }
    ct->held.emplace_back(key, row);
    return true;
  };

  // A row the client could not read is skipped and counted; the others count towards the
  // progress shown while a large table is read.
  auto counted = [&](const Status& st) {
    if (!st) {
      plog("Skipping row on scan error: {}", st.error().message());
      ++read.skipped;
      return false;
    }
    ++read.scanned;
    if (Progress != nullptr && read.scanned % kProgressEvery == 0) {
      Progress->Reading(pgTable, read.scanned);
    }
    return true;
  };

  std::optional<Error> encodeErr;
  // The whole table is read before anything is pushed. Plain tables are held as the server
  // sent them and encoded only for the push, so the fetch pays for little more than a copy;
  // tables with a step are held as the JSON rows that the step produced.
  if (read.plain) {
    firebird::RowStore& store = *read.store;
    while (rows.Next()) {
      if (!counted(rows.Pack(store))) continue;
      // JSON has no form for NaN or infinity: such a row fails the table as it is read.
      if (store.FirstNonFinite() < store.size()) {
        std::string json;
        Status st = read.encoder->append(store, store.FirstNonFinite(), json);
        encodeErr = st ? Error("json: unsupported value") : st.error();
        break;
      }
      if (ct == nullptr) continue;
      // The packed bytes stand for the pushed JSON, which is a function of them and of the
      // mapping (in the fingerprint); hashing them spares encoding every unchanged row.
      const state::Hash128 rowHash = state::HashBytes(store.LastRowBytes());
      state::Hash128 key = rowHash;
      if (!ct->keyColumns.empty()) {
        store.Read(store.size() - 1, ct->packed);
        ct->scratch.clear();
        for (size_t c : ct->keyColumns) {
          const firebird::PackedValue& v = ct->packed[c];
          ct->scratch.push_back(v.kind == firebird::PackedValue::Kind::null ? '\0' : '\1');
          const auto n = static_cast<uint32_t>(v.size);
          ct->scratch.append(reinterpret_cast<const char*>(&n), sizeof n);
          ct->scratch.append(v.raw());
        }
        key = state::HashBytes(ct->scratch);
      }
      if (!isNew(key, rowHash)) store.DropLast();
    }
  } else {
    const std::vector<std::string> names = detail::backendNames(read.columns, mapping.Fields);
    std::string json, keyJson, scratch;
    std::vector<Value> values;
    EmitRow emit = [&](const Row& r) -> bool {
      ++read.stepRows;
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
      read.encoded.Append(json);
      return true;
    };
    while (rows.Next()) {
      if (!counted(rows.Scan(values))) continue;
      Row row;
      for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
        if (!names[i].empty())
          row.insert_or_assign(names[i], detail::convertValue(values[i], scratch));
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
  const size_t total = read.held();
  // Rows handed on by the step, counted before the index took the unchanged ones out.
  const size_t kept = read.plain ? read.scanned : read.stepRows;

  if (read.scanned == 0 && ct == nullptr) {
    plog("No data found for {}\n", fbTable);
    return ok();
  }
  if (read.scanned > 0) {
    if (pgTable == "technicians") {
      if (allowedTechnicians == nullptr || allowedTechnicians->empty()) {
        plog("No allowed technicians configured; syncing all technician rows\n");
      } else {
        plog("Filtered technicians: {} -> {}\n", read.scanned, kept);
      }
    } else if (pgTable == "work_orders") {
      plog("Filtered work_orders: {} -> {}\n", read.scanned, kept);
    }
  }

  // Changed-rows accounting: every row read is pushed, unchanged, filtered out or skipped.
  // The vessel-engine split counts engines, and vessels without one as filtered out.
  size_t rowsRead = 0, filtered = 0;
  if (ct != nullptr) {
    if (pgTable == "vessel_engines") {
      filtered = 0;
      rowsRead = kept + read.skipped;
    } else {
      filtered = read.scanned - std::min(read.scanned, kept);
      rowsRead = read.scanned + read.skipped;
    }
    Stats.RowsRead += static_cast<int64_t>(rowsRead);
    Stats.RowsUnchanged += static_cast<int64_t>(read.unchanged);
  }
  auto checkSum = [&](size_t pushed) {
    if (rowsRead != pushed + read.unchanged + filtered + read.skipped) {
      plog(
          "Warning: {} rows read from {} but {} pushed, {} unchanged, {} filtered out, {} "
          "skipped",
          rowsRead, fbTable, pushed, read.unchanged, filtered, read.skipped);
    }
  };
  // The table's cycle is complete: the accepted rows join the index and the watermark moves.
  auto completeIndex = [&](size_t accepted, const std::vector<size_t>& rejectedAt, bool advance) {
    // The rows themselves are no longer needed: the index is built without them in memory.
    read.store.reset();
    for (size_t i = 0, r = 0; i < accepted; ++i) {
      if (r < rejectedAt.size() && rejectedAt[r] == i) {
        ++r;
        continue;
      }
      ct->index.Put(ct->held[i].first, ct->held[i].second);
    }
    ct->held = {};
    ct->index.Commit();
    if (advance) {
      ct->index.Header = ct->next;
    } else if (!ct->indexValid) {
      // Nothing proves the old watermark right for what was read: read it all again.
      return;
    }
    if (Status st = ct->index.Save(ct->path); !st) {
      plog("Warning: cannot write the pushed-row index of {}: {}", pgTable, st.error().message());
    }
  };

  if (total == 0) {
    if (ct == nullptr) {
      plog("No rows to push after filtering for {}\n", pgTable);
      return ok();
    }
    checkSum(0);
    plog("No changed rows to push for {} ({} unchanged)", pgTable, read.unchanged);
    if (Logger != nullptr) {
      logger::Entry e = pushRecord(pgTable, 0, api::PushResult{}, ok());
      e.RowsRead = static_cast<int64_t>(rowsRead);
      e.RowsUnchanged = static_cast<int64_t>(read.unchanged);
      (void)Logger->Log(std::move(e));
    }
    completeIndex(0, {}, true);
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
  size_t sentFrom = 0;  // the batch asked for last begins here: those before it were accepted
  if (read.plain) {
    detail::PushBodies bodies(*read.encoder, *read.store, pgTable, api::kPushBatchSize);
    // Asked for just before each send: begin / kPushBatchSize batches are pushed by now.
    api::PushBody next = [&](size_t begin, size_t end, std::string& body) {
      sentFrom = begin;
      return bodies.Take(begin, end, body);
    };
    std::tie(result, pushErr) = APIClient.PushData(pgTable, total, next);
  } else if (ct == nullptr) {
    std::tie(result, pushErr) = APIClient.PushData(pgTable, read.encoded);
  } else {
    api::PushBody next = [&](size_t begin, size_t end, std::string& body) {
      sentFrom = begin;
      api::AppendPushBodyStart(body, pgTable);
      read.encoded.AppendJoined(body, begin, end);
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
      e.RowsUnchanged = static_cast<int64_t>(read.unchanged);
    }
    (void)Logger->Log(std::move(e));
  }
  if (!pushErr) {
    if (ct != nullptr) {
      // The failed batch and those after it are read and pushed again next cycle.
      completeIndex(sentFrom, rowErrorPositions(result.RowErrors, sentFrom), false);
    }
    return std::move(pushErr.error()).wrap(fmt::format("backend rejected data for {}", pgTable));
  }

  const std::vector<size_t> rejectedAt = rowErrorPositions(result.RowErrors, total);
  Stats.RowsPushed += static_cast<int64_t>(total);
  Stats.RowsRejected += static_cast<int64_t>(rejectedAt.size());
  plog("Pushed {} rows to {} in {}: {} upserted, {} rejected", total, pgTable,
       elapsedText(std::chrono::steady_clock::now() - started), result.Upserted, rejectedAt.size());
  if (ct != nullptr) checkSum(total);

  bool rejectedKept = rejectedAt.empty();
  if (FailedState != nullptr && !rejectedAt.empty()) {
    // Rows go back into the file in the JSON form they were pushed in.
    std::vector<std::string> rejected;
    for (size_t i : rejectedAt) {
      if (!read.plain) {
        rejected.push_back(read.encoded.Row(i));
        continue;
      }
      std::string json;
      if (Status st = read.encoder->append(*read.store, i, json); st) {
        rejected.push_back(std::move(json));
      }
    }
    if (!rejected.empty()) {
      if (Status st = FailedState->AddRows(pgTable, rejected); !st) {
        plog("Failed to save failed inbound rows for {}: {}", pgTable, st.error().message());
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
