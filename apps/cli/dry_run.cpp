/*
 * Records a sync cycle in files instead of sending it. Prepare comes once, before anything is
 * written; then each company goes through Begin, its pushes, heartbeat and outbound run, EndPushes
 * and EndOutbound, and last Report. Pushes are written as they arrive, whereas statements gather
 * in memory until EndOutbound. Begin drops the previous company's state, so that company's files
 * must be finished by then, but the names given out stay reserved for the whole run.
 */
#include "dry_run.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "core/json.hpp"
#include "core/strings.hpp"
#include "state/state_dir.hpp"
#include "usage.hpp"

namespace brisvane::cli {

namespace {

// Must cover every kind passed to fileName: Prepare would leave the files of a kind not listed
// here lying from one run to the next.
constexpr std::string_view kKinds[] = {"push.", "ack.", "heartbeat.", "outbound."};

// Long enough to tell names apart, short enough that every name fits any file system.
constexpr size_t kMaxNamePart = 64;

// Cuts before cleaning, so names alike in their first 64 bytes come out the same and fileName
// numbers them. The underscore keeps an empty part from leaving two dots in a row.
std::string namePart(std::string_view text) {
  std::string s = state::SafeFileName(text.substr(0, kMaxNamePart));
  return s.empty() ? std::string("_") : s;
}

// Needs both a known prefix and ".json", so an operator's own notes.json or push.txt in the folder
// survives.
bool oursToRemove(std::string_view name) {
  if (!name.ends_with(".json")) return false;
  for (std::string_view k : kKinds) {
    if (name.starts_with(k)) return true;
  }
  return false;
}

template <class... Args>
void say(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(f, std::forward<Args>(args)...);
  std::fflush(stdout);
}

std::string plural(size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

std::expected<SyncOptions, int> ReadSyncOptions(std::string_view cmd,
                                                const std::vector<std::string>& rest) {
  SyncOptions o;
  for (const std::string& arg : rest) {
    // Accepted for --sync-once alone; the next branch answers the same word after --sync with a
    // hint instead of "unknown option".
    if (arg == "--dry-run" && cmd == "--sync-once") {
      o.DryRun = true;
    } else if (arg == "--dry-run") {
      return std::unexpected(
          UsageError(fmt::format("--dry-run works only with --sync-once (one cycle): brisvane-cli "
                                 "--sync-once --dry-run")));
    } else if (arg.starts_with("-")) {
      // A mistyped --dry-run must not run a real cycle.
      return std::unexpected(UsageError(fmt::format("unknown option {} for {}", arg, cmd)));
    }
  }
  return o;
}

// Must not run once recording has begun, since it would remove this run's files as well. The first
// file that cannot be removed ends it with an error.
Status DryRun::Prepare() {
  BV_TRY(platform::make_dirs(folder_, 0755), fmt::format("cannot create {}", folder_));
  BV_TRY_ASSIGN(std::vector<platform::DirEntry> entries, platform::list_dir(folder_),
                fmt::format("cannot list {}", folder_));
  for (const auto& e : entries) {
    if (e.is_dir || !oursToRemove(e.name)) continue;
    BV_TRY(platform::remove_file(platform::join_path(folder_, e.name)),
           "cannot remove an earlier dry run's file");
  }
  return ok();
}

void DryRun::Begin(std::string_view company) {
  company_ = std::string(company);
  pushes_.clear();
  items_.clear();
  ackName_.clear();
  heartbeatName_.clear();
  outboundName_.clear();
}

// Compares in lower case but returns the name as built. If push.acme.Items.json is taken, the
// table ITEMS gets push.acme.ITEMS.2.json, so neither overwrites the other where case is ignored.
std::string DryRun::fileName(std::string_view kind, std::string_view part) {
  std::string base = fmt::format("{}.{}", kind, namePart(company_));
  if (!part.empty()) base += "." + namePart(part);
  std::string name = base + ".json";
  for (int n = 2; used_.contains(AsciiLower(name)); ++n) name = fmt::format("{}.{}.json", base, n);
  used_.insert(AsciiLower(name));
  return name;
}

namespace {

// Whatever lies at the name now goes first: the file holds this run's bytes alone.
Result<platform::AppendFile> openFresh(const std::string& path) {
  (void)platform::remove_file(path);
  BV_TRY_ASSIGN(platform::AppendFile f, platform::AppendFile::open(path, 0644), "dry run");
  return f;
}

}  // namespace

Status DryRun::writeFile(const std::string& name, std::string_view data) {
  BV_TRY_ASSIGN(platform::AppendFile f, openFresh(platform::join_path(folder_, name)), "");
  BV_TRY(f.write(data), "dry run");
  BV_TRY(f.close(), "dry run");
  return ok();
}

// Keeps one open file per table for the company, found again by the exact table name. The
// separator goes before each body, so bodies A and B followed by EndPushes give "[", "A,", "B",
// "]" on four lines.
Status DryRun::Push(std::string_view table, size_t rows, std::string_view body) {
  PushFile* file = nullptr;
  for (PushFile& p : pushes_) {
    if (p.Table == table) file = &p;
  }
  if (file == nullptr) {
    PushFile p;
    p.Table = std::string(table);
    p.Name = fileName("push", table);
    BV_TRY_ASSIGN(p.File, openFresh(platform::join_path(folder_, p.Name)), "");
    pushes_.push_back(std::move(p));
    file = &pushes_.back();
  }
  BV_TRY(file->File.write(file->Batches == 0 ? "[\n" : ",\n"), "dry run");
  BV_TRY(file->File.write(body), "dry run");
  ++file->Batches;
  file->Rows += rows;
  return ok();
}

Status DryRun::Heartbeat(std::string_view body) {
  heartbeatName_ = fileName("heartbeat", "");
  return writeFile(heartbeatName_, body);
}

// Both callbacks capture this object, so it must outlive their use by the client and the engine.
void DryRun::Attach(outbound::Client& client, outbound::Engine& engine) {
  client.RecordAck = [this](const std::string& body) {
    ackName_ = fileName("ack", "");
    return writeFile(ackName_, body);
  };
  engine.RollBack = true;
  engine.OnStatement = [this](const outbound::SyncItem& item, std::string_view sql,
                              const std::vector<Value>& args) { statement(item, sql, args); };
}

void DryRun::statement(const outbound::SyncItem& item, std::string_view sql,
                       const std::vector<Value>& args) {
  // The address alone could be reused by a later item, and the ID alone could occur twice in a
  // queue; a change in either starts a new entry. Statements of one item must therefore arrive
  // together.
  if (items_.empty() || items_.back().Item != &item || items_.back().ID != item.ID) {
    items_.push_back({&item, item.ID, item.TableName, item.RecordID, item.Action, {}});
  }
  items_.back().Statements.push_back({std::string(sql), args});
}

// Tries every file even after a failure and returns the first error.
Status DryRun::EndPushes() {
  Status out = ok();
  for (PushFile& p : pushes_) {
    Status st = p.File.write("\n]\n");
    if (st) st = p.File.close();
    if (!st && out) out = std::move(st.error()).wrap("dry run");
  }
  return out;
}

Status DryRun::EndOutbound() {
  // No statements, no file: outboundName_ stays empty, and Report then leaves the name out.
  if (items_.empty()) return ok();
  std::string out;
  json::Writer w(out, /*indent=*/true);
  w.BeginArray();
  for (const ItemStatements& it : items_) {
    w.BeginObject();
    w.key("id");
    w.String(it.ID);
    w.key("table");
    w.String(it.Table);
    w.key("record_id");
    w.String(it.RecordID);
    w.key("action");
    w.String(it.Action);
    w.key("statements");
    w.BeginArray();
    for (const Statement& s : it.Statements) {
      w.BeginObject();
      w.key("sql");
      w.String(s.Sql);
      w.key("params");
      w.BeginArray();
      for (const Value& v : s.Args) {
        // A parameter that cannot be written as JSON ends the method before any file is made.
        BV_TRY(w.value(v), fmt::format("dry run: a parameter of queue item {}", it.ID));
      }
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  out += "\n";
  outboundName_ = fileName("outbound", "");
  return writeFile(outboundName_, out);
}

// Comes after EndOutbound, which sets the file name shown here. Items to retry count as activity,
// so zero applied and one to retry still prints the full line.
void DryRun::Report(const outbound::RunCounts& applied) const {
  say("Dry run of {}, what it would send in {}/:\n", company_, folder_);
  if (pushes_.empty()) say("  push: no rows\n");
  for (const PushFile& p : pushes_) {
    say("  push {}: {} in {}: {}\n", p.Table, plural(p.Rows, "row", "rows"),
        plural(p.Batches, "batch", "batches"), p.Name);
  }
  size_t statements = 0;
  for (const ItemStatements& it : items_) statements += it.Statements.size();
  if (applied.Applied == 0 && applied.Retry == 0) {
    say("  outbound: no items applied\n");
  } else {
    say("  outbound: {} applied and rolled back, {} to retry; {}{}\n", applied.Applied,
        applied.Retry, plural(statements, "statement", "statements"),
        outboundName_.empty() ? std::string() : ": " + outboundName_);
  }
  if (!ackName_.empty()) say("  acknowledgement: {}\n", ackName_);
  if (!heartbeatName_.empty()) say("  heartbeat: {}\n", heartbeatName_);
}

}  // namespace brisvane::cli
