/*
 * Tests the setup of a sync and prints a pass or fail line per finding, each failure with its fix.
 * RunCheck first handles what the companies share: the configuration, the outbound mapping files
 * and the client library. It then takes each company through API key, token, backend and Firebird,
 * where each result decides what follows: no usable token means no request, and no connection
 * means no mapping is compared with a database. Mappings from the backend and from the files meet
 * in checkColumns, which looks them up in the company's Catalog. One Report passes through it all,
 * and its failure count sets the exit status.
 */
#include "check.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "auth/token.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "firebird/client_library.hpp"
#include "firebird/connection.hpp"
#include "firebird/identifier.hpp"
#include "http/client.hpp"
#include "outbound/engine.hpp"
#include "platform/platform.hpp"
#include "shared_database.hpp"

namespace brisvane::cli {

namespace {

// Relative, so it is resolved against the working directory of the process and not against the
// program's folder; the texts in checkMappingFiles depend on that.
constexpr const char* kMappingsDir = "mappings/outbound";
// Given to the HTTP client for each company's request, so several companies with an unresponsive
// backend add up their waits.
constexpr std::chrono::seconds kBackendTimeout{30};

// Prints as it goes and keeps nothing but the number of failures. One Report must serve the whole
// run, or RunCheck would count too few problems.
class Report {
 public:
  // Not flushed here: the heading goes out with the pass or fail line that follows it.
  void Heading(std::string_view text) { fmt::print("\n{}\n", text); }
  void Pass(std::string_view text) { line("✓", text); }
  // The one place where the count grows, so a finding that should change the exit status has to
  // come through here. Pass leaves the status alone, whatever its text says.
  void Fail(std::string_view text, std::string_view fix) {
    line("✗", text);
    fmt::print("      fix: {}\n", fix);
    std::fflush(stdout);
    ++failures_;
  }
  int Failures() const { return failures_; }

