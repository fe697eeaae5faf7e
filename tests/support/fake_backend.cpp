#include "fake_backend.hpp"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

#include "core/json.hpp"
#include "core/strings.hpp"
#include "http/client.hpp"

namespace brisvane::testsupport {
namespace {

std::string key_of(std::string_view method, std::string_view path) {
  std::string k(method);
  k.push_back(' ');
  k.append(path);
  return k;
}

Reply json_reply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply error_reply(int status, std::string_view message) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("error");
  w.string(message);
  w.end_object();
  return json_reply(status, std::move(body));
}

// Decoded object body, or nullopt when the body is not a JSON object.
std::optional<Row> object_body(std::string_view body) {
  auto v = json::decode(body);
  if (!v || v->kind() != Value::Kind::row) return std::nullopt;
  return std::move(v->as_row());
}

std::string text_member(const Row& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->second.is_text() ? it->second.as_text() : std::string();
}

std::vector<std::string> text_list(const Row& obj, std::string_view key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->second.kind() != Value::Kind::list) return out;
  for (const Value& v : it->second.as_list()) {
    if (v.is_text()) out.push_back(v.as_text());
  }
  return out;
}

std::string envelope(std::string_view data_json) {
  std::string body = "{\"status\":\"success\",\"data\":";
  body.append(data_json);
  body.push_back('}');
  return body;
}

std::string token_envelope(const IssuedTokens& t) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("status");
  w.string("success");
  w.key("data");
  w.begin_object();
  w.key("access_token");
  w.string(t.access_token);
  w.key("refresh_token");
  w.string(t.refresh_token);
  w.key("expires_in");
  w.integer(t.expires_in);
  w.end_object();
  w.end_object();
  return body;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  const std::string want = ascii_lower(name);
  for (const auto& [k, v] : headers) {
    if (ascii_lower(k) == want) return v;
  }
  return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
  const std::string want = ascii_lower(name);
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return ascii_lower(h.first) == want; });
}

struct FakeBackend::Impl {
  httplib::Server server;
};

FakeBackend::FakeBackend() : impl_(std::make_unique<Impl>()) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    rec.path = req.path;
    for (const auto& [k, v] : req.headers) {
      // The server library adds the peer's address as pseudo headers.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      rec.headers.emplace_back(k, v);
    }
    rec.body = req.body;
    Reply reply = dispatch(rec);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.streamed > 0 && !reply.body.empty()) {
      auto left = std::make_shared<int64_t>(reply.streamed);
      res.set_chunked_content_provider(
          reply.content_type, [this, left, chunk = reply.body](size_t, httplib::DataSink& sink) {
            if (*left <= 0) {
              sink.done();
              return true;
            }
            const size_t n = static_cast<size_t>(std::min<int64_t>(*left, chunk.size()));
            if (!sink.write(chunk.data(), n)) return false;  // the client hung up
            *left -= static_cast<int64_t>(n);
            streamed_bytes_ += static_cast<int64_t>(n);
            return true;
          });
      return;
    }
    res.set_content(reply.body, reply.content_type);
  };
  auto& s = impl_->server;
  s.set_keep_alive_timeout(1);
  // As real servers do: without it an answer on a kept-alive connection waits for the
  // client's delayed acknowledgement of its headers (about 40 ms) before its body goes out.
  s.set_tcp_nodelay(true);
  s.Get(".*", handle);
  s.Post(".*", handle);
  s.Put(".*", handle);
  s.Patch(".*", handle);
  s.Delete(".*", handle);

  port_ = s.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake backend: cannot bind to 127.0.0.1");
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
  for (int i = 0; i < 5000 && !s.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeBackend::~FakeBackend() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // The server waits out the keep-alive time of every open connection before it stops; the
  // test's own thread holds the usual one.
  http::CloseIdleConnections();
  impl_->server.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeBackend::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeBackend::sleep_interruptibly(std::chrono::milliseconds d) {
  if (d.count() <= 0) return;
  std::unique_lock lock(mu_);
  stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

Reply FakeBackend::dispatch(RecordedRequest& rec) {
  const std::string key = key_of(rec.method, rec.path);
  std::optional<Reply> one_shot;
  Handler handler;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mu_);
    if (auto t = bearer_tenant(rec.header("Authorization"))) rec.tenant = *t;
    requests_.push_back(rec);
    if (auto it = once_.find(key); it != once_.end() && !it->second.empty()) {
      one_shot = std::move(it->second.front());
      it->second.pop_front();
    } else if (auto s = scripts_.find(key); s != scripts_.end()) {
      handler = s->second;
    }
    if (auto d = delays_.find(key); d != delays_.end()) delay = d->second;
  }
  sleep_interruptibly(delay);

  std::optional<Reply> reply = std::move(one_shot);
  if (!reply && handler) reply = handler(rec);
  if (!reply) reply = builtin(rec);
  if (!reply) reply = error_reply(404, "not found");
  sleep_interruptibly(reply->delay);
  return std::move(*reply);
}

