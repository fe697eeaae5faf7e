/*
 * Lists the inbound rows each company keeps for retry, and removes chosen ones by hand. The list
 * loads one store per company and goes on past one it cannot read. A drop passes through
 * arguments, company, sync lock, store, key matching and confirmation in that order, and a failure
 * at any of them returns before a row is removed. Listing and dropping take a row's key from the
 * same function, so a key the list prints is a key that drop accepts.
 */
#include "failed_rows.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <set>

#include "core/json.hpp"
#include "core/time.hpp"
#include "logger/logger.hpp"
#include "platform/platform.hpp"
#include "platform/terminal.hpp"
#include "state/failed_inbound.hpp"

namespace brisvane::cli {

namespace {

// The status command reads the lock's holder from a file of this same name, so the two constants
// must change together.
constexpr const char* kLockFile = "sync.lock";

// The kept row's key as an operator names it: the backend's key field when the row has one
// (the mappings' primary key), else its first field. "" when the row has no field.
std::pair<std::string, std::string> keyOf(const std::string& text) {
  // Integers are decoded exactly because the key is later compared as text with what the operator
  // typed.
  auto v = json::Decode(text, json::Integers::exact);
  if (!v || v->kind() != Value::Kind::row || v->AsRow().empty()) return {};
  const Row& row = v->AsRow();
  // The order is the precedence, and a null field is passed over: a row with firebird_id null and
  // id 7 gives the key id=7.
  for (const char* name : {"firebird_id", "id"}) {
    auto it = row.find(name);
    if (it != row.end() && !it->second.IsNull()) return {name, ToText(it->second)};
  }
  // The check for an empty row above makes begin() valid here. A null first field becomes the text
  // "null", which can then be typed as a key.
  const auto& [name, value] = *row.begin();
  return {name, value.IsNull() ? "null" : ToText(value)};
}

std::string utc(int64_t t) {
  return FormatUtcSeconds(SysTime(std::chrono::seconds(t)));
}

// Builds the line used by the list, by the question before a removal and by the sync log. A row
// that yields no key is shown as its whole text. Three rejections of the row with id 42 read
// "id=42: rejected in 3 cycles, first ..., last ...: " and then the error.
std::string describe(const std::string& row, const state::RowRejection& x) {
  auto [field, key] = keyOf(row);
  std::string out = field.empty() ? row : fmt::format("{}={}", field, key);
  if (x.Cycles == 0) return out + ": kept by an older version (no rejection details)";
  return fmt::format("{}: rejected in {} cycle{}, first {}, last {}: {}", out, x.Cycles,
                     x.Cycles == 1 ? "" : "s", utc(x.First), utc(x.Last),
                     x.Error.empty() ? "(no error text)" : x.Error);
}

std::string storePath(const config::Config& cfg, const state::StateDir& dir,
                      const config::CompanyConfig& c) {
  // The last argument is true when more than one company is configured. Status passes the same
  // condition, so both commands open the same file for a company.
  return dir.TenantFilePath(state::TenantFile::failedRows, c.TenantID, cfg.Companies.size() > 1);
}

// The store's error, with its path unless the error already says it.
std::string storeError(const state::FailedInbound& store, const Error& e) {
  if (e.message().find(store.Path()) != std::string::npos) return e.message();
  return fmt::format("{}: {}", store.Path(), e.message());
}

int list(const config::Config& cfg, const state::StateDir& dir) {
  int status = kExitOk;
  size_t total = 0;
  for (const config::CompanyConfig& c : cfg.Companies) {
    state::FailedInbound store(storePath(cfg, dir, c));
    auto kept = store.Load();
    // The failure is printed among the listed rows, the remaining companies still follow, and the
    // exit status remembers it.
    if (!kept) {
      fmt::print("✗ {}: {}\n", c.Name, storeError(store, kept.error()));
      status = kExitFailures;
      continue;
    }
    for (const auto& [table, tf] : *kept) {
      // A table can be in the store with no rows left, and gets no heading then.
      if (tf.Rows.empty()) continue;
      fmt::print("{} ({}), {}: {} row{} kept for retry\n", c.Name, c.TenantID, table,
                 tf.Rows.size(), tf.Rows.size() == 1 ? "" : "s");
      for (size_t i = 0; i < tf.Rows.size(); ++i) {
        fmt::print("  {}\n", describe(tf.Rows[i], tf.RejectionAt(i)));
      }
      total += tf.Rows.size();
    }
  }
  // This line needs every store to have been read: with one unreadable, a total of 0 does not show
  // that nothing is kept.
  if (total == 0 && status == kExitOk) fmt::print("No rows are kept for retry.\n");
  std::fflush(stdout);
  return status;
}

int usageError(const std::string& what) {
  // The rows already listed come first where both streams go to one log.
  std::fflush(stdout);
  fmt::print(stderr,
             "failed drop: {}\nUsage: brisvane-cli failed drop COMPANY TABLE (KEY... | --all) "
             "[--yes]\n",
             what);
  return kExitFailures;
}

// Only "y", "Y" and "yes" agree. End of input, an empty line or any other word means no. The flush
// is needed because the question does not end in a newline.
bool confirmed(size_t n) {
  fmt::print("Remove these {} row{} from the store? [y/N] ", n, n == 1 ? "" : "s");
  std::fflush(stdout);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

int drop(const config::Config& cfg, const state::StateDir& dir,
         const std::vector<std::string>& args) {
  std::vector<std::string> words;
  bool all = false, yes = false;
  // args[0] is the word "drop" itself. Options may stand anywhere among the words, so a key that
  // begins with "--" is read as an option.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--all") {
      all = true;
    } else if (args[i] == "--yes") {
      yes = true;
    } else if (args[i].starts_with("--")) {
      return usageError("unknown option " + args[i]);
    } else {
      words.push_back(args[i]);
    }
  }
  if (words.size() < 2) return usageError("COMPANY and TABLE are needed");
  const std::string& companyName = words[0];
  const std::string& table = words[1];
  // As a set, a key typed twice counts once.
  const std::set<std::string> keys(words.begin() + 2, words.end());
  // The two sides are equal when both keys and --all are given, or neither is, so exactly one of
  // them gets past this line.
  if (all == !keys.empty()) return usageError("give the rows' keys or --all (not both)");