 private:
  void line(std::string_view mark, std::string_view text) {
    fmt::print("  {} {}\n", mark, text);
    std::fflush(stdout);
  }
  int failures_ = 0;
};

std::string withoutTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A backend answer quoted in a line: short, and on one line.
std::string excerpt(std::string_view body) {
  // Counts bytes: a body of 200 is quoted whole, one of 201 loses its last byte and gets the
  // ellipsis. CR and LF each become one space, so a CRLF leaves two.
  std::string out;
  for (char c : body.substr(0, 200)) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  if (body.size() > 200) out += "…";
  return out;
}

// ---- configuration ----

void checkConfig(Report& r, const config::Config& cfg, const state::StateDir& dir) {
  // No finding here ends the run. A missing file, an unknown key and an empty company list are
  // each counted, and the later checks still go ahead with whatever cfg holds.
  r.Heading("Configuration");
  if (cfg.Path.empty()) {
    // The same two places, in the order they are read, as the usage and the READMEs give.
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    // Without a readable working directory the fix still has to name the place, so words stand in
    // for the path.
    const std::string here = ec ? std::string(".brisvane.yaml in the working directory")
                                : (cwd / ".brisvane.yaml").string();
    r.Fail("no configuration file found",
           fmt::format("copy brisvane.yaml, the example beside the program, to {} (this account "
                       "only, read first) or to {}",
                       dir.ConfigFile(), here));
  } else {
    r.Pass(fmt::format("file {}", cfg.Path));
  }
  for (const std::string& w : cfg.Warnings) {
    r.Fail(w, "correct the key's name, or remove it");
  }
  if (cfg.Companies.empty()) {
    r.Fail("no companies configured", "add a companies: list with name, tenant_id and database");
  }
  // One failure per group of companies on the same database, not one per company.
  for (const SharedDatabase& s : FindSharedDatabases(cfg.Companies)) {
    r.Fail(SharedDatabaseText(s, cfg.Companies),
           "give each company its own database, or remove the company configured twice");
  }
  // Printed even after failures above, so the operator sees which settings the remaining checks
  // use.
  r.Pass(fmt::format("backend {}; Firebird server {}:{}, user {}", cfg.APIURL, cfg.Firebird.Host,
                     cfg.Firebird.Port, cfg.Firebird.User));
}

// ---- API key and token ----

void checkAPIKey(Report& r, const config::CompanyConfig& c) {
  // The company's own variable wins over the shared VESKAR_API_KEY. A variable that is set but
  // empty counts as not set, and the lines name the variable without showing its value.
  const std::string own = "VESKAR_API_KEY_" + config::sanitizeEnvName(c.TenantID);
  if (!platform::get_env(own).value_or("").empty()) {
    r.Pass(fmt::format("API key in {}", own));
  } else if (!platform::get_env("VESKAR_API_KEY").value_or("").empty()) {
    r.Pass(fmt::format("API key in VESKAR_API_KEY ({} is not set)", own));
  } else {
    r.Fail(fmt::format("no API key: neither {} nor VESKAR_API_KEY is set", own),
           fmt::format("set {} to the company's API key (on Windows: setx {} \"<key>\", then open "
                       "a new window)",
                       own, own));
  }
}

// The stored access token when it may be sent to the configured backend, else why not.
struct TokenCheck {
  // Filled only when the token was issued by the configured backend and has not expired;
  // checkBackend takes an empty one as "do not send".
  std::string Access;
  // Set whenever Access is empty; checkBackend quotes it as the reason for not trying.
  std::string WhyNot;
};

// Goes from missing to unreadable, wrong issuer, expired and valid, and stops at the first that
// fits. A company without a usable token also gets a failure from checkBackend, so one missing
// token adds two to the count.
TokenCheck checkToken(Report& r, const config::Config& cfg, const state::StateDir& dir,
                      const config::CompanyConfig& c) {
  const std::string login = "run brisvane-cli login, then check again";
  // The token store creates its folder when asked for a path; check creates nothing.
  const bool folder = platform::stat_path(dir.Tokens()).has_value();
  // A missing folder is turned into the same not_found error as a missing token, so both end in
  // the "no stored token" line below.
  auto store = folder ? auth::LoadStoredToken(dir, c.Name)
                      : Result<auth::TokenStore>(Error("no token folder", ErrorKind::not_found));
  if (!store) {
    if (store.error().Is(ErrorKind::not_found)) {
      r.Fail("no stored token", login);
      return {"", "no stored token"};
    }
    r.Fail(fmt::format("the stored token cannot be read: {}", store.error().message()), login);
    return {"", "the stored token cannot be read"};
  }
  // The issuer is compared before the expiry, so that a token from another backend is reported as
  // such even when it has also expired, and is not sent to the configured one.
  const std::string issuer = withoutTrailingSlash(store->APIURL);
  if (issuer != cfg.APIURL) {
    r.Fail(fmt::format("the stored token was issued by {}, not by the configured api_url {}",
                       issuer.empty() ? std::string("an unrecorded URL") : issuer, cfg.APIURL),
           login);
    return {"", "the stored token belongs to another backend"};
  }
  const std::string expiry = FormatLogTime(SysTime(std::chrono::seconds(store->ExpiresAt)));
  // A token counts as expired from the very second of ExpiresAt. This is a pass because a sync
  // renews it, yet Access stays empty, so checkBackend then reports the backend as not tried and
  // the run still ends with a failure.
  if (store->AccessToken.empty() || store->ExpiresAt <= UnixSeconds(Now())) {
    r.Pass(
        fmt::format("stored token from {}; its access token expired at {} and is renewed at "
                    "the next sync",
                    issuer, expiry));
    return {"", "its access token has expired, and check renews nothing"};
  }
  r.Pass(fmt::format("stored token from {}, valid until {}", issuer, expiry));
  return {store->AccessToken, ""};
}

// ---- backend ----

// GET of the sync configuration with the stored token, as the next sync would send it.
std::optional<std::vector<api::SyncMapping>> checkBackend(Report& r, const config::Config& cfg,
                                                          const TokenCheck& token) {
  const std::string url = cfg.APIURL + "/api/v1/sync/config";
  // Nothing goes over the network without a token. It is counted as a failure because the
  // backend's mappings stay unknown and the inbound check is skipped.
  if (token.Access.empty()) {
    r.Fail(fmt::format("backend {} not tried: {}", cfg.APIURL, token.WhyNot),
           "run brisvane-cli login, then check again");
    return std::nullopt;
  }
  auto req = http::NewRequest("GET", url);
  if (!req) {
    r.Fail(req.error().message(), "correct api_url in the configuration file");
    return std::nullopt;
  }
  req->Headers.emplace_back("Authorization", "Bearer " + token.Access);
  auto resp = http::Client(kBackendTimeout).Do(*req);
  if (!resp) {
    r.Fail(fmt::format("backend {} cannot be reached: {}", cfg.APIURL, resp.error().message()),
           "check api_url, and that this machine reaches the backend (network, firewall, proxy)");
    return std::nullopt;
  }
  // Tested before the general case below, since 401 and 403 call for a new login while other
  // errors point to a wrong address.
  if (resp->status == 401 || resp->status == 403) {
    r.Fail(fmt::format("backend {} refused the stored token: HTTP {}: {}", cfg.APIURL, resp->status,
                       excerpt(resp->Body)),
           "run brisvane-cli login, then check again");
    return std::nullopt;
  }
  if (resp->status >= 400) {
    r.Fail(fmt::format("backend {}: GET /api/v1/sync/config answered HTTP {}: {}", cfg.APIURL,
                       resp->status, excerpt(resp->Body)),
           "check api_url: the backend's address, without /api/v1");
    return std::nullopt;
  }
  // A status under 400 is not enough: a wrong address may answer 200 with a web page, and that
  // shows only when the body fails to decode.
  auto mappings = api::DecodeSyncConfig(resp->Body);
  if (!mappings) {
    r.Fail(fmt::format("backend {}: the answer is no sync configuration: {}", cfg.APIURL,
                       mappings.error().message()),
           "check api_url: the backend's address, without /api/v1");
    return std::nullopt;
  }
  r.Pass(fmt::format("backend {} answers with the token: {} tables to sync inbound", cfg.APIURL,
                     mappings->size()));
  return std::move(*mappings);
}

// ---- Firebird ----

std::string firebirdFix(std::string_view message, const config::Config& cfg) {
  // Matches on parts of the lower-cased message, and the first group that fits wins. "Unable to
  // complete network request to host" gets the server advice. Because "host" alone is enough for
  // that group, a message holding both "host" and "not found" gets it too, not the database
  // advice.
  const std::string m = AsciiLower(message);
  auto has = [&](std::string_view s) { return m.find(s) != std::string::npos; };
  if (has("password") || has("user name")) {
    return fmt::format("set FB_PASSWORD to the password of Firebird user {}", cfg.Firebird.User);
  }
  if (has("network request") || has("connection refused") || has("failed to establish") ||
      has("unknown host") || has("host")) {
    return "check firebird_host and firebird_port, and that the Firebird server is running";
  }
  if (has("i/o error") || has("no such file") || has("not a valid database") ||
      has("unavailable database") || has("not found")) {
    return "check the company's database: its path or alias as the Firebird server sees it";
  }
  return "check the Firebird settings and the company's database";
}

// The client library the connections will use, or why there is none (its fix comes with it).
bool checkClientLibrary(Report& r) {
  r.Heading("Firebird client");
  auto lib = firebird::LoadClientLibrary();
  if (!lib) {
    const std::string& m = lib.error().message();
    // The loader's message may carry its own fix after the marker. Without a marker, substr(0,
    // npos) gives the whole message and the general fix is used.
    const size_t fix = m.find(firebird::kFixMarker);
    r.Fail(m.substr(0, fix), fix == std::string::npos
                                 ? std::string("install the 64-bit Firebird client")
                                 : m.substr(fix + firebird::kFixMarker.size()));
    return false;
  }
  r.Pass(fmt::format("{}, version {} ({})", lib->Path, lib->Version, lib->FoundBy));
  // Libraries passed over are shown for information: one was found in the end, so they do not
  // count as failures.
  for (const std::string& refused : lib->Refused) r.Pass(fmt::format("not used: {}", refused));
  return true;
}

// Hands the open connection to the caller, who closes it, or gives nullptr once the failure is
// printed. A fix carried in the error itself is preferred to one guessed by firebirdFix.
std::unique_ptr<firebird::Connection> checkFirebird(Report& r, const config::Config& cfg,
                                                    const config::CompanyConfig& c) {
  const std::string where =
      fmt::format("Firebird {}:{} database {}", cfg.Firebird.Host, cfg.Firebird.Port, c.Database);
  auto conn = firebird::NewConnection(cfg.FirebirdDSN(c.Database));
  if (!conn) {
    const std::string& m = conn.error().message();
    const size_t fix = m.find(firebird::kFixMarker);
    if (fix != std::string::npos) {
      r.Fail(fmt::format("{}: {}", where, m.substr(0, fix)),
             m.substr(fix + firebird::kFixMarker.size()));
    } else {
      r.Fail(fmt::format("{}: {}", where, m), firebirdFix(m, cfg));
    }
    return nullptr;
  }
  std::string version;
  // The version and the character set are there to inform: when either cannot be read the line
  // says so, and the connection still passes.
  auto row =
      (*conn)->QueryRow("SELECT RDB$GET_CONTEXT('SYSTEM', 'ENGINE_VERSION') FROM RDB$DATABASE");
  if (!row.Scan(version)) version = "of unknown version";
  // Text of NONE and WIN1252 columns is read as Windows-1252, of other sets from that set.
  std::string charset;
  auto cs = (*conn)->QueryRow("SELECT RDB$CHARACTER_SET_NAME FROM RDB$DATABASE");
  if (!cs.Scan(charset)) charset = "unknown";
  // System names can come padded with blanks. Trimming keeps them out of the line and lets an
  // empty name be recognised and shown as NONE.
  charset = std::string(TrimSpace(charset));
  r.Pass(fmt::format("{}: connected, server {}, default character set {}", where, version,
                     charset.empty() ? "NONE" : charset));
  return std::move(*conn);
}

// The columns of the database's tables, read once per table from the system tables.
class Catalog {
 public:
  // Holds a reference, so the connection must stay open for as long as the catalog is used. The
  // cache belongs to that one database, hence a new Catalog for each company.
  explicit Catalog(firebird::Connection& fb) : fb_(fb) {}

