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

constexpr int64_t kRefreshLifetime = 30 * 24 * 3600;

Response answer(int status, std::string body, std::string summary = {}) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.summary = std::move(summary);
  return r;
}

Response failure(int status, std::string_view message) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("error");
  w.string(message);
  w.end_object();
  return answer(status, std::move(body), std::string(message));
}

std::string envelope(std::string_view data_json) {
  return fmt::format(R"({{"status":"success","data":{}}})", data_json);
}

std::optional<Row> objectOf(std::string_view body) {
  auto v = json::decode(body);
  if (!v || v->kind() != Value::Kind::row) return std::nullopt;
  return std::move(v->as_row());
}

std::string textOf(const Row& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->second.is_text() ? it->second.as_text() : std::string();
}

const List* listOf(const Row& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->second.kind() == Value::Kind::list ? &it->second.as_list()
                                                                   : nullptr;
}

std::vector<std::string> textsOf(const Row& obj, std::string_view key) {
  std::vector<std::string> out;
  if (const List* l = listOf(obj, key)) {
    for (const Value& v : *l) {
      if (v.is_text()) out.push_back(v.as_text());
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
    if (fallback && text.error().is(ErrorKind::not_found)) return json::decode(*fallback);
    return std::move(text.error()).wrap(fmt::format("reading {}", path));
  }
  auto v = json::decode(*text);
  if (!v) return std::move(v.error()).wrap(fmt::format("parsing {}", path));
  return v;
}

Result<std::string> arrayText(const std::string& dir, std::string_view name, bool required) {
  BV_TRY_ASSIGN(Value v, readJson(dir, name, required ? std::nullopt : std::optional("[]")), "");
  if (v.kind() != Value::Kind::list) return Error(fmt::format("{}: expected a JSON array", name));
  return json::encode(v);
}

Result<std::vector<Row>> queueFile(const std::string& dir, std::string_view name) {
  BV_TRY_ASSIGN(Value v, readJson(dir, name, "[]"), "");
  if (v.kind() != Value::Kind::list) return Error(fmt::format("{}: expected a JSON array", name));
  std::vector<Row> items;
  for (Value& item : v.as_list()) {
    if (item.kind() != Value::Kind::row || textOf(item.as_row(), "id").empty()) {
      return Error(fmt::format("{}: every item needs a text \"id\"", name));
    }
    items.push_back(std::move(item.as_row()));
  }
  return items;
}

Result<std::map<std::string, std::vector<std::string>>> listsByName(const std::string& dir,
                                                                    std::string_view name) {
  BV_TRY_ASSIGN(Value v, readJson(dir, name, "{}"), "");
  std::map<std::string, std::vector<std::string>> out;
  if (v.kind() != Value::Kind::row) return Error(fmt::format("{}: expected a JSON object", name));
  for (const auto& [table, fields] : v.as_row()) {
    if (fields.kind() != Value::Kind::list) {
      return Error(fmt::format("{}: {} must be a list of field names", name, table));
    }
    for (const Value& f : fields.as_list()) {
      if (f.is_text()) out[table].push_back(f.as_text());
    }
  }
  return out;
}

bool blank(const Value* v) {
  return v == nullptr || v->is_null() || (v->is_text() && trim_space(v->as_text()).empty());
}

}  // namespace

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
  BV_TRY_ASSIGN(fx.sync_config, arrayText(dir, "sync_config.json", true), "");
  BV_TRY_ASSIGN(fx.task_statuses, arrayText(dir, "task_statuses.json", false), "");
  BV_TRY_ASSIGN(fx.allowed_technicians, arrayText(dir, "allowed_technicians.json", false), "");
  BV_TRY_ASSIGN(fx.queue, queueFile(dir, "queue.json"), "");
  BV_TRY_ASSIGN(fx.required, listsByName(dir, "required_fields.json"), "");
  BV_TRY_ASSIGN(auto entries, platform::list_dir(dir), fmt::format("listing {}", dir));
  for (const auto& e : entries) {
    if (e.is_dir || !starts_with(e.name, "queue_") || !ends_with(e.name, ".json")) continue;
    std::string tenant = e.name.substr(6, e.name.size() - 6 - 5);
    BV_TRY_ASSIGN(fx.tenant_queues[tenant], queueFile(dir, e.name), "");
  }
  BV_TRY_ASSIGN(Value keys, readJson(dir, "api_keys.json", "{}"), "");
  if (keys.kind() == Value::Kind::row) {
    for (const auto& [tenant, key] : keys.as_row()) {
      if (key.is_text()) fx.api_keys[tenant] = key.as_text();
    }
  }
  // Primary keys from the sync configuration, so a record pushed again replaces its copy.
  auto config = json::decode(fx.sync_config);
  for (const Value& m : config->as_list()) {
    if (m.kind() != Value::Kind::row) continue;
    std::string table = textOf(m.as_row(), "postgres_table");
    if (const List* fields = listOf(m.as_row(), "fields")) {
      for (const Value& f : *fields) {
        if (f.kind() != Value::Kind::row) continue;
        auto pk = f.as_row().find("is_primary_key");
        if (pk != f.as_row().end() && pk->second.kind() == Value::Kind::boolean &&
            pk->second.as_bool()) {
          fx.primary_keys[table].push_back(textOf(f.as_row(), "postgres_field"));
        }
      }
    }
  }
  return fx;
}