void FakeBackend::on(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::move(path),
     Handler([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
}

void FakeBackend::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  scripts_[key_of(method, path)] = std::move(handler);
}

void FakeBackend::once(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(mu_);
  once_[key_of(method, path)].push_back(std::move(reply));
}

void FakeBackend::clear_script(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  scripts_.erase(key_of(method, path));
  once_.erase(key_of(method, path));
}

void FakeBackend::set_delay(std::string method, std::string path, std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  delays_[key_of(method, path)] = d;
}

std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeBackend::requests(std::string_view method,
                                                   std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

size_t FakeBackend::count(std::string_view method, std::string_view path) const {
  return requests(method, path).size();
}

void FakeBackend::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// --- tokens ---

void FakeBackend::set_api_key(std::string tenant, std::string key) {
  std::lock_guard lock(mu_);
  api_keys_[std::move(tenant)] = std::move(key);
}

void FakeBackend::set_expires_in(int64_t seconds) {
  std::lock_guard lock(mu_);
  expires_in_ = seconds;
}

void FakeBackend::set_require_auth(bool require) {
  std::lock_guard lock(mu_);
  require_auth_ = require;
}

IssuedTokens FakeBackend::issue_locked(const std::string& tenant) {
  ++token_counter_;
  IssuedTokens t;
  t.access_token = "access-" + std::to_string(token_counter_);
  t.refresh_token = "refresh-" + std::to_string(token_counter_);
  t.expires_in = expires_in_;
  access_tokens_[t.access_token] = tenant;
  refresh_tokens_[t.refresh_token] = tenant;
  return t;
}

IssuedTokens FakeBackend::issue_tokens(const std::string& tenant) {
  std::lock_guard lock(mu_);
  return issue_locked(tenant);
}

void FakeBackend::expire_access_tokens() {
  std::lock_guard lock(mu_);
  access_tokens_.clear();
}

void FakeBackend::revoke_refresh_tokens() {
  std::lock_guard lock(mu_);
  refresh_tokens_.clear();
}

std::optional<std::string> FakeBackend::bearer_tenant(const std::string& authorization) const {
  constexpr std::string_view kPrefix = "Bearer ";
  if (!starts_with(authorization, kPrefix)) return std::nullopt;
  auto it = access_tokens_.find(authorization.substr(kPrefix.size()));
  if (it == access_tokens_.end()) return std::nullopt;
  return it->second;
}

// --- inbound sync ---

void FakeBackend::set_sync_config(std::string data_json) {
  std::lock_guard lock(mu_);
  sync_config_ = std::move(data_json);
}

void FakeBackend::set_task_statuses(std::string data_json) {
  std::lock_guard lock(mu_);
  task_statuses_ = std::move(data_json);
}

void FakeBackend::set_allowed_technicians(std::string data_json) {
  std::lock_guard lock(mu_);
  technicians_ = std::move(data_json);
}

void FakeBackend::set_push_rule(PushRule rule) {
  std::lock_guard lock(mu_);
  push_rule_ = std::move(rule);
}

std::vector<PushedBatch> FakeBackend::pushes() const {
  std::lock_guard lock(mu_);
  return pushes_;
}

std::vector<Row> FakeBackend::pushed_rows(std::string_view table) const {
  std::lock_guard lock(mu_);
  std::vector<Row> out;
  for (const auto& b : pushes_) {
    if (b.table == table) out.insert(out.end(), b.rows.begin(), b.rows.end());
  }
  return out;
}

std::vector<Row> FakeBackend::heartbeats() const {
  std::lock_guard lock(mu_);
  return heartbeats_;
}

// --- outbound queue ---

void FakeBackend::add_queue_item(std::string item_json) {
  QueueItem item;
  if (auto obj = object_body(item_json)) item.id = text_member(*obj, "id");
  item.json = std::move(item_json);
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(item));
}

std::vector<std::string> FakeBackend::pending_queue_ids() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& q : queue_) {
    if (!q.done) out.push_back(q.id);
  }
  return out;
}

std::vector<QueueAck> FakeBackend::acks() const {
  std::lock_guard lock(mu_);
  return acks_;
}

// --- built-in endpoints ---