  // Whether the agent can convert every one of these columns of the table: a column kind
  // it cannot would fail the table at each sync.
  Status Convertible(const std::string& table, const std::vector<std::string>& columns) {
    // The condition is false for every row, so the server describes the columns without returning
    // data. Table and column names go in as they are, which is why checkColumns lets only plain
    // identifiers get this far.
    std::string sql = fmt::format("SELECT {} FROM {} WHERE 1 = 0", fmt::join(columns, ", "), table);
    BV_TRY_ASSIGN(auto rows, fb_.Query(sql), "");
    // Taken before the rows are closed, while they still describe their columns.
    Status st = rows->Convertible();
    (void)rows->Close();
    return st;
  }

  // The table's columns; empty when the table does not exist.
  Result<const std::set<std::string>*> columns(const std::string& table) {
    // A table that was not found is remembered too, as an empty set, while a failed read is not
    // stored and would be tried again. The pointer stays good as more tables are added, because
    // std::map does not move its elements.
    if (auto it = tables_.find(table); it != tables_.end()) return &it->second;
    const Value arg(table);
    BV_TRY_ASSIGN(
        auto rows,
        fb_.Query("SELECT RDB$FIELD_NAME FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = ?",
                  std::span<const Value>(&arg, 1)),
        "reading the system tables");
    std::set<std::string> names;
    std::vector<Value> values;
    while (rows->Next()) {
      BV_TRY(rows->Scan(values), "reading the system tables");
      std::string name;
      // RDB$FIELD_NAME is a fixed-width CHAR padded with blanks. They are cut before the name is
      // stored, or the lookups in checkColumns would miss it.
      BV_TRY(firebird::ScanInto(values[0], name), "reading the system tables");
      while (!name.empty() && name.back() == ' ') name.pop_back();
      names.insert(std::move(name));
    }
    // Next() also returns false on an error. Without this test a broken read would leave a partial
    // set in the cache, and present columns would be reported missing.
    BV_TRY(rows->Err(), "reading the system tables");
    (void)rows->Close();
    return &tables_.emplace(table, std::move(names)).first->second;
  }

