// The output folder: what each tenant sent, as files a person (or a script) can read.
//   <out>/summary.txt                      the readable summary
//   <out>/<tenant>/tables/<table>.json     stored rows per backend table (a record pushed
//                                          again replaces its copy)
//   <out>/<tenant>/rejected.json           rows refused by the push rule, with the reason
//   <out>/<tenant>/heartbeats.json         heartbeats, with the time received
//   <out>/<tenant>/acks.json               acknowledgements as received
//   <out>/<tenant>/applied.tsv             per applied item: queue id, table, record id,
//                                          Firebird key, and new (an insert's key), existing
//                                          (the record it changed) or none
//   <out>/<tenant>/queue.json              items still pending
#include <fmt/format.h>

#include <cstdio>

#include "backend.hpp"
#include "core/json.hpp"
#include "platform/platform.hpp"

namespace brisvane::devbackend {
namespace {

// A failed write is reported on stderr and goes no further, so the caller carries on with its
// other files. A value that cannot be encoded returns before the write and leaves the file at path
// untouched.
void writeJson(const std::string& path, const Value& v) {
  auto text = json::Encode(v, true);
  if (!text) return;
  text->push_back('\n');
  if (auto st = platform::write_file_atomic(path, *text, 0644); !st) {
    fmt::print(stderr, "brisvane-devbackend: {}\n", st.error().message());
  }
}

List listOfRows(const std::vector<Row>& rows) {
  return List(rows.begin(), rows.end());
}

// Takes the first of the two keys that is present and not null, so a null firebird_id falls
// through to vessel_firebird_id. With neither, the label is the whole row as JSON, or "?" if that
// cannot be encoded.
std::string rowLabel(const Row& row) {
  for (const char* key : {"firebird_id", "vessel_firebird_id"}) {
    if (auto it = row.find(key); it != row.end() && !it->second.IsNull()) {
      return ToText(it->second);
    }
  }
  return json::Encode(Value(row)).value_or("?");
}

}  // namespace

// Rewrites each file from the tenant's full in-memory state instead of appending, so calling it
// again after a change is enough to bring the folder up to date.
void Backend::writeTenant(const Tenant& t) const {
  const std::string dir = platform::join_path(opts_.Out, SafeName(t.name));
  const std::string tables = platform::join_path(dir, "tables");
  // Only the deeper path is requested; the files written straight into dir rely on this call
  // creating the parent folders too.
  if (auto st = platform::make_dirs(tables, 0755); !st) {
    fmt::print(stderr, "brisvane-devbackend: {}\n", st.error().message());
    return;
  }
  // Both maps are ordered, so a table's rows come out sorted by record key, not by arrival. The
  // key itself is not written.
  for (const auto& [table, rows] : t.Tables) {
    List l;
    for (const auto& [key, row] : rows) l.push_back(Value(row));
    writeJson(platform::join_path(tables, table + ".json"), Value(std::move(l)));
  }
  writeJson(platform::join_path(dir, "rejected.json"), Value(listOfRows(t.Rejected)));
  writeJson(platform::join_path(dir, "heartbeats.json"), Value(listOfRows(t.Heartbeats)));
  writeJson(platform::join_path(dir, "acks.json"), Value(listOfRows(t.Acks)));
  List pending;
  // Only the item goes into the file; the id and HandedOut kept beside it stay in memory.
  for (const auto& q : t.Queue) pending.push_back(Value(q.Item));
  writeJson(platform::join_path(dir, "queue.json"), Value(std::move(pending)));
  std::string tsv;
  for (const auto& a : t.applied) {
    // The empty key is tested first, so an item without one is "none" even when Existing is set.
    const char* kind = a.firebird_id.empty() ? "none" : a.Existing ? "existing" : "new";
    tsv +=
        fmt::format("{}\t{}\t{}\t{}\t{}\n", a.queue_id, a.table, a.record_id, a.firebird_id, kind);
  }
  (void)platform::write_file_atomic(platform::join_path(dir, "applied.tsv"), tsv, 0644);
}

void Backend::writeSummary() const {
  if (auto st = platform::make_dirs(opts_.Out, 0755); !st) return;
  (void)platform::write_file_atomic(platform::join_path(opts_.Out, "summary.txt"), summaryLocked(),
                                    0644);
}

// Reads tenants_ without locking, so mu_ must already be held. Taking it here would lock a
// non-recursive mutex twice.
std::string Backend::summaryLocked() const {
  if (tenants_.empty()) return "No tenant has logged in yet.\n";
  std::string s;
  for (const auto& [name, t] : tenants_) {
    s += fmt::format("{}\n", name);
    std::string received, rejected;
    // Each counted table is listed as received, but only those with rejections appear in the
    // second list: clients with 5 received and 2 rejected plus jobs with 3 received give "clients
    // 5, jobs 3" and "clients 2".
    for (const auto& [table, c] : t.Counts) {
      received += fmt::format("{}{} {}", received.empty() ? "" : ", ", table, c.Received);
      if (c.Rejected > 0) {
        rejected += fmt::format("{}{} {}", rejected.empty() ? "" : ", ", table, c.Rejected);
      }
    }
    s += fmt::format("  rows received:  {}\n", received.empty() ? "none" : received);
    s += fmt::format("  rows rejected:  {}\n", rejected.empty() ? "none" : rejected);
    // at() throws on a missing key, so every entry in Rejected must hold "table", "error" and
    // "row". The row may be something other than an object, which is labelled "?".
    for (const Row& r : t.Rejected) {
      const Value& row = r.at("row");
      s += fmt::format("    {} {}: {}\n", ToText(r.at("table")),
                       row.kind() == Value::Kind::row ? rowLabel(row.AsRow()) : "?",
                       ToText(r.at("error")));
    }
    // Counts pending items whose id is in Retried; ids that have left the queue add nothing. The
    // figure is part of the pending total, not an addition to it: 3 pending items, one of them
    // retried, print "1 to retry, 3 pending".
    size_t retry = 0;
    for (const auto& q : t.Queue) retry += t.Retried.count(q.id);
    s += fmt::format("  queue:          {} applied, {} to retry, {} pending\n", t.applied.size(),
                     retry, t.Queue.size());
    for (const auto& a : t.applied) {
      s += fmt::format("    {} {} ({}): {}\n", a.queue_id, a.table, a.record_id,
                       a.firebird_id.empty() ? "done"
                       : a.Existing          ? "changed Firebird record " + a.firebird_id
                                             : "new Firebird key " + a.firebird_id);
    }
    if (t.Heartbeats.empty()) {
      s += "  heartbeat:      none\n";
    } else {
      // back() needs a non-empty vector, which the branch above ensures. Only the latest heartbeat
      // is shown, with the total received.
      const Row& hb = t.Heartbeats.back();
      // A field the heartbeat lacks becomes empty text, so a partial heartbeat still prints its
      // line.
      auto text = [&](const char* k) {
        auto it = hb.find(k);
        return it == hb.end() ? std::string() : ToText(it->second);
      };
      s += fmt::format("  heartbeat:      inbound {}, outbound {} (agent {}, {} received)\n",
                       text("last_inbound_status"), text("last_outbound_status"),
                       text("cli_version"), t.Heartbeats.size());
    }
  }
  return s;
}

}  // namespace brisvane::devbackend
