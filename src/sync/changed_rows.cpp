// Changed-rows mode: which rows of a table are read, and which of them the backend holds.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/log.hpp"
#include "core/strings.hpp"
#include "platform/platform.hpp"
#include "state/pushed_index.hpp"
#include "sync/changed_rows.hpp"
#include "sync/engine.hpp"
#include "sync/row_json.hpp"

namespace brisvane::sync {

namespace detail {

size_t CompareWindow(ChangedTable& ct, firebird::RowStore& store) {
  if (ct.Window.empty()) return 0;
  size_t unchanged = 0;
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
      ++unchanged;
    }
  }
  if (drop) store.DropRows(from, ct.Keep);
  ct.Window.clear();
  return unchanged;
}

void ChangedTable::LoadEntries(std::string_view table) {
  if (!Deferred) return;
  Deferred = false;
  const state::PushedIndexHeader header = Index.Header;
  auto full = state::PushedIndex::Load(path);
  if (full && *full && (*full)->Header.Watermark == header.Watermark) {
    Index = std::move(**full);
  } else {
    // The header was sound, the entries are not (or the file went): with nothing to compare
    // with, every row read is pushed, and the index is written anew from them.
    Plog(
        "Warning: the pushed-row index of {} is unreadable ({}); its changed rows are all "
        "pushed",
        table, !full ? full.error().message() : "it changed while being read");
    Index = {};
    Index.Header = header;
    IndexValid = false;
  }
  Index.BeginCycle(false);
}

}  // namespace detail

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

// The table's format number and every column's definition, hashed. A change that alters what
// the rows read give without writing new record versions (a column dropped and added again, a
// type or computed expression changed) shows here, so the watermark cannot hide it.
Result<state::Hash128> tableColumns(firebird::Connection& fb, const std::string& table,
                                    bool& isView) {
  const Value name(AsciiUpper(table));
  BV_TRY_ASSIGN(
      auto rows,
      fb.Query("SELECT R.RDB$FORMAT, CASE WHEN R.RDB$VIEW_BLR IS NULL THEN 0 ELSE 1 END, "
               "RF.RDB$FIELD_NAME, RF.RDB$FIELD_POSITION, RF.RDB$FIELD_SOURCE, "
               "F.RDB$FIELD_TYPE, F.RDB$FIELD_SUB_TYPE, F.RDB$FIELD_LENGTH, F.RDB$FIELD_SCALE, "
               "F.RDB$FIELD_PRECISION, F.RDB$CHARACTER_SET_ID, F.RDB$COMPUTED_BLR "
               "FROM RDB$RELATIONS R "
               "LEFT JOIN RDB$RELATION_FIELDS RF ON RF.RDB$RELATION_NAME = R.RDB$RELATION_NAME "
               "LEFT JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE "
               "WHERE R.RDB$RELATION_NAME = ? ORDER BY RF.RDB$FIELD_NAME",
               std::span<const Value>(&name, 1)),
      "");
  std::string s = "columns/1\n";
  std::vector<Value> values;
  isView = false;
  while (rows->Next()) {
    BV_TRY(rows->Scan(values), "");
    int64_t view = 0;
    if (values.size() > 1 && firebird::ScanInto(values[1], view) && view == 1) isView = true;
    for (const Value& v : values) {
      const std::string text = v.kind() == Value::Kind::null ? std::string() : ToText(v);
      s += v.kind() == Value::Kind::null ? 'N' : 'V';
      s += std::to_string(text.size());
      s += ':';
      s += text;
    }
    s += '\n';
  }
  BV_TRY(rows->Err(), "");
  (void)rows->Close();
  return state::HashBytes(s);
}

}  // namespace