 private:
  firebird::Connection& fb_;
  std::map<std::string, std::set<std::string>> tables_;
};

// One line for a table and the columns a mapping names in it.
void checkColumns(Report& r, Catalog& catalog, const std::string& what, const std::string& table,
                  const std::vector<std::string>& columns, const std::string& fix) {
  // Looked up in the form the system tables use, while the messages keep the mapping's own
  // spelling so the operator can find it there.
  auto have = catalog.columns(firebird::CatalogName(table));
  if (!have) {
    r.Fail(fmt::format("{}: {}", what, have.error().message()),
           "check the Firebird user's rights on the system tables");
    return;
  }
  if ((*have)->empty()) {
    r.Fail(fmt::format("{}: table {} not found in the database", what, table), fix);
    return;
  }
  // Repeated columns are compared and counted once: ID, NAME, ID gives "its 2 columns present",
  // and a missing column is listed once however often the mapping names it.
  std::vector<std::string> missing;
  std::set<std::string> seen;
  for (const std::string& c : columns) {
    std::string name = firebird::CatalogName(c);
    if (!seen.insert(name).second) continue;
    if (!(*have)->contains(name)) missing.push_back(c);
  }
  if (!missing.empty()) {
    r.Fail(fmt::format("{}: column{} {} not found in table {}", what, missing.size() > 1 ? "s" : "",
                       fmt::join(missing, ", "), table),
           fix);
    return;
  }
  // Says only that the names exist. A column the agent cannot convert adds a failure line for the
  // same table below.
  r.Pass(fmt::format("{}: table and its {} column{} present", what, seen.size(),
                     seen.size() == 1 ? "" : "s"));
  // Names from the mapping: only plain ones go into a statement.
  if (!IsPlainIdentifier(table) ||
      !std::all_of(columns.begin(), columns.end(),
                   [](const std::string& c) { return IsPlainIdentifier(c); })) {
    return;
  }
  if (Status st = catalog.Convertible(table, columns); !st) {
    std::string msg = st.error().message();
    // The error reads as problem, "; ", fix: "X; Y" prints X as the failure and Y as its fix.
    const size_t cut = msg.find("; ");
    r.Fail(fmt::format("{}: {}", what, msg.substr(0, cut)),
           cut == std::string::npos ? std::string("leave that column out of the mapping")
                                    : msg.substr(cut + 2));
  }
}

// A refused name ends the check of that one mapping, and the rest are still looked at.
void checkInbound(Report& r, Catalog& catalog, const std::vector<api::SyncMapping>& mappings) {
  for (const api::SyncMapping& m : mappings) {
    std::vector<std::string> columns;
    for (const auto& f : m.Fields) columns.push_back(f.FirebirdField);
    const std::string what = fmt::format("inbound {} <- {}", m.PostgresTable, m.FirebirdTable);
    // The sync refuses these names, so check must not pass them.
    if (Status st = firebird::CheckMappingNames(m.FirebirdTable, columns); !st) {
      r.Fail(fmt::format("{}: {}", what, st.error().message()),
             fmt::format("write the name as accepted in the backend's mapping of {}",
                         m.PostgresTable));
      continue;
    }
    checkColumns(r, catalog, what, m.FirebirdTable, columns,
                 fmt::format("correct the backend's mapping of {}, or check that database is "
                             "the company's ERP database",
                             m.PostgresTable));
  }
}

// ---- outbound mapping files ----

// The mappings a sync would use (the last file of each backend table), or nullopt when it
// would load none.
std::optional<std::map<std::string, outbound::MappingFile>> checkMappingFiles(Report& r) {
  r.Heading(fmt::format("Outbound mapping files ({} in the working directory)", kMappingsDir));
  // An unreadable folder gives an error here, while a folder without mapping files gives an empty
  // list, handled after the loop.
  auto files = outbound::ReadMappingFiles(kMappingsDir);
  if (!files) {
    r.Fail(files.error().message(),
           files.error().Is(ErrorKind::not_found)
               ? "run the agent from the folder that holds mappings/outbound (the program's "
                 "folder, as the package is unpacked)"
               : "correct the file named, or move it out of the folder");
    return std::nullopt;
  }
  std::map<std::string, outbound::MappingFile> used;
  for (const outbound::MappingFile& f : *files) {
    const std::string& table = f.Mapping.PostgresTable;
    if (!f.Problem.empty()) {
      r.Fail(fmt::format("{} refused: {}", f.Path, f.Problem),
             table.empty() ? std::string("correct it: until then the outbound sync stops")
                           : fmt::format("correct it: until then the items of {} wait in the "
                                         "backend's queue",
                                         table));
      // A refused file that names no table stops the whole outbound sync, so there is nothing left
      // to compare and the files after it are not listed.
      if (table.empty()) return std::nullopt;
      // A refused file also cancels an earlier good one for its table: good, then refused leaves
      // the table out, and a third, good file puts it back.
      used.erase(table);
      continue;
    }
    r.Pass(fmt::format("{}: {} -> {} ({})", f.Path, table, f.Mapping.FirebirdTable,
                       f.Mapping.Operation));
    // The later file replaces the earlier one, though both got their pass line.
    used.insert_or_assign(table, f);
  }
  if (files->empty()) {
    r.Fail(fmt::format("no mapping file in {}", kMappingsDir),
           "copy the package's mapping files (mappings/outbound beside the program) there");
    return std::nullopt;
  }
  // May be empty when every file was refused; checkOutbound then prints nothing.
  return used;
}

// Gathers all Firebird columns the mapping touches: the key, those written and those returned. A
// key that is also among the others is counted once by checkColumns.
void checkOutbound(Report& r, Catalog& catalog,
                   const std::map<std::string, outbound::MappingFile>& used) {
  for (const auto& [table, f] : used) {
    const outbound::MappingConfig& m = f.Mapping;
    std::vector<std::string> columns;
    if (!m.PrimaryKey.empty()) columns.push_back(m.PrimaryKey);
    for (const auto& [column, key] : m.Columns) columns.push_back(column);
    for (const auto& column : m.Returning) columns.push_back(column);
    checkColumns(r, catalog, fmt::format("outbound {} -> {}", table, m.FirebirdTable),
                 m.FirebirdTable, columns, fmt::format("correct {}", f.Path));
  }
}

}  // namespace

// Does the shared checks once, ahead of the companies, so their failures are not repeated for
// each. An empty company list skips the loop but still ends in kExitFailures, because checkConfig
// has counted it.
int RunCheck(const config::Config& cfg, const state::StateDir& dir) {
  Report r;
  checkConfig(r, cfg, dir);
  auto mappingFiles = checkMappingFiles(r);
  const bool client = checkClientLibrary(r);

  for (const config::CompanyConfig& c : cfg.Companies) {
    r.Heading(fmt::format("Company {} (tenant {})", c.Name, c.TenantID));
    checkAPIKey(r, c);
    TokenCheck token = checkToken(r, cfg, dir, c);
    auto inbound = checkBackend(r, cfg, token);
    // Without the client library each company would only repeat its line.
    auto fb = client ? checkFirebird(r, cfg, c) : nullptr;
    if (fb) {
      // Declared after the connection it refers to, and last used before the Close below. Either
      // source of mappings may be absent without holding back the other.
      Catalog catalog(*fb);
      if (inbound) checkInbound(r, catalog, *inbound);
      if (mappingFiles) checkOutbound(r, catalog, *mappingFiles);
      (void)fb->Close();
    }
  }

  if (r.Failures() == 0) {
    fmt::print("\nAll checks passed.\n");
    std::fflush(stdout);
    return kExitOk;
  }
  fmt::print("\n{} problem{} found.\n", r.Failures(), r.Failures() == 1 ? "" : "s");
  std::fflush(stdout);
  return kExitFailures;
}

}  // namespace brisvane::cli