  const config::CompanyConfig* company = nullptr;
  std::string names;
  // The loop runs through all companies even after a match, since it also collects the names for
  // the error text.
  for (const config::CompanyConfig& c : cfg.Companies) {
    if (c.Name == companyName) company = &c;
    names += (names.empty() ? "" : ", ") + c.Name;
  }
  if (company == nullptr) {
    return usageError(fmt::format("no company named {} (configured: {})", companyName, names));
  }

  // A cycle rewrites the store as it goes: removing beside it could undo the rows it keeps.
  if (Status st = dir.Create(); !st) {
    fmt::print(stderr, "✗ {}\n", st.error().message());
    return kExitFailures;
  }
  // The lock object lives until this function returns, so it covers the load, the question and the
  // removal. A sync that wants the lock has to do without it while the question waits for an
  // answer.
  auto lock =
      platform::try_lock_file(dir.File(kLockFile), fmt::format("pid {}", platform::process_id()));
  if (!lock) {
    fmt::print(stderr, "✗ cannot take the sync lock: {}\n", lock.error().message());
    return kExitFailures;
  }
  // Here the attempt itself worked, but another process has the lock.
  if (!lock->held()) {
    fmt::print(stderr, "✗ a sync is running ({}); drop the rows once it has finished\n",
               platform::lock_owner(dir.File(kLockFile)));
    return kExitFailures;
  }