Backend::Backend(Options opts, Fixtures fixtures)
    : opts_(std::move(opts)), fx_(std::move(fixtures)) {
  std::lock_guard lock(mu_);
  writeSummary();
}

Backend::Tenant& Backend::tenant(const std::string& name) {
  Tenant& t = tenants_[name];
  t.name = name;
  return t;
}

std::string Backend::issue(const std::string& tenant) {
  const int64_t now_s = unix_seconds(now());
  ++serial_;
  std::string access = fmt::format("dev-access-{}-{}", serial_, randomHex(12));
  std::string refresh = fmt::format("dev-refresh-{}-{}", serial_, randomHex(12));
  access_[access] = Token{tenant, now_s + opts_.token_lifetime};
  refresh_[refresh] = Token{tenant, now_s + kRefreshLifetime};
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("status");
  w.string("success");
  w.key("data");
  w.begin_object();
  w.key("access_token");
  w.string(access);
  w.key("refresh_token");
  w.string(refresh);
  w.key("expires_in");
  w.integer(opts_.token_lifetime);
  w.end_object();
  w.end_object();
  return body;
}

Response Backend::Handle(std::string_view method, std::string_view path, std::string_view target,
                         std::string_view authorization, std::string_view body) {
  std::lock_guard lock(mu_);
  const bool get = method == "GET";
  const bool post = method == "POST";
  if (post && path == "/api/v1/auth/login") return login(body);
  if (post && path == "/api/v1/auth/refresh") return refresh(body);
  if (!starts_with(path, "/api/v1/sync/")) return failure(404, "not found");

  constexpr std::string_view kBearer = "Bearer ";
  auto it = starts_with(authorization, kBearer)
                ? access_.find(std::string(authorization.substr(kBearer.size())))
                : access_.end();
  if (it == access_.end()) return failure(401, "invalid token");
  if (unix_seconds(now()) >= it->second.expires) {
    Response r = failure(401, "token expired");
    r.tenant = it->second.tenant;
    return r;
  }
  Tenant& t = tenant(it->second.tenant);

  Response r;
  if (get && path == "/api/v1/sync/config") {
    r = answer(200, envelope(fx_.sync_config), "sync configuration");
  } else if (get && path == "/api/v1/sync/task-statuses") {
    r = answer(200, envelope(fx_.task_statuses), "task statuses");
  } else if (get && path == "/api/v1/sync/allowed-technicians") {
    r = answer(200, envelope(fx_.allowed_technicians), "allowed technicians");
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
  auto want = fx_.api_keys.find(name);
  if (key.empty() || (want != fx_.api_keys.end() && want->second != key)) {
    Response r = failure(401, "invalid api key");
    r.tenant = name;
    return r;
  }
  tenant(name);
  Response r =
      answer(200, issue(name), fmt::format("logged in, token valid {}s", opts_.token_lifetime));
  r.tenant = name;
  return r;
}

Response Backend::refresh(std::string_view body) {
  auto obj = objectOf(body);
  if (!obj) return failure(400, "invalid body");
  auto it = refresh_.find(textOf(*obj, "refresh_token"));
  if (it == refresh_.end() || unix_seconds(now()) >= it->second.expires) {
    return failure(401, "invalid refresh token");
  }
  std::string name = it->second.tenant;
  refresh_.erase(it);  // each refresh token works once
  Response r = answer(200, issue(name), "token refreshed");
  r.tenant = name;
  return r;
}

std::optional<std::string> Backend::rejectReason(const std::string& table, const Row& row) const {
  auto req = fx_.required.find(table);
  if (req == fx_.required.end()) return std::nullopt;
  for (const std::string& field : req->second) {
    auto it = row.find(field);
    if (blank(it == row.end() ? nullptr : &it->second)) return fmt::format("{} is required", field);
  }
  return std::nullopt;
}

void Backend::storeRow(Tenant& t, const std::string& table, const Row& row) {
  std::string key;
  auto pk = fx_.primary_keys.find(table);
  if (pk != fx_.primary_keys.end()) {
    for (const std::string& f : pk->second) {
      auto it = row.find(f);
      if (it != row.end() && !it->second.is_null()) key += to_text(it->second) + "|";
    }
  }
  // Engine rows share their vessel's key; the number tells them apart.
  if (auto it = row.find("engine_number"); it != row.end() && !key.empty()) {
    key += to_text(it->second);
  }
  if (key.empty()) key = json::encode(Value(row)).value_or(std::string());
  t.tables[table][key] = row;
}

Response Backend::push(Tenant& t, std::string_view body) {
  auto obj = objectOf(body);
  const List* data = obj ? listOf(*obj, "data") : nullptr;
  if (data == nullptr) return failure(400, "invalid body: expected table_name and data");
  std::string table = textOf(*obj, "table_name");
  if (table.empty()) return failure(400, "table_name is required");

  TableCount& count = t.counts[table];
  std::string errors;
  json::Writer ew(errors);
  ew.begin_array();
  int64_t upserted = 0, failed = 0;
  for (size_t i = 0; i < data->size(); ++i) {
    const Value& v = (*data)[i];
    std::optional<std::string> why =
        v.kind() == Value::Kind::row ? rejectReason(table, v.as_row()) : "row is not an object";
    if (why) {
      ++failed;
      ew.begin_object();
      ew.key("error");
      ew.string(*why);
      ew.key("row_index");
      ew.integer(static_cast<int64_t>(i));
      ew.end_object();
      Row rec{{"table", Value(table)}, {"error", Value(*why)}, {"row", v}};
      t.rejected.push_back(std::move(rec));
    } else {
      ++upserted;
      storeRow(t, table, v.as_row());
    }
  }
  ew.end_array();
  count.received += static_cast<int64_t>(data->size());
  count.accepted += upserted;
  count.rejected += failed;

  std::string out =
      fmt::format(R"({{"status":"{}","table":{},"upserted":{},"failed":{},"row_errors":{}}})",
                  failed > 0 ? "partial" : "success", json::encode(Value(table)).value_or("\"\""),
                  upserted, failed, errors);
  return answer(200, std::move(out),
                fmt::format("{}: {} rows, {} rejected", table, data->size(), failed));
}

Response Backend::heartbeat(Tenant& t, std::string_view body) {
  auto obj = objectOf(body);
  if (!obj) return failure(400, "invalid body");
  std::string summary = fmt::format("inbound {}, outbound {}", textOf(*obj, "last_inbound_status"),
                                    textOf(*obj, "last_outbound_status"));
  (*obj)["received_at"] = Value(format_utc_seconds(now()));
  t.heartbeats.push_back(std::move(*obj));
  return answer(200, R"({"status":"ok"})", std::move(summary));
}

void Backend::loadQueue(Tenant& t) {
  if (t.queue_loaded) return;
  t.queue_loaded = true;
  auto own = fx_.tenant_queues.find(SafeName(t.name));
  const std::vector<Row>& items = own != fx_.tenant_queues.end() ? own->second : fx_.queue;
  for (const Row& item : items) t.queue.push_back(QueueItem{textOf(item, "id"), item, 0});
}

Response Backend::fetchQueue(Tenant& t, std::string_view target) {
  loadQueue(t);
  int64_t limit = 100;
  if (auto q = target.find("limit="); q != std::string_view::npos) {
    double d = 0;
    if (parse_leading_number(target.substr(q + 6), d) && d > 0) limit = static_cast<int64_t>(d);
  }
  std::string data;
  json::Writer w(data);
  w.begin_array();
  int64_t n = 0;
  for (QueueItem& q : t.queue) {
    if (n == limit) break;
    Row item = q.item;
    item["attempts"] = Value(q.handed_out);
    ++q.handed_out;
    (void)w.value(Value(std::move(item)));
    ++n;
  }
  w.end_array();
  return answer(200, envelope(data),
                fmt::format("{} of {} pending item(s) handed out", n, t.queue.size()));
}

Response Backend::ack(Tenant& t, std::string_view body) {
  auto obj = objectOf(body);
  if (!obj) return failure(400, "invalid body");
  loadQueue(t);
  std::vector<std::string> done = textsOf(*obj, "done");
  std::vector<std::string> retry = textsOf(*obj, "retry");
  std::map<std::string, Row> resolved;
  if (const List* l = listOf(*obj, "resolved")) {
    for (const Value& v : *l) {
      if (v.kind() == Value::Kind::row) resolved[textOf(v.as_row(), "queue_id")] = v.as_row();
    }
  }
  int unknown = 0;
  for (const std::string& id : done) {
    auto it = std::find_if(t.queue.begin(), t.queue.end(),
                           [&](const QueueItem& q) { return q.id == id; });
    if (it == t.queue.end()) {
      ++unknown;
      continue;
    }
    Applied a{id, textOf(it->item, "table_name"), textOf(it->item, "record_id"), "", false};
    if (auto r = resolved.find(id); r != resolved.end()) {
      a.firebird_id = textOf(r->second, "firebird_id");
    } else if (auto p = it->item.find("payload");
               p != it->item.end() && p->second.kind() == Value::Kind::row) {
      if (auto key = p->second.as_row().find("firebird_id");
          key != p->second.as_row().end() && !key->second.is_null()) {
        a.firebird_id = to_text(key->second);
        a.existing = true;
      }
    }
    t.applied.push_back(std::move(a));
    t.queue.erase(it);
  }
  for (const std::string& id : retry) t.retried.insert(id);
  (*obj)["received_at"] = Value(format_utc_seconds(now()));
  t.acks.push_back(std::move(*obj));
  std::string summary =
      fmt::format("{} done, {} retry, {} resolved", done.size(), retry.size(), resolved.size());
  if (unknown > 0) summary += fmt::format(" ({} unknown id(s))", unknown);
  return answer(200, R"({"status":"ok"})", std::move(summary));
}

std::string Backend::Summary() const {
  std::lock_guard lock(mu_);
  return summaryLocked();
}

}  // namespace brisvane::devbackend