Status Engine::prepareChanged(const api::SyncMapping& mapping, const StringSet* statuses,
                              const StringSet* technicians, detail::ChangedTable& ct) {
  const ChangedRowsOptions& o = *ChangedRows;
  const std::string& pgTable = mapping.PostgresTable;
  ChangedRowsCycle& cycle = ChangedCycle;
  if (!cycle.Ready) {
    if (!o.ReadOnly) {
      BV_TRY(platform::make_dirs(o.IndexDir, 0700), "cannot create the index folder");
    }
    // The header's oldest active transaction, read before any table's read of this cycle
    // starts: every change a read does not see was written by a transaction active when it
    // began or started later, and the oldest active one only grows, so the figure read once
    // before the first table is a lower bound for every table of the cycle. Read once: the
    // monitoring snapshot behind it costs more the longer the connection lives. The creation
    // time is taken as text: Firebird 4 gives it with a time zone, which a 3.0 client cannot
    // receive, and the text of either version stays the same for one database.
    BV_TRY(FBDriver
               .QueryRow("SELECT MON$OLDEST_ACTIVE, MON$NEXT_TRANSACTION, "
                         "CAST(MON$CREATION_DATE AS VARCHAR(64)) FROM MON$DATABASE")
               .Scan(cycle.OldestActive, cycle.NextTransaction, cycle.DatabaseID),
           "cannot read the database header");
    cycle.Ready = true;
  }
  ct.path = platform::join_path(o.IndexDir, state::PushedIndexFileName(pgTable));

  // Read before the table's read too: a change after this is seen next cycle.
  bool isView = false;
  BV_TRY_ASSIGN(const state::Hash128 columns, tableColumns(FBDriver, mapping.FirebirdTable, isView),
                "cannot read the table's columns");

  const int64_t now = unixNow(o);
  ct.Next.APIURL = o.APIURL;
  ct.Next.Fingerprint = fingerprint(mapping, statuses, technicians);
  ct.Next.Columns = columns;
  ct.Next.DatabaseID = cycle.DatabaseID;
  ct.Next.Watermark = cycle.OldestActive;
  ct.Next.LastFullRead = now;

  std::string why;
  bool keep = false;  // the index's entries say what the backend holds
  auto loaded = state::PushedIndex::LoadHeader(ct.path);
  if (!loaded) {
    why = fmt::format("its index is unreadable ({})", loaded.error().message());
  } else if (!*loaded) {
    why = "it has no index yet";
  } else {
    const state::PushedIndexHeader& h = **loaded;
    keep = true;
    if (h.APIURL != o.APIURL) {
      why = "the API URL changed";
      keep = false;
    } else if (!(h.Fingerprint == ct.Next.Fingerprint)) {
      why = "its mapping or filter sets changed";
      // The hashes of a plain table's rows do not cover the backend's names; those of a
      // table with a step are taken over the rows as sent, and stay good.
      keep = !!TableStepFor(pgTable, nullptr, nullptr);
    } else if (h.OlderFormat) {
      // Written before the columns were part of it (and the database's identity read as
      // text): the entries stand, the rest is checked by reading every row once.
      why = "its index is of an older format";
    } else if (h.DatabaseID != cycle.DatabaseID || cycle.NextTransaction < h.Watermark) {
      // A restore gives the rows new transaction numbers; the old watermark means nothing.
      why = "the database is not the one the index was written for (restored from a backup?)";
    } else {
      ct.IndexValid = true;
      if (!(h.Columns == columns)) {
        // Rows whose values changed without a new record version: the old entries still
        // say what the backend holds, the watermark does not say what to read.
        why = "its columns changed in the database";
      } else if (isView) {
        why = "it is a view (no record versions)";
      } else if (o.FullPushHours > 0 && now - h.LastFullRead >= int64_t{o.FullPushHours} * 3600) {
        why = fmt::format("full_push_hours ({}) have passed since its last full read",
                          o.FullPushHours);
      }
    }
    ct.Index.Header = h;
  }
  ct.FullRead = !why.empty();
  if (!ct.FullRead) {
    // An incremental read loads the entries only once a row comes back.
    ct.Deferred = true;
    ct.Next.LastFullRead = ct.Index.Header.LastFullRead;
  } else {
    if (keep) {
      auto full = state::PushedIndex::Load(ct.path);
      if (full && *full) {
        ct.Index = std::move(**full);
      } else {
        why = fmt::format("its index is unreadable ({})",
                          full ? "it was removed" : full.error().message());
        keep = false;
      }
    }
    // Hashes of another backend or another mapping say nothing about what the backend holds.
    if (!keep) {
      ct.Index = {};
      ct.IndexValid = false;
    }
    Plog("Full read of {}: {}", pgTable, why);
    ct.Index.BeginCycle(true);
  }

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

}  // namespace brisvane::sync
