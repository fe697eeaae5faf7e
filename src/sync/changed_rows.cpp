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

}  // namespace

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

}  // namespace brisvane::sync