  // Loaded only under the lock, so the rows shown and confirmed below are still the ones in the
  // store when they are removed.
  state::FailedInbound store(storePath(cfg, dir, *company));
  auto kept = store.Load();
  if (!kept) {
    fmt::print(stderr, "✗ {}\n", storeError(store, kept.error()));
    return kExitFailures;
  }
  auto it = kept->find(table);
  if (it == kept->end() || it->second.Rows.empty()) {
    std::string tables;
    for (const auto& [t, tf] : *kept) {
      if (!tf.Rows.empty()) tables += (tables.empty() ? "" : ", ") + t;
    }
    return usageError(fmt::format("{} keeps no rows of table {} (tables with kept rows: {})",
                                  company->Name, table, tables.empty() ? "none" : tables));
  }
  const state::TableFailed& tf = it->second;
  std::vector<std::string> chosen;
  std::vector<std::string> shown;
  std::set<std::string> matched;
  // Rows that share a key are all chosen. With --all the key is not looked at, which also reaches
  // rows that yield none.
  for (size_t i = 0; i < tf.Rows.size(); ++i) {
    const std::string key = keyOf(tf.Rows[i]).second;
    if (!all && !keys.contains(key)) continue;
    matched.insert(key);
    chosen.push_back(tf.Rows[i]);
    shown.push_back(describe(tf.Rows[i], tf.RejectionAt(i)));
  }
  std::string unknown;
  // One key without a row refuses the whole request: with keys 5 and 6 given and only 5 kept, row
  // 5 stays too. With --all the set is empty and nothing can be unknown.
  for (const std::string& k : keys) {
    if (!matched.contains(k)) unknown += (unknown.empty() ? "" : ", ") + k;
  }
  if (!unknown.empty()) {
    return usageError(fmt::format("no kept row of {} in {} has the key {} (nothing removed)", table,
                                  company->Name, unknown));
  }

  for (const std::string& s : shown) fmt::print("  {}\n", s);
  if (!yes) {
    // Input from a pipe or a file must not answer the question by chance, so a script has to say
    // --yes.
    if (!platform::stdin_is_terminal()) {
      return usageError("not on a terminal: add --yes to remove without a question");
    }
    if (!confirmed(chosen.size())) {
      fmt::print("Nothing removed.\n");
      return kExitOk;
    }
  }
  // The rows are handed over by their full text, not by key or position.
  if (Status st = store.RemoveRows(table, chosen); !st) {
    fmt::print(stderr, "✗ {}\n", storeError(store, st.error()));
    return kExitFailures;
  }
  fmt::print("Removed {} row{} of {} from {}'s kept rows.\n", chosen.size(),
             chosen.size() == 1 ? "" : "s", table, company->Name);

  // The sync log is where someone later looks for where a row went.
  if (auto lg = logger::NewDefault(dir)) {
    logger::Entry e;
    e.TenantID = company->TenantID;
    e.Company = company->Name;
    e.Direction = "inbound";
    e.Table = table;
    e.Status = "dropped";
    e.RowsTotal = static_cast<int64_t>(chosen.size());
    e.Message = "kept rows dropped by hand:";
    for (size_t i = 0; i < shown.size(); ++i) e.Message += (i > 0 ? "; " : " ") + shown[i];
    (void)(*lg)->Log(std::move(e));
    (void)(*lg)->Close();
  } else {
    fmt::print(stderr, "⚠ not written to the sync log: {}\n", lg.error().message());
  }
  std::fflush(stdout);
  return kExitOk;
}

}  // namespace

int RunFailed(const config::Config& cfg, const state::StateDir& dir,
              const std::vector<std::string>& args) {
  if (args.empty()) return list(cfg, dir);
  if (args[0] == "drop") return drop(cfg, dir, args);
  fmt::print(stderr, "failed: unknown argument {} (nothing, or drop)\n", args[0]);
  return kExitFailures;
}

}  // namespace brisvane::cli
