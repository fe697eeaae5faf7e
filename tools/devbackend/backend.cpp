/*
 * Answers the sync agent's HTTP API from fixture files and state kept in memory, so the agent can
 * run without the real service. LoadFixtures turns a folder into a Fixtures value, which the
 * Backend constructor takes over. Backend::Handle is the way in for each request: it locks mu_,
 * lets login and refresh hand out tokens, and for the sync paths finds the tenant through its
 * bearer token before calling the matching handler. The handlers rely on that lock and do not take
 * it themselves. After a successful POST on a sync path, Handle writes out the tenant's state and
 * the summary.
 */
#include "backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "core/json.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "platform/platform.hpp"

namespace brisvane::devbackend {
namespace {

// In seconds, 2,592,000 in all. Access tokens use the configurable TokenLifetime instead, so a
// client can still refresh long after its access token has run out.
constexpr int64_t kRefreshLifetime = 30 * 24 * 3600;

Response answer(int status, std::string body, std::string summary = {}) {
  Response r;
  r.status = status;
  r.Body = std::move(body);
  r.Summary = std::move(summary);
  return r;
}

// The message is used twice, as the "error" text the client receives and as the summary of the
// response.
Response failure(int status, std::string_view message) {
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.key("error");
  w.String(message);
  w.EndObject();
  return answer(status, std::move(body), std::string(message));
}

// The argument is pasted in unchanged, so it must already be valid JSON: "[]" gives
// {"status":"success","data":[]}. The doubled braces are how fmt writes a literal brace.
std::string envelope(std::string_view dataJson) {
  return fmt::format(R"({{"status":"success","data":{}}})", dataJson);
}

// Malformed JSON and valid JSON that is not an object both give an empty result; the handlers
// answer either with a 400.
std::optional<Row> objectOf(std::string_view body) {
  auto v = json::Decode(body);
  if (!v || v->kind() != Value::Kind::row) return std::nullopt;
  return std::move(v->AsRow());
}

// A missing key, a value that is not text and an empty text all give "", so {"id": 7} reads as
// having no id. Callers treat these cases alike.
std::string textOf(const Row& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->second.IsText() ? it->second.AsText() : std::string();
}

// The result points into obj, so it is usable only while obj lives and is not changed or moved
// from.
const List* listOf(const Row& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->second.kind() == Value::Kind::list ? &it->second.AsList() : nullptr;
}

// Entries that are not text are skipped without an error: ["a", 1, "b"] gives "a" and "b".
std::vector<std::string> textsOf(const Row& obj, std::string_view key) {
  std::vector<std::string> out;
  if (const List* l = listOf(obj, key)) {
    for (const Value& v : *l) {
      if (v.IsText()) out.push_back(v.AsText());
    }
  }
  return out;
}

std::string randomHex(size_t bytes) {
  static std::random_device rd;
  std::string s;
  for (size_t i = 0; i < bytes; ++i) s += fmt::format("{:02x}", rd() & 0xff);
  return s;
}

// A fixture file's JSON; `fallback` when the file does not exist.
Result<Value> readJson(const std::string& dir, std::string_view name,
                       std::optional<std::string_view> fallback) {
  std::string path = platform::join_path(dir, name);
  auto text = platform::read_file(path);
  if (!text) {
    // Only a file that does not exist gets the fallback. One that cannot be read, or whose JSON is
    // malformed, is still an error, so a typing mistake in a fixture does not pass for an absent
    // file.
    if (fallback && text.error().Is(ErrorKind::not_found)) return json::Decode(*fallback);
    return std::move(text.error()).wrap(fmt::format("reading {}", path));
  }
  auto v = json::Decode(*text);
  if (!v) return std::move(v.error()).wrap(fmt::format("parsing {}", path));
  return v;
}

// The text is decoded and encoded again, so what is stored is known to be a JSON array and can go
// straight into envelope. A missing file is an error when required and an empty array otherwise.
Result<std::string> arrayText(const std::string& dir, std::string_view name, bool required) {
  BV_TRY_ASSIGN(Value v, readJson(dir, name, required ? std::nullopt : std::optional("[]")), "");
  if (v.kind() != Value::Kind::list) return Error(fmt::format("{}: expected a JSON array", name));
  return json::Encode(v);
}

// The id must be non-empty text because ack finds items by it. One bad item rejects the whole
// file, while a missing file is an empty queue.
Result<std::vector<Row>> queueFile(const std::string& dir, std::string_view name) {
  BV_TRY_ASSIGN(Value v, readJson(dir, name, "[]"), "");
  if (v.kind() != Value::Kind::list) return Error(fmt::format("{}: expected a JSON array", name));
  std::vector<Row> items;
  for (Value& item : v.AsList()) {
    if (item.kind() != Value::Kind::row || textOf(item.AsRow(), "id").empty()) {
      return Error(fmt::format("{}: every item needs a text \"id\"", name));
    }
    items.push_back(std::move(item.AsRow()));
  }
  return items;
}

// A table whose list is empty, or holds no text, gets no entry at all, since the entry is created
// by the first name added. Lookups then treat it like a table that was not listed.
Result<std::map<std::string, std::vector<std::string>>> listsByName(const std::string& dir,
                                                                    std::string_view name) {
  BV_TRY_ASSIGN(Value v, readJson(dir, name, "{}"), "");
  std::map<std::string, std::vector<std::string>> out;
  if (v.kind() != Value::Kind::row) return Error(fmt::format("{}: expected a JSON object", name));
  for (const auto& [table, fields] : v.AsRow()) {
    if (fields.kind() != Value::Kind::list) {
      return Error(fmt::format("{}: {} must be a list of field names", name, table));
    }
    for (const Value& f : fields.AsList()) {
      if (f.IsText()) out[table].push_back(f.AsText());
    }
  }
  return out;
}

// A missing field, a JSON null and text made only of whitespace count as blank. The number 0 and
// false do not.
bool blank(const Value* v) {
  return v == nullptr || v->IsNull() || (v->IsText() && TrimSpace(v->AsText()).empty());
}

}  // namespace

// Works byte by byte, so a letter outside ASCII becomes one underscore per UTF-8 byte: "Sur/ñ"
// gives "Sur___". Different names can give the same result, as "a b" and "a_b" do.
std::string SafeName(std::string_view tenant) {
  std::string s(tenant);
  for (char& c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
    if (!keep) c = '_';
  }
  return s;
}

Result<Fixtures> LoadFixtures(const std::string& dir) {
  Fixtures fx;
  BV_TRY_ASSIGN(fx.SyncConfig, arrayText(dir, "sync_config.json", true), "");
  BV_TRY_ASSIGN(fx.TaskStatuses, arrayText(dir, "task_statuses.json", false), "");
  BV_TRY_ASSIGN(fx.AllowedTechnicians, arrayText(dir, "allowed_technicians.json", false), "");
  BV_TRY_ASSIGN(fx.Queue, queueFile(dir, "queue.json"), "");
  BV_TRY_ASSIGN(fx.Required, listsByName(dir, "required_fields.json"), "");
  BV_TRY_ASSIGN(auto entries, platform::list_dir(dir), fmt::format("listing {}", dir));
  for (const auto& e : entries) {
    if (e.is_dir || !StartsWith(e.name, "queue_") || !EndsWith(e.name, ".json")) continue;
    // Cuts off the 6 characters of "queue_" and the 5 of ".json": "queue_norte.json" has 16, which
    // leaves the 5 of "norte". loadQueue looks the name up in its SafeName form, so the file has
    // to be named that way.
    std::string tenant = e.name.substr(6, e.name.size() - 6 - 5);
    BV_TRY_ASSIGN(fx.TenantQueues[tenant], queueFile(dir, e.name), "");
  }
  BV_TRY_ASSIGN(Value keys, readJson(dir, "api_keys.json", "{}"), "");
  if (keys.kind() == Value::Kind::row) {
    for (const auto& [tenant, key] : keys.AsRow()) {
      if (key.IsText()) fx.ApiKeys[tenant] = key.AsText();
    }
  }
  // Primary keys from the sync configuration, so a record pushed again replaces its copy.
  auto config = json::Decode(fx.SyncConfig);
  // The result of Decode is used unchecked because arrayText has already parsed this text and made
  // sure that it is an array.
  for (const Value& m : config->AsList()) {
    if (m.kind() != Value::Kind::row) continue;
    std::string table = textOf(m.AsRow(), "postgres_table");
    if (const List* fields = listOf(m.AsRow(), "fields")) {
      for (const Value& f : *fields) {
        if (f.kind() != Value::Kind::row) continue;
        auto pk = f.AsRow().find("is_primary_key");
        // Only a JSON true marks a key field; the text "true" does not. The fields keep their
        // order in the configuration, which is also the order in which storeRow joins them into a
        // key.
        if (pk != f.AsRow().end() && pk->second.kind() == Value::Kind::boolean &&
            pk->second.AsBool()) {
          fx.PrimaryKeys[table].push_back(textOf(f.AsRow(), "postgres_field"));
        }
      }
    }
  }
  return fx;
}

Backend::Backend(Options opts, Fixtures fixtures)
    : opts_(std::move(opts)), fx_(std::move(fixtures)) {
  // writeSummary expects mu_ to be held, as it is when Handle calls it. Writing here makes the
  // summary exist before the first request.
  std::lock_guard lock(mu_);
  writeSummary();
}

// Creates the tenant on first use. Setting the name each time does no harm and covers the new
// entry.
Backend::Tenant& Backend::tenant(const std::string& name) {
  Tenant& t = tenants_[name];
  t.name = name;
  return t;
}

// The serial number keeps tokens distinct even if the random part repeated. Earlier tokens of the
// tenant are not withdrawn, so after two logins both access tokens work until they expire.
std::string Backend::issue(const std::string& tenant) {
  const int64_t nowS = UnixSeconds(Now());
  ++serial_;
  std::string access = fmt::format("dev-access-{}-{}", serial_, randomHex(12));
  std::string refresh = fmt::format("dev-refresh-{}-{}", serial_, randomHex(12));
  access_[access] = Token{tenant, nowS + opts_.TokenLifetime};
  refresh_[refresh] = Token{tenant, nowS + kRefreshLifetime};
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.key("status");
  w.String("success");
  w.key("data");
  w.BeginObject();
  w.key("access_token");
  w.String(access);
  w.key("refresh_token");
  w.String(refresh);
  w.key("expires_in");
  w.Integer(opts_.TokenLifetime);
  w.EndObject();
  w.EndObject();
  return body;
}

Response Backend::Handle(std::string_view method, std::string_view path, std::string_view target,
                         std::string_view authorization, std::string_view body) {
  std::lock_guard lock(mu_);
  const bool get = method == "GET";
  const bool post = method == "POST";
  if (post && path == "/api/v1/auth/login") return login(body);
  if (post && path == "/api/v1/auth/refresh") return refresh(body);
  // Paths outside the sync prefix get a 404 before any token is looked at. An unknown path under
  // the prefix gives 401 without a valid token and 404 with one.
  if (!StartsWith(path, "/api/v1/sync/")) return failure(404, "not found");

  constexpr std::string_view kBearer = "Bearer ";
  auto it = StartsWith(authorization, kBearer)
                ? access_.find(std::string(authorization.substr(kBearer.size())))
                : access_.end();
  if (it == access_.end()) return failure(401, "invalid token");
  // The expiry second itself is already too late: a token issued at 1000 for 60 seconds is refused
  // from 1060 on. The entry is left in place, so later attempts still hear "token expired" and not
  // "invalid token".
  if (UnixSeconds(Now()) >= it->second.Expires) {
    Response r = failure(401, "token expired");
    r.tenant = it->second.tenant;
    return r;
  }
  Tenant& t = tenant(it->second.tenant);

  Response r;
  if (get && path == "/api/v1/sync/config") {
    r = answer(200, envelope(fx_.SyncConfig), "sync configuration");
  } else if (get && path == "/api/v1/sync/task-statuses") {
    r = answer(200, envelope(fx_.TaskStatuses), "task statuses");
  } else if (get && path == "/api/v1/sync/allowed-technicians") {
    r = answer(200, envelope(fx_.AllowedTechnicians), "allowed technicians");
  } else if (post && path == "/api/v1/sync/push") {
    r = push(t, body);
  } else if (post && path == "/api/v1/sync/heartbeat") {
    r = heartbeat(t, body);
  } else if (get && path == "/api/v1/sync/outbound") {
    r = fetchQueue(t, target);
  } else if (post && path == "/api/v1/sync/outbound/ack") {
    r = ack(t, body);
  } else {
    r = failure(404, "not found");
  }
  r.tenant = t.name;
  // Fetching the outbound queue is a GET, so the hand-out counts it changes reach the files only
  // with the next successful POST.
  if (post && r.status == 200) {
    writeTenant(t);
    writeSummary();
  }
  return r;
}

Response Backend::login(std::string_view body) {
  auto obj = objectOf(body);
  if (!obj) return failure(400, "invalid body");
  std::string name = textOf(*obj, "name");
  std::string key = textOf(*obj, "api_key");
  if (name.empty()) return failure(400, "name is required");
  auto want = fx_.ApiKeys.find(name);
  // A key is compared only for tenants listed in api_keys.json; for other names, any non-empty key
  // is accepted.
  if (key.empty() || (want != fx_.ApiKeys.end() && want->second != key)) {
    Response r = failure(401, "invalid api key");
    r.tenant = name;
    return r;
  }
  tenant(name);
  Response r =
      answer(200, issue(name), fmt::format("logged in, token valid {}s", opts_.TokenLifetime));
  r.tenant = name;
  return r;
}

Response Backend::refresh(std::string_view body) {
  auto obj = objectOf(body);
  if (!obj) return failure(400, "invalid body");
  auto it = refresh_.find(textOf(*obj, "refresh_token"));
  if (it == refresh_.end() || UnixSeconds(Now()) >= it->second.Expires) {
    return failure(401, "invalid refresh token");
  }
  // Copied before the erase, which destroys the token that holds the name.
  std::string name = it->second.tenant;
  refresh_.erase(it);  // each refresh token works once
  Response r = answer(200, issue(name), "token refreshed");
  r.tenant = name;
  return r;
}

// Reports the first blank field, in the order of the fixture: with ID and NAME required, a row
// with ID 1 and NAME " " gives "NAME is required". A table without an entry accepts every row.
std::optional<std::string> Backend::rejectReason(const std::string& table, const Row& row) const {
  auto req = fx_.Required.find(table);
  if (req == fx_.Required.end()) return std::nullopt;
  for (const std::string& field : req->second) {
    auto it = row.find(field);
    if (blank(it == row.end() ? nullptr : &it->second)) return fmt::format("{} is required", field);
  }
  return std::nullopt;
}

void Backend::storeRow(Tenant& t, const std::string& table, const Row& row) {
  std::string key;
  auto pk = fx_.PrimaryKeys.find(table);
  if (pk != fx_.PrimaryKeys.end()) {
    for (const std::string& f : pk->second) {
      auto it = row.find(f);
      // The separator keeps composite keys apart: 1 and 23 give "1|23|", while 12 and 3 give
      // "12|3|". Null and missing key fields add nothing.
      if (it != row.end() && !it->second.IsNull()) key += ToText(it->second) + "|";
    }
  }
  // Engine rows share their vessel's key; the number tells them apart.
  if (auto it = row.find("engine_number"); it != row.end() && !key.empty()) {
    key += ToText(it->second);
  }
  // Without a key the row's own JSON serves as one, so identical rows are stored once and
  // differing rows are all kept.
  if (key.empty()) key = json::Encode(Value(row)).value_or(std::string());
  t.Tables[table][key] = row;
}

Response Backend::push(Tenant& t, std::string_view body) {
  auto obj = objectOf(body);
  const List* data = obj ? listOf(*obj, "data") : nullptr;
  if (data == nullptr) return failure(400, "invalid body: expected table_name and data");
  std::string table = textOf(*obj, "table_name");
  if (table.empty()) return failure(400, "table_name is required");

  TableCount& count = t.Counts[table];
  std::string errors;
  json::Writer ew(errors);
  ew.BeginArray();
  int64_t upserted = 0, failed = 0;
  for (size_t i = 0; i < data->size(); ++i) {
    const Value& v = (*data)[i];
    std::optional<std::string> why =
        v.kind() == Value::Kind::row ? rejectReason(table, v.AsRow()) : "row is not an object";
    if (why) {
      ++failed;
      ew.BeginObject();
      ew.key("error");
      ew.String(*why);
      ew.key("row_index");
      // The index counts all rows of the request, accepted ones included, so the client can find
      // the row it sent. If the second of three is refused, row_index is 1, upserted 2, failed 1
      // and the status "partial".
      ew.Integer(static_cast<int64_t>(i));
      ew.EndObject();
      Row rec{{"table", Value(table)}, {"error", Value(*why)}, {"row", v}};
      t.Rejected.push_back(std::move(rec));
    } else {
      ++upserted;
      storeRow(t, table, v.AsRow());
    }
  }
  ew.EndArray();
  count.Received += static_cast<int64_t>(data->size());
  count.Accepted += upserted;
  count.Rejected += failed;

  // Refused rows do not change the HTTP status: even if all of them fail the answer is 200, and
  // Handle still writes the tenant's files. The errors text is already a JSON array and goes in as
  // it is.
  std::string out =
      fmt::format(R"({{"status":"{}","table":{},"upserted":{},"failed":{},"row_errors":{}}})",
                  failed > 0 ? "partial" : "success", json::Encode(Value(table)).value_or("\"\""),
                  upserted, failed, errors);
  return answer(200, std::move(out),
                fmt::format("{}: {} rows, {} rejected", table, data->size(), failed));
}

Response Backend::heartbeat(Tenant& t, std::string_view body) {
  auto obj = objectOf(body);
  if (!obj) return failure(400, "invalid body");
  // The summary has to be built before obj is moved into Heartbeats.
  std::string summary = fmt::format("inbound {}, outbound {}", textOf(*obj, "last_inbound_status"),
                                    textOf(*obj, "last_outbound_status"));
  (*obj)["received_at"] = Value(FormatUtcSeconds(Now()));
  t.Heartbeats.push_back(std::move(*obj));
  return answer(200, R"({"status":"ok"})", std::move(summary));
}

// Runs once per tenant, so a queue emptied by acks stays empty and is not filled again. A tenant's
// own file replaces the shared queue and is not added to it, even when it holds no items.
void Backend::loadQueue(Tenant& t) {
  if (t.QueueLoaded) return;
  t.QueueLoaded = true;
  auto own = fx_.TenantQueues.find(SafeName(t.name));
  const std::vector<Row>& items = own != fx_.TenantQueues.end() ? own->second : fx_.Queue;
  for (const Row& item : items) t.Queue.push_back(QueueItem{textOf(item, "id"), item, 0});
}

Response Backend::fetchQueue(Tenant& t, std::string_view target) {
  loadQueue(t);
  int64_t limit = 100;
  if (auto q = target.find("limit="); q != std::string_view::npos) {
    double d = 0;
    // The number is cut to a whole one, so 2.9 becomes 2. A missing, unreadable, zero or negative
    // limit leaves 100.
    if (ParseLeadingNumber(target.substr(q + 6), d) && d > 0) limit = static_cast<int64_t>(d);
  }
  std::string data;
  json::Writer w(data);
  w.BeginArray();
  int64_t n = 0;
  for (QueueItem& q : t.Queue) {
    if (n == limit) break;
    Row item = q.Item;
    // The count is stored before it goes up, so an item's first delivery says 0 and the second 1.
    // It is set on a copy, which leaves the queued item as it was loaded. Items stay queued until
    // ack names them as done.
    item["attempts"] = Value(q.HandedOut);
    ++q.HandedOut;
    (void)w.value(Value(std::move(item)));
    ++n;
  }
  w.EndArray();
  return answer(200, envelope(data),
                fmt::format("{} of {} pending item(s) handed out", n, t.Queue.size()));
}

Response Backend::ack(Tenant& t, std::string_view body) {
  auto obj = objectOf(body);
  if (!obj) return failure(400, "invalid body");
  // An ack may arrive before the tenant's first fetch, for example after a restart, and its ids
  // would then match nothing.
  loadQueue(t);
  std::vector<std::string> done = textsOf(*obj, "done");
  std::vector<std::string> retry = textsOf(*obj, "retry");
  std::map<std::string, Row> resolved;
  if (const List* l = listOf(*obj, "resolved")) {
    for (const Value& v : *l) {
      if (v.kind() == Value::Kind::row) resolved[textOf(v.AsRow(), "queue_id")] = v.AsRow();
    }
  }
  int unknown = 0;
  for (const std::string& id : done) {
    auto it = std::find_if(t.Queue.begin(), t.Queue.end(),
                           [&](const QueueItem& q) { return q.id == id; });
    // An id that is not queued is counted and does not fail the request. With one item "a" queued,
    // done ["a", "a"] applies it once and reports one unknown id.
    if (it == t.Queue.end()) {
      ++unknown;
      continue;
    }
    Applied a{id, textOf(it->Item, "table_name"), textOf(it->Item, "record_id"), "", false};
    // A resolution sent for this item takes precedence over the firebird_id in its payload.
    // Existing is set only when the id came from the payload.
    if (auto r = resolved.find(id); r != resolved.end()) {
      a.firebird_id = textOf(r->second, "firebird_id");
    } else if (auto p = it->Item.find("payload");
               p != it->Item.end() && p->second.kind() == Value::Kind::row) {
      if (auto key = p->second.AsRow().find("firebird_id");
          key != p->second.AsRow().end() && !key->second.IsNull()) {
        a.firebird_id = ToText(key->second);
        a.Existing = true;
      }
    }
    t.applied.push_back(std::move(a));
    t.Queue.erase(it);
  }
  // Retried ids are only noted. Their items were never taken out of the queue, so the next fetch
  // hands them out again.
  for (const std::string& id : retry) t.Retried.insert(id);
  (*obj)["received_at"] = Value(FormatUtcSeconds(Now()));
  t.Acks.push_back(std::move(*obj));
  std::string summary =
      fmt::format("{} done, {} retry, {} resolved", done.size(), retry.size(), resolved.size());
  if (unknown > 0) summary += fmt::format(" ({} unknown id(s))", unknown);
  return answer(200, R"({"status":"ok"})", std::move(summary));
}

// Takes the lock itself, so code that already holds mu_ has to call summaryLocked instead.
std::string Backend::Summary() const {
  std::lock_guard lock(mu_);
  return summaryLocked();
}

}  // namespace brisvane::devbackend
