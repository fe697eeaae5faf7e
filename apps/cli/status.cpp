/*
 * Reports how each company's last sync went and whether it is overdue, as text or JSON, and turns
 * that into the exit status. The state files of a company are first read into one report, and the
 * two printers only format these reports, so a new fact has to be added to the reading and to both
 * printers. The Problem field alone decides whether a company is well: unreadable kept rows,
 * journal, token or index files are shown but do not fail it. One time taken at the start serves
 * for all ages.
 */
#include "status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "auth/token.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "outbound/journal.hpp"
#include "platform/platform.hpp"
#include "platform/service.hpp"
#include "service.hpp"
#include "state/company_status.hpp"
#include "state/failed_inbound.hpp"
#include "state/pushed_index.hpp"
#include "tenant_files.hpp"

namespace brisvane::cli {

namespace {

// The same file that "failed drop" locks; here it is only read.
constexpr const char* kLockFile = "sync.lock";

// The kept rows of one table, summed up. When no row has rejection details, OldestFirst stays 0
// and OldestError stays empty, and both printers leave the two out or write null.
struct KeptTable {
  std::string Table;
  int64_t Rows = 0;
  int64_t OldestFirst = 0;  // 0: unknown
  std::string OldestError;
};

struct IndexTable {
  std::string File;
  // When this is set, the two numbers below were not read and stay 0.
  std::optional<std::string> Error;
  int64_t LastFullRead = 0;
  int64_t Rows = 0;
};

// Everything shown of one company.
struct CompanyReport {
  std::string Name, TenantID, StatusPath;
  // Empty when the company is skipped for a file clash, when the status file cannot be read and
  // when there has been no cycle.
  std::optional<state::CompanyStatus> Last;
  std::optional<std::string> Problem;  // why it is behind or failing; none: in time and well
  std::string Brief;                   // the same in a word or two, for the closing line
  std::optional<std::string> FileError;
  std::vector<KeptTable> Kept;
  std::optional<std::string> KeptError;
  // One of this and JournalError is set once the journal has been tried; neither is for a company
  // with a file clash. The token pair below works the same way.
  std::optional<int64_t> JournalPending;
  std::optional<std::string> JournalError;
  std::optional<auth::TokenStore> Token;
  std::optional<std::string> TokenError;
  std::vector<IndexTable> Index;
};

// The service's state, where there are such services; nullopt elsewhere.
struct ServiceReport {
  // Exactly one of the two is set, and serviceLine relies on it: it uses Query without a check
  // once Error is ruled out.
  std::optional<platform::ServiceQuery> Query;
  std::optional<std::string> Error;
};

std::optional<ServiceReport> readService() {
  if (!platform::services_supported()) return std::nullopt;
  ServiceReport r;
  if (auto q = platform::query_service(kServiceName)) {
    r.Query = std::move(*q);
  } else {
    r.Error = q.error().message();
  }
  return r;
}

std::string serviceLine(const ServiceReport& s) {
  if (s.Error) return fmt::format("Service {}: cannot read its state: {}", kServiceName, *s.Error);
  if (!s.Query->installed) {
    return fmt::format("Service {}: not installed (\"brisvane-cli service install\" sets it up)",
                       kServiceName);
  }
  // The state comes with underscores between its words, which the text output shows as blanks; the
  // JSON output keeps them.
  std::string state = s.Query->state;
  std::replace(state.begin(), state.end(), '_', ' ');
  const std::string& t = s.Query->start_type;
  // A start type not named here is shown as it is, with " start" after it.
  const std::string start = t == "delayed_auto" ? "automatic (delayed) start"
                            : t == "auto"       ? "automatic start"
                            : t == "disabled"   ? "disabled"
                                                : t + " start";
  return fmt::format("Service {}: {}, {}", kServiceName, state, start);
}

std::string ago(int64_t now, int64_t then) {
  // Clamped at 0, since a cycle may finish after now was taken, or the clock may have been set
  // back.
  return FormatDuration(std::chrono::seconds(std::max<int64_t>(0, now - then)));
}

std::string utc(int64_t t) {
  return FormatUtcSeconds(SysTime(std::chrono::seconds(t)));
}

// An error about a file, with the file's path unless it already says it.
std::string aboutFile(const std::string& path, const std::string& message) {
  if (message.find(path) != std::string::npos) return message;
  return fmt::format("{}: {}", path, message);
}

// Call it only for a status that is not Ok(): the last line takes the heartbeat as the cause
// because nothing else is left. Only the first failure is named, in the order skipped, inbound,
// outbound, heartbeat.
std::string firstFailure(const state::CompanyStatus& s) {
  if (s.Skipped) return "skipped: " + *s.Skipped;
  if (!s.Inbound.Ok) return "inbound: " + s.Inbound.Error.value_or("");
  if (!s.Outbound.Ok) return "outbound: " + s.Outbound.Error.value_or("");
  return "heartbeat: " + s.Heartbeat.Error.value_or("");
}

CompanyReport inspect(const config::Config& cfg, const state::StateDir& dir,
                      const config::CompanyConfig& company, bool several,
                      const std::optional<TenantFileClash>& clash, int64_t now) {
  CompanyReport r;
  r.Name = company.Name;
  r.TenantID = company.TenantID;
  r.StatusPath = dir.TenantFilePath(state::TenantFile::status, company.TenantID, several);
  if (clash) {
    // Its files would be another company's: the cycle skips it and so reads nothing here.
    r.Problem = fmt::format("skipped: its {} would be the same as {}'s", clash->Kinds.front(),
                            cfg.Companies[clash->Other].Name);
    r.Brief = "skipped";
    return r;
  }
  auto last = state::LoadCompanyStatus(r.StatusPath);
  // A company is late after three intervals. With an interval of 300 the limit is 900 seconds: a
  // cycle that finished 900 seconds ago is still in time, one of 901 is late.
  const int64_t limit = 3 * static_cast<int64_t>(cfg.Interval);
  // The load has three outcomes: an error, success without a status, which means no cycle has been
  // recorded yet, and a status.
  if (!last) {
    r.FileError = fmt::format("{}: {}", r.StatusPath, last.error().message());
    r.Problem = "status file unreadable: " + *r.FileError;
    r.Brief = "status file unreadable";
  } else if (!*last) {
    r.Problem = fmt::format("no cycle yet (no {})", r.StatusPath);
    r.Brief = "no cycle yet";
  } else {
    r.Last = std::move(**last);
    // A failure goes before lateness, so a failed cycle that is also old is reported as failed.
    if (!r.Last->Ok()) {
      r.Problem = "failed: " + firstFailure(*r.Last);
      r.Brief = "failed";
    } else if (now - r.Last->Finished > limit) {
      r.Problem = fmt::format("last cycle {} ago", ago(now, r.Last->Finished));
      r.Brief = *r.Problem;
    }
  }

  // From here on the files are read whatever the problem above was, so a failing company still
  // shows its kept rows, journal and token.
  const std::string keptPath =
      dir.TenantFilePath(state::TenantFile::failedRows, company.TenantID, several);
  state::FailedInbound store(keptPath);
  if (auto kept = store.Load()) {
    for (const auto& [table, tf] : *kept) {
      if (tf.Rows.empty()) continue;
      KeptTable k{table, static_cast<int64_t>(tf.Rows.size()), 0, {}};
      for (size_t i = 0; i < tf.Rows.size(); ++i) {
        const state::RowRejection& x = tf.RejectionAt(i);
        // Passes over rows without details and rows that are not older than the oldest so far.
        // First times of 500, 300 and 400 leave 300, with the error of that same row.
        if (x.Cycles == 0 || (k.OldestFirst != 0 && x.First >= k.OldestFirst)) continue;
        k.OldestFirst = x.First;
        k.OldestError = x.Error;
      }
      r.Kept.push_back(std::move(k));
    }
  } else {
    r.KeptError = aboutFile(keptPath, kept.error().message());
  }

  // The journal and the token are found by the company's name, the other files by its tenant ID,
  // which is why several is not passed here.
  const std::string journalPath = dir.TenantFilePath(state::TenantFile::journal, company.Name);
  if (auto j = outbound::Journal::Open(journalPath, now)) {
    r.JournalPending = static_cast<int64_t>(j->ItemCount());
  } else {
    r.JournalError = aboutFile(journalPath, j.error().message());
  }

  if (auto t = auth::LoadStoredToken(dir, company.Name)) {
    r.Token = std::move(*t);
  } else {
    // A missing token is an ordinary state before the first login, so it gets a hint instead of a
    // file error.
    r.TokenError = t.error().kind() == ErrorKind::not_found
                       ? "no stored token (run login)"
                       : aboutFile(dir.TenantFilePath(state::TenantFile::token, company.Name),
                                   t.error().message());
  }

  // The index is looked at only in changed-rows mode; otherwise the list stays empty.
  if (cfg.ChangedRowsOnly) {
    const std::string folder =
        dir.TenantFilePath(state::TenantFile::pushedRows, company.TenantID, several);
    if (auto files = platform::list_dir(folder)) {
      for (const auto& f : *files) {
        if (!f.name.ends_with(".idx")) continue;
        IndexTable t;
        // Cuts the four characters of ".idx", so "orders.idx" is shown as "orders".
        t.File = f.name.substr(0, f.name.size() - 4);
        const std::string path = platform::join_path(folder, f.name);
        auto idx = state::PushedIndex::Load(path);
        if (!idx) {
          t.Error = aboutFile(path, idx.error().message());
        } else if (*idx) {
          t.LastFullRead = (*idx)->Header.LastFullRead;
          t.Rows = static_cast<int64_t>((*idx)->size());
        }
        r.Index.push_back(std::move(t));
      }
      // Sorted by name so that the output does not depend on the order in which the folder lists
      // its files.
      std::sort(r.Index.begin(), r.Index.end(),
                [](const IndexTable& a, const IndexTable& b) { return a.File < b.File; });
    }
  }
  return r;
}

// Puts the mark, the counts and, for a failed part, the error on one line, such as "✗ 3 applied, 1
// to retry: timeout". The heartbeat has no counts and gives "✓" or "✗: timeout".
std::string partLine(const state::StatusPart& p, const std::string& counts) {
  std::string out = p.Ok ? "✓" : "✗";
  if (!counts.empty()) out += " " + counts;
  if (!p.Ok) out += ": " + p.Error.value_or("");
  return out;
}

void printText(const std::vector<CompanyReport>& reports, const std::string& lockHolder,
               const std::optional<ServiceReport>& service, const std::string& verdict,
               int64_t now) {
  for (const CompanyReport& r : reports) {
    fmt::print("{} {} ({})\n", r.Problem ? "✗" : "✓", r.Name, r.TenantID);
    // With a last cycle the lines of its parts carry the reason, so the Problem text itself is
    // printed only when there is none.
    if (r.Last) {
      const state::CompanyStatus& s = *r.Last;
      fmt::print("  last cycle: {} ({} ago)\n", utc(s.Finished), ago(now, s.Finished));
      if (s.Skipped) {
        fmt::print("  skipped: {}\n", *s.Skipped);
      } else {
        // The kept rows are listed below; a row that could not be kept failed the part.
        std::string counts = fmt::format("{} of {} tables, {} rows pushed, {} rejected",
                                         s.TablesDone, s.Tables, s.RowsPushed, s.RowsRejected);
        // As the cycle's summary has it: only in changed-rows mode are rows read unsent.
        if (s.RowsRead > 0) {
          counts += fmt::format(" ({} read, {} unchanged)", s.RowsRead, s.RowsUnchanged);
        }
        fmt::print("  inbound {}\n", partLine(s.Inbound, counts));
        fmt::print("  outbound {}\n", partLine(s.Outbound, fmt::format("{} applied, {} to retry",
                                                                       s.Applied, s.Retry)));
        fmt::print("  heartbeat {}\n", partLine(s.Heartbeat, ""));
      }
    } else if (r.Problem) {
      fmt::print("  {}\n", *r.Problem);
    }
    if (r.KeptError) fmt::print("  kept rows: cannot read: {}\n", *r.KeptError);
    for (const KeptTable& k : r.Kept) {
      std::string line =
          fmt::format("  kept for retry: {}: {} row{}", k.Table, k.Rows, k.Rows == 1 ? "" : "s");
      if (k.OldestFirst != 0) {
        line += fmt::format(", {} rejected {} ago: {}", k.Rows == 1 ? "first" : "the oldest first",
                            ago(now, k.OldestFirst), k.OldestError);
      }
      fmt::print("{}\n", line);
    }
    if (r.JournalError) fmt::print("  outbound journal: cannot read: {}\n", *r.JournalError);
    if (r.JournalPending && *r.JournalPending > 0) {
      fmt::print("  outbound journal: {} items awaiting the acknowledgement\n", *r.JournalPending);
    }
    if (r.Token) {
      // A token that expires at this very second still counts as valid. For the time left, ago
      // gets its arguments the other way round, because it clamps a negative difference to 0.
      const int64_t left = r.Token->ExpiresAt - now;
      fmt::print("  token: expires {} ({}), API {}\n", utc(r.Token->ExpiresAt),
                 left >= 0 ? "in " + ago(r.Token->ExpiresAt, now)
                           : "expired " + ago(now, r.Token->ExpiresAt) + " ago",
                 r.Token->APIURL.empty() ? "unknown" : r.Token->APIURL);
    } else if (r.TokenError) {
      fmt::print("  token: {}\n", *r.TokenError);
    }
    for (const IndexTable& t : r.Index) {
      if (t.Error) {
        fmt::print("  index {}: {}\n", t.File, *t.Error);
      } else {
        fmt::print("  index {}: last full read {}, {} rows\n", t.File, utc(t.LastFullRead), t.Rows);
      }
    }
  }
  if (lockHolder.empty()) {
    fmt::print("No sync is running.\n");
  } else {
    fmt::print("A sync is running or waiting for its next cycle ({}).\n", lockHolder);
  }
  if (service) fmt::print("{}.\n", serviceLine(*service));
  fmt::print("{}\n", verdict);
}

// Writes null for a missing value rather than leaving the key out, so a reader finds the same keys
// in every report.
void optionalText(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.String(*v);
  } else {
    w.Null();
  }
}

void integer(json::Writer& w, std::string_view key, int64_t v) {
  w.key(key);
  w.Integer(v);
}

// Writes the same reports as one JSON object. Each key must be followed by exactly one value, and
// each Begin needs its End on every branch.
void printJSON(const std::vector<CompanyReport>& reports, const std::string& lockHolder,
               const std::optional<ServiceReport>& service, const std::string& verdict, bool ok,
               int interval, int64_t now) {
  std::string out;
  json::Writer w(out, true);
  w.BeginObject();
  w.key("ok");
  w.Boolean(ok);
  w.key("summary");
  w.String(verdict);
  integer(w, "now", now);
  integer(w, "interval", interval);
  w.key("sync_running");
  w.Boolean(!lockHolder.empty());
  optionalText(w, "sync_holder",
               lockHolder.empty() ? std::nullopt : std::optional<std::string>(lockHolder));
  w.key("service");
  // A null service means the platform has no such services. Inside the object, installed is null
  // when the state could not be read, which keeps "unknown" apart from "not installed".
  if (!service) {
    w.Null();
  } else {
    const auto& q = service->Query;
    const bool installed = q && q->installed;
    w.BeginObject();
    w.key("name");
    w.String(kServiceName);
    w.key("installed");
    if (q) {
      w.Boolean(q->installed);
    } else {
      w.Null();
    }
    optionalText(w, "state", installed ? std::optional<std::string>(q->state) : std::nullopt);
    optionalText(w, "start_type",
                 installed ? std::optional<std::string>(q->start_type) : std::nullopt);
    optionalText(w, "error", service->Error);
    w.EndObject();
  }
  w.key("companies");
  w.BeginArray();
  for (const CompanyReport& r : reports) {
    w.BeginObject();
    w.key("company");
    w.String(r.Name);
    w.key("tenant_id");
    w.String(r.TenantID);
    w.key("ok");
    w.Boolean(!r.Problem);
    optionalText(w, "problem", r.Problem);
    w.key("status_file");
    w.String(r.StatusPath);
    optionalText(w, "status_file_error", r.FileError);
    w.key("last_cycle");
    if (!r.Last) {
      w.Null();
    } else {
      const state::CompanyStatus& s = *r.Last;
      w.BeginObject();
      integer(w, "started", s.Started);
      integer(w, "finished", s.Finished);
      integer(w, "age_seconds", std::max<int64_t>(0, now - s.Finished));
      // Adds its own keys to the object opened above, so it has to stand before EndObject.
      state::WriteCycleOutcome(w, s);
      w.EndObject();
    }
    w.key("kept_rows");
    w.BeginArray();
    for (const KeptTable& k : r.Kept) {
      w.BeginObject();
      w.key("table");
      w.String(k.Table);
      integer(w, "rows", k.Rows);
      w.key("oldest_first_rejected");
      // 0 stands for unknown inside the program; null keeps a reader from taking it for a time in
      // 1970.
      if (k.OldestFirst == 0) {
        w.Null();
      } else {
        w.Integer(k.OldestFirst);
      }
      optionalText(w, "oldest_error",
                   k.OldestFirst == 0 ? std::nullopt : std::optional<std::string>(k.OldestError));
      w.EndObject();
    }
    w.EndArray();
    optionalText(w, "kept_rows_error", r.KeptError);
    w.key("journal_pending");
    if (r.JournalPending) {
      w.Integer(*r.JournalPending);
    } else {
      w.Null();
    }
    optionalText(w, "journal_error", r.JournalError);
    w.key("token");
    if (!r.Token) {
      w.Null();
    } else {
      w.BeginObject();
      integer(w, "expires_at", r.Token->ExpiresAt);
      w.key("api_url");
      w.String(r.Token->APIURL);
      w.EndObject();
    }
    optionalText(w, "token_error", r.TokenError);
    w.key("index");
    w.BeginArray();
    for (const IndexTable& t : r.Index) {
      w.BeginObject();
      w.key("file");
      w.String(t.File);
      optionalText(w, "error", t.Error);
      integer(w, "last_full_read", t.LastFullRead);
      integer(w, "rows", t.Rows);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  fmt::print("{}\n", out);
}

// The lock file keeps "pid N" of its last holder; only a live process still holds it (a
// --sync loop keeps its pid between cycles). Taking the lock to look could make a starting
// cycle skip its turn.
std::string runningHolder(const state::StateDir& dir) {
  std::string owner = platform::lock_owner(dir.File(kLockFile));
  if (!owner.starts_with("pid ")) return {};
  int64_t pid = 0;
  // Anything but digits after "pid " means no holder is reported. The bound is checked after every
  // digit, so a long run of digits is given up well before the number could overflow.
  for (char c : std::string_view(owner).substr(4)) {
    if (c < '0' || c > '9') return {};
    pid = pid * 10 + (c - '0');
    if (pid > (int64_t{1} << 40)) return {};
  }
  // This process holds no sync lock, so its own number in the file is left from an earlier process
  // that had the same one.
  if (pid == platform::process_id() || !platform::process_running(pid)) return {};
  return owner;
}

}  // namespace

int RunStatus(const config::Config& cfg, const state::StateDir& dir,
              const std::vector<std::string>& args) {
  bool asJSON = false;
  // Arguments are checked before any state is read, so a bad one prints no partial report.
  for (const std::string& a : args) {
    if (a == "--json") {
      asJSON = true;
    } else {
      fmt::print(stderr, "status: unknown argument {} (only --json)\n", a);
      return kExitFailures;
    }
  }
  const int64_t now = UnixSeconds(Now());
  const bool several = cfg.Companies.size() > 1;
  // Holds one entry for each company, at the company's own position; an entry without a value
  // means no clash.
  const auto clashes = FindTenantFileClashes(cfg.Companies, cfg.ChangedRowsOnly);
  std::vector<CompanyReport> reports;
  std::vector<std::string> behind;
  for (size_t i = 0; i < cfg.Companies.size(); ++i) {
    reports.push_back(inspect(cfg, dir, cfg.Companies[i], several, clashes[i], now));
    const CompanyReport& r = reports.back();
    // Each company's whole reason is shown above; with 200 companies this line stays short.
    if (r.Problem) behind.push_back(fmt::format("{} ({})", r.Name, r.Brief));
  }
  const bool ok = behind.empty();
  std::string verdict;
  if (ok) {
    // The same three intervals as the limit in inspect; the two must change together, or this
    // sentence would promise something that was not checked.
    verdict = fmt::format("✓ All {} companies synced within the last {}", reports.size(),
                          FormatDuration(std::chrono::seconds(3 * int64_t{cfg.Interval})));
  } else {
    verdict =
        fmt::format("✗ {} of {} companies behind or failing: ", behind.size(), reports.size());
    for (size_t i = 0; i < behind.size(); ++i) verdict += (i > 0 ? ", " : "") + behind[i];
  }
  const std::string holder = runningHolder(dir);
  const std::optional<ServiceReport> service = readService();
  if (asJSON) {
    printJSON(reports, holder, service, verdict, ok, cfg.Interval, now);
  } else {
    printText(reports, holder, service, verdict, now);
  }
  std::fflush(stdout);
  // The exit status is the same for text and JSON. Neither the service's state nor a running sync
  // affects it.
  return ok ? kExitOk : kExitFailures;
}

}  // namespace brisvane::cli