std::optional<Reply> FakeBackend::builtin(const RecordedRequest& rec) {
  const std::string& p = rec.path;
  const bool get = rec.method == "GET";
  const bool post = rec.method == "POST";

  if (post && p == "/api/v1/auth/login") {
    auto body = object_body(rec.body);
    if (!body) return error_reply(400, "invalid body");
    std::string name = text_member(*body, "name");
    std::string key = text_member(*body, "api_key");
    std::lock_guard lock(mu_);
    auto want = api_keys_.find(name);
    if (key.empty() || (want != api_keys_.end() && want->second != key)) {
      return error_reply(401, "invalid api key");
    }
    return json_reply(200, token_envelope(issue_locked(name)));
  }
  if (post && p == "/api/v1/auth/refresh") {
    auto body = object_body(rec.body);
    if (!body) return error_reply(400, "invalid body");
    std::lock_guard lock(mu_);
    auto it = refresh_tokens_.find(text_member(*body, "refresh_token"));
    if (it == refresh_tokens_.end()) return error_reply(401, "invalid refresh token");
    std::string tenant = it->second;
    refresh_tokens_.erase(it);  // rotated: each refresh token works once
    return json_reply(200, token_envelope(issue_locked(tenant)));
  }

  if (!starts_with(p, "/api/v1/sync/")) return std::nullopt;
  std::unique_lock lock(mu_);
  if (require_auth_ && rec.tenant.empty()) return error_reply(401, "unauthorized");

  if (get && p == "/api/v1/sync/config") return json_reply(200, envelope(sync_config_));
  if (get && p == "/api/v1/sync/task-statuses") return json_reply(200, envelope(task_statuses_));
  if (get && p == "/api/v1/sync/allowed-technicians") {
    return json_reply(200, envelope(technicians_));
  }
  if (post && p == "/api/v1/sync/heartbeat") {
    auto body = object_body(rec.body);
    if (!body) return error_reply(400, "invalid body");
    heartbeats_.push_back(std::move(*body));
    return json_reply(200, R"({"status":"ok"})");
  }
  if (post && p == "/api/v1/sync/push") {
    auto body = object_body(rec.body);
    if (!body) return error_reply(400, "invalid body");
    auto data = body->find("data");
    if (data == body->end() || data->second.kind() != Value::Kind::list) {
      return error_reply(400, "invalid body");
    }
    PushedBatch batch;
    batch.table = text_member(*body, "table_name");
    batch.body = rec.body;
    for (const Value& v : data->second.as_list()) {
      batch.rows.push_back(v.kind() == Value::Kind::row ? v.as_row() : Row{});
    }
    PushRule rule = push_rule_;
    lock.unlock();  // the rule is the test's code; let it call back in

    std::vector<std::pair<size_t, std::string>> rejected;
    for (size_t i = 0; rule && i < batch.rows.size(); ++i) {
      if (auto why = rule(batch.table, batch.rows[i], i)) rejected.emplace_back(i, *why);
    }
    std::string answer;
    json::Writer w(answer);
    w.begin_object();
    w.key("status");
    w.string(rejected.empty() ? "success" : "partial");
    w.key("table");
    w.string(batch.table);
    w.key("upserted");
    w.integer(static_cast<int64_t>(batch.rows.size() - rejected.size()));
    w.key("failed");
    w.integer(static_cast<int64_t>(rejected.size()));
    w.key("row_errors");
    w.begin_array();
    for (const auto& [index, why] : rejected) {
      w.begin_object();
      w.key("error");
      w.string(why);
      w.key("row_index");
      w.integer(static_cast<int64_t>(index));
      w.end_object();
    }
    w.end_array();
    w.end_object();

    lock.lock();
    pushes_.push_back(std::move(batch));
    return json_reply(200, std::move(answer));
  }
  if (get && p == "/api/v1/sync/outbound") {
    size_t limit = 100;
    auto q = rec.target.find("limit=");
    if (q != std::string::npos) {
      try {
        long v = std::stol(rec.target.substr(q + 6));
        if (v > 0) limit = static_cast<size_t>(v);
      } catch (const std::exception&) {
        return error_reply(400, "invalid limit");
      }
    }
    std::string data = "[";
    size_t n = 0;
    for (const auto& item : queue_) {
      if (item.done || n == limit) continue;
      if (n++ > 0) data.push_back(',');
      data += item.json;
    }
    data.push_back(']');
    return json_reply(200, envelope(data));
  }
  if (post && p == "/api/v1/sync/outbound/ack") {
    auto body = object_body(rec.body);
    if (!body) return error_reply(400, "invalid body");
    QueueAck ack;
    ack.body = rec.body;
    ack.done = text_list(*body, "done");
    ack.retry = text_list(*body, "retry");
    if (auto it = body->find("resolved");
        it != body->end() && it->second.kind() == Value::Kind::list) {
      for (const Value& v : it->second.as_list()) {
        if (v.kind() == Value::Kind::row) ack.resolved.push_back(v.as_row());
      }
    }
    for (auto& item : queue_) {
      if (std::find(ack.done.begin(), ack.done.end(), item.id) != ack.done.end()) item.done = true;
    }
    acks_.push_back(std::move(ack));
    return json_reply(200, R"({"status":"ok"})");
  }
  return std::nullopt;
}

}  // namespace brisvane::testsupport
