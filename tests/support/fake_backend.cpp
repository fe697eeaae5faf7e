/*
 * Runs an HTTP server on a free local port that plays the backend: it records what the client
 * sends and answers with queued replies, scripted handlers or built-in login, refresh and sync
 * endpoints. Requests pass through dispatch, which records them, picks the answer and waits out
 * the delays. Tests set up and inspect the state from their own thread while server threads
 * answer, so scripts, tokens, queue and records are guarded by mu_. Handlers and push rules run
 * with mu_ released, so they may call the public methods.
 */
#include "fake_backend.hpp"

// Request bodies are read 64 KiB at a time rather than 4: each read waits on the socket first,
// and under Wine those waits made a 2 MiB upload take most of a test's 10 s limit.
#define CPPHTTPLIB_RECV_BUFSIZ size_t(65536u)
#include <httplib.h>

#include <algorithm>
#include <stdexcept>

#include "core/json.hpp"
#include "core/strings.hpp"
#include "http/client.hpp"

namespace brisvane::testsupport {
namespace {

// The shared key of scripts_, once_ and delays_, such as "GET /api/v1/sync/config". dispatch looks
// up the path without its query string, so scripts must be registered without one too.
std::string keyOf(std::string_view method, std::string_view path) {
  std::string k(method);
  k.push_back(' ');
  k.append(path);
  return k;
}

Reply jsonReply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.Body = std::move(body);
  return r;
}

Reply errorReply(int status, std::string_view message) {
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.key("error");
  w.String(message);
  w.EndObject();
  return jsonReply(status, std::move(body));
}

// Decoded object body, or nullopt when the body is not a JSON object.
std::optional<Row> objectBody(std::string_view body) {
  auto v = json::Decode(body);
  if (!v || v->kind() != Value::Kind::row) return std::nullopt;
  return std::move(v->AsRow());
}

// A missing member and one that is not text both give "", so a login whose api_key is a number is
// refused just like one without a key.
std::string textMember(const Row& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->second.IsText() ? it->second.AsText() : std::string();
}

// Elements that are not text are passed over: ["a", 1, "b"] gives a and b.
std::vector<std::string> textList(const Row& obj, std::string_view key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->second.kind() != Value::Kind::list) return out;
  for (const Value& v : it->second.AsList()) {
    if (v.IsText()) out.push_back(v.AsText());
  }
  return out;
}

// Pastes dataJson in without parsing it: [1] gives {"status":"success","data":[1]}. Text that is
// not valid JSON makes the whole body invalid.
std::string envelope(std::string_view dataJson) {
  std::string body = "{\"status\":\"success\",\"data\":";
  body.append(dataJson);
  body.push_back('}');
  return body;
}

std::string tokenEnvelope(const IssuedTokens& t) {
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.key("status");
  w.String("success");
  w.key("data");
  w.BeginObject();
  w.key("access_token");
  w.String(t.access_token);
  w.key("refresh_token");
  w.String(t.refresh_token);
  w.key("expires_in");
  w.Integer(t.expires_in);
  w.EndObject();
  w.EndObject();
  return body;
}

}  // namespace

// Returns the first match, whatever its letter case. A missing header gives "" like an empty one;
// HasHeader tells the two apart.
std::string RecordedRequest::Header(std::string_view name) const {
  const std::string want = AsciiLower(name);
  for (const auto& [k, v] : Headers) {
    if (AsciiLower(k) == want) return v;
  }
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  const std::string want = AsciiLower(name);
  return std::any_of(Headers.begin(), Headers.end(),
                     [&](const auto& h) { return AsciiLower(h.first) == want; });
}

struct FakeBackend::Impl {
  httplib::Server Server;
};

FakeBackend::FakeBackend() : impl_(std::make_unique<Impl>()) {
  // Runs on the server's threads, for each method registered below. The request is copied into a
  // record because the library's own object does not outlive the call.
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.Method = req.method;
    rec.target = req.target;
    rec.path = req.path;
    for (const auto& [k, v] : req.headers) {
      // The server library adds the peer's address as pseudo headers.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      rec.Headers.emplace_back(k, v);
    }
    rec.Body = req.body;
    Reply reply = dispatch(rec);
    res.status = reply.status;
    for (const auto& [k, v] : reply.Headers) res.set_header(k, v);
    // Body is repeated until Streamed bytes have gone out: a 4-byte body with Streamed at 10 is
    // written as 4, 4 and 2. An empty body takes the plain path, since empty chunks would never
    // bring the count down.
    if (reply.Streamed > 0 && !reply.Body.empty()) {
      // Shared, because the provider is stored as a copyable function and its copies must count
      // down the same number. The chunk is copied as well: reply is gone by the time the library
      // starts sending.
      auto left = std::make_shared<int64_t>(reply.Streamed);
      res.set_chunked_content_provider(
          reply.ContentType, [this, left, chunk = reply.Body](size_t, httplib::DataSink& sink) {
            if (*left <= 0) {
              sink.done();
              return true;
            }
            const size_t n = static_cast<size_t>(std::min<int64_t>(*left, chunk.size()));
            if (!sink.write(chunk.data(), n)) return false;  // the client hung up
            *left -= static_cast<int64_t>(n);
            streamedBytes_ += static_cast<int64_t>(n);
            return true;
          });
      return;
    }
    res.set_content(reply.Body, reply.ContentType);
  };
  auto& s = impl_->Server;
  // In seconds. Idle connections hold up the server's stop, so a short time keeps teardown quick.
  s.set_keep_alive_timeout(1);
  // As real servers do: without it an answer on a kept-alive connection waits for the
  // client's delayed acknowledgement of its headers (about 40 ms) before its body goes out.
  s.set_tcp_nodelay(true);
  // The pattern matches every path, so unknown ones are recorded too and get their 404 from
  // dispatch.
  s.Get(".*", handle);
  s.Post(".*", handle);
  s.Put(".*", handle);
  s.Patch(".*", handle);
  s.Delete(".*", handle);

  // Binding happens before the thread starts, so the port is known to Url() and a failure can be
  // thrown to the test from here.
  port_ = s.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake backend: cannot bind to 127.0.0.1");
  thread_ = std::thread([this] { impl_->Server.listen_after_bind(); });
  // Gives the thread up to 5000 sleeps of 1 ms to enter its loop, so that tests normally start
  // with a server that answers.
  for (int i = 0; i < 5000 && !s.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The order matters. stopping_ is set first, so that handlers sleeping in a delay wake up; then
// the client's idle connections are closed, the server is stopped and its thread joined. The
// thread uses impl_, so it has to end before the members are destroyed.
FakeBackend::~FakeBackend() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  // The server waits out the keep-alive time of every open connection before it stops; the
  // test's own thread holds the usual one.
  http::CloseIdleConnections();
  impl_->Server.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeBackend::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// Must be called without mu_ held. The wait releases the mutex, so other requests go on meanwhile,
// and it returns at once when stopping_ is already set.
void FakeBackend::sleepInterruptibly(std::chrono::milliseconds d) {
  if (d.count() <= 0) return;
  std::unique_lock lock(mu_);
  stopCv_.wait_for(lock, d, [this] { return stopping_; });
}

// The first source with an answer wins: a queued reply, then the script, then the built-in
// endpoint, then 404. What is needed from the shared maps is copied or moved out under the lock,
// and the lock is dropped before any waiting or calling.
Reply FakeBackend::dispatch(RecordedRequest& rec) {
  const std::string key = keyOf(rec.Method, rec.path);
  std::optional<Reply> oneShot;
  Handler handler;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mu_);
    // The tenant is settled on arrival, so tokens expired during the delay do not affect this
    // request. Without a known token it stays empty, which the sync endpoints take as not logged
    // in.
    if (auto t = bearerTenant(rec.Header("Authorization"))) rec.tenant = *t;
    // Recorded before any delay or answer, so a test can see a request that is still being held.
    requests_.push_back(rec);
    // A used-up queue stays in the map as an empty entry, hence the second check, which lets the
    // script take over.
    if (auto it = once_.find(key); it != once_.end() && !it->second.empty()) {
      oneShot = std::move(it->second.front());
      it->second.pop_front();
    } else if (auto s = scripts_.find(key); s != scripts_.end()) {
      handler = s->second;
    }
    if (auto d = delays_.find(key); d != delays_.end()) delay = d->second;
  }
  // This delay comes before the handler or endpoint runs, so their effects are held back too. The
  // reply's own Delay comes afterwards, when tokens have been issued or rows stored but the client
  // has not heard yet.
  sleepInterruptibly(delay);

  std::optional<Reply> reply = std::move(oneShot);
  if (!reply && handler) reply = handler(rec);
  if (!reply) reply = builtin(rec);
  if (!reply) reply = errorReply(404, "not found");
  sleepInterruptibly(reply->Delay);
  return std::move(*reply);
}

// Wraps the fixed reply in a handler that returns a copy of it, so it answers any number of
// requests.
void FakeBackend::On(std::string method, std::string path, Reply reply) {
  On(std::move(method), std::move(path),
     Handler([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
}

void FakeBackend::On(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  scripts_[keyOf(method, path)] = std::move(handler);
}

// Each reply is used once, in the order added, and goes before a script for the same key: two
// calls cover the next two requests, and the third gets the script or the built-in answer.
void FakeBackend::once(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(mu_);
  once_[keyOf(method, path)].push_back(std::move(reply));
}

// Drops the script and the unused one-time replies; a delay set for the same key stays.
void FakeBackend::ClearScript(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  scripts_.erase(keyOf(method, path));
  once_.erase(keyOf(method, path));
}

void FakeBackend::SetDelay(std::string method, std::string path, std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  delays_[keyOf(method, path)] = d;
}

// Returns a copy, so the caller can walk it while new requests are being added.
std::vector<RecordedRequest> FakeBackend::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeBackend::Requests(std::string_view method,
                                                   std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.Method == method && r.path == path) out.push_back(r);
  }
  return out;
}

size_t FakeBackend::count(std::string_view method, std::string_view path) const {
  return Requests(method, path).size();
}

// Clears the request log only; pushes, heartbeats and acks keep their own records.
void FakeBackend::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// --- tokens ---

void FakeBackend::SetApiKey(std::string tenant, std::string key) {
  std::lock_guard lock(mu_);
  apiKeys_[std::move(tenant)] = std::move(key);
}

// Counts for tokens issued from now on, and only as the number told to the client: nothing here
// expires with time, only through ExpireAccessTokens.
void FakeBackend::SetExpiresIn(int64_t seconds) {
  std::lock_guard lock(mu_);
  expiresIn_ = seconds;
}

// Concerns the sync endpoints alone; login and refresh do not look at it.
void FakeBackend::SetRequireAuth(bool require) {
  std::lock_guard lock(mu_);
  requireAuth_ = require;
}

// The caller holds mu_. The counter only goes up, so no token repeats: the first pair is access-1
// and refresh-1. Earlier tokens of the tenant stay valid.
IssuedTokens FakeBackend::issueLocked(const std::string& tenant) {
  ++tokenCounter_;
  IssuedTokens t;
  t.access_token = "access-" + std::to_string(tokenCounter_);
  t.refresh_token = "refresh-" + std::to_string(tokenCounter_);
  t.expires_in = expiresIn_;
  accessTokens_[t.access_token] = tenant;
  refreshTokens_[t.refresh_token] = tenant;
  return t;
}

IssuedTokens FakeBackend::IssueTokens(const std::string& tenant) {
  std::lock_guard lock(mu_);
  return issueLocked(tenant);
}

// Refresh tokens are kept, so a client can still get a new pair without logging in.
void FakeBackend::ExpireAccessTokens() {
  std::lock_guard lock(mu_);
  accessTokens_.clear();
}

void FakeBackend::RevokeRefreshTokens() {
  std::lock_guard lock(mu_);
  refreshTokens_.clear();
}

// The caller holds mu_. A missing prefix and an unknown token both give nullopt.
std::optional<std::string> FakeBackend::bearerTenant(const std::string& authorization) const {
  constexpr std::string_view kPrefix = "Bearer ";
  if (!StartsWith(authorization, kPrefix)) return std::nullopt;
  auto it = accessTokens_.find(authorization.substr(kPrefix.size()));
  if (it == accessTokens_.end()) return std::nullopt;
  return it->second;
}

// --- inbound sync ---

void FakeBackend::SetSyncConfig(std::string dataJson) {
  std::lock_guard lock(mu_);
  syncConfig_ = std::move(dataJson);
}

void FakeBackend::SetTaskStatuses(std::string dataJson) {
  std::lock_guard lock(mu_);
  taskStatuses_ = std::move(dataJson);
}

void FakeBackend::SetAllowedTechnicians(std::string dataJson) {
  std::lock_guard lock(mu_);
  technicians_ = std::move(dataJson);
}

// A rule returns the reason for refusing a row, or nothing to accept it. An empty rule accepts all
// rows.
void FakeBackend::SetPushRule(PushRule rule) {
  std::lock_guard lock(mu_);
  pushRule_ = std::move(rule);
}

std::vector<PushedBatch> FakeBackend::Pushes() const {
  std::lock_guard lock(mu_);
  return pushes_;
}

// Zero means no limit; a body of exactly this size still passes.
void FakeBackend::SetPushBodyLimit(size_t bytes) {
  std::lock_guard lock(mu_);
  pushBodyLimit_ = bytes;
}

// One row matching poison fails the whole batch with this status. An empty function turns the
// refusal off.
void FakeBackend::SetPushRefusal(int status, std::function<bool(const Row&)> poison) {
  std::lock_guard lock(mu_);
  refusalStatus_ = status;
  poison_ = std::move(poison);
}

// Includes rows that the push rule rejected, because batches are stored whole.
std::vector<Row> FakeBackend::PushedRows(std::string_view table) const {
  std::lock_guard lock(mu_);
  std::vector<Row> out;
  for (const auto& b : pushes_) {
    if (b.table == table) out.insert(out.end(), b.rows.begin(), b.rows.end());
  }
  return out;
}

std::vector<Row> FakeBackend::Heartbeats() const {
  std::lock_guard lock(mu_);
  return heartbeats_;
}

// --- outbound queue ---

void FakeBackend::AddQueueItem(std::string itemJson) {
  QueueItem item;
  // An item without a readable text id is still queued, under an empty id.
  if (auto obj = objectBody(itemJson)) item.id = textMember(*obj, "id");
  item.Json = std::move(itemJson);
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(item));
}

// Handing an item out does not take it off this list; only an ack naming it under "done" does.
std::vector<std::string> FakeBackend::PendingQueueIds() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& q : queue_) {
    if (!q.Done) out.push_back(q.id);
  }
  return out;
}

std::vector<QueueAck> FakeBackend::Acks() const {
  std::lock_guard lock(mu_);
  return acks_;
}

// --- built-in endpoints ---

std::optional<Reply> FakeBackend::builtin(const RecordedRequest& rec) {
  // Called without mu_; each branch takes it for itself. A known path with the wrong method ends
  // in nullopt, and so in a 404.
  const std::string& p = rec.path;
  const bool get = rec.Method == "GET";
  const bool post = rec.Method == "POST";

  if (post && p == "/api/v1/auth/login") {
    auto body = objectBody(rec.Body);
    if (!body) return errorReply(400, "invalid body");
    std::string name = textMember(*body, "name");
    std::string key = textMember(*body, "api_key");
    std::lock_guard lock(mu_);
    auto want = apiKeys_.find(name);
    // A tenant with a set key must send exactly that key; any other name gets in with any key that
    // is not empty. After SetApiKey("t1", "k1"), t1 with k2 is refused but t2 with k2 gets tokens.
    if (key.empty() || (want != apiKeys_.end() && want->second != key)) {
      return errorReply(401, "invalid api key");
    }
    return jsonReply(200, tokenEnvelope(issueLocked(name)));
  }
  if (post && p == "/api/v1/auth/refresh") {
    auto body = objectBody(rec.Body);
    if (!body) return errorReply(400, "invalid body");
    std::lock_guard lock(mu_);
    auto it = refreshTokens_.find(textMember(*body, "refresh_token"));
    if (it == refreshTokens_.end()) return errorReply(401, "invalid refresh token");
    // Copied before the erase, which destroys the string that the iterator points to.
    std::string tenant = it->second;
    refreshTokens_.erase(it);  // rotated: each refresh token works once
    return jsonReply(200, tokenEnvelope(issueLocked(tenant)));
  }

  if (!StartsWith(p, "/api/v1/sync/")) return std::nullopt;
  // A unique_lock, because the push branch has to let go of it halfway.
  std::unique_lock lock(mu_);
  if (requireAuth_ && rec.tenant.empty()) return errorReply(401, "unauthorized");

  if (get && p == "/api/v1/sync/config") return jsonReply(200, envelope(syncConfig_));
  if (get && p == "/api/v1/sync/task-statuses") return jsonReply(200, envelope(taskStatuses_));
  if (get && p == "/api/v1/sync/allowed-technicians") {
    return jsonReply(200, envelope(technicians_));
  }
  if (post && p == "/api/v1/sync/heartbeat") {
    auto body = objectBody(rec.Body);
    if (!body) return errorReply(400, "invalid body");
    heartbeats_.push_back(std::move(*body));
    return jsonReply(200, R"({"status":"ok"})");
  }
  if (post && p == "/api/v1/sync/push") {
    // Checked before parsing, and a refused push is not added to pushes_. The answer is HTML, so
    // the client meets an error body that is not JSON.
    if (pushBodyLimit_ > 0 && rec.Body.size() > pushBodyLimit_) {
      return Reply{413,
                   "<html><body>413 Request Entity Too Large</body></html>",
                   "text/html",
                   {},
                   std::chrono::milliseconds(0)};
    }
    auto body = objectBody(rec.Body);
    if (!body) return errorReply(400, "invalid body");
    auto data = body->find("data");
    if (data == body->end() || data->second.kind() != Value::Kind::list) {
      return errorReply(400, "invalid body");
    }
    PushedBatch batch;
    batch.table = textMember(*body, "table_name");
    batch.Body = rec.Body;
    for (const Value& v : data->second.AsList()) {
      // An element that is not an object becomes an empty row instead of being skipped, so that
      // row_index still matches the position in the client's list.
      batch.rows.push_back(v.kind() == Value::Kind::row ? v.AsRow() : Row{});
    }
    // Copied while locked, so a setter called during the checks affects only later pushes.
    PushRule rule = pushRule_;
    const int refusal = refusalStatus_;
    auto poison = poison_;
    lock.unlock();  // the rule is the test's code; let it call back in

    // Decided before the row rule, and the batch is not recorded.
    if (poison && std::any_of(batch.rows.begin(), batch.rows.end(), poison)) {
      return jsonReply(refusal, R"({"error":"cannot process the request"})");
    }

    std::vector<std::pair<size_t, std::string>> rejected;
    for (size_t i = 0; rule && i < batch.rows.size(); ++i) {
      if (auto why = rule(batch.table, batch.rows[i], i)) rejected.emplace_back(i, *why);
    }
    std::string answer;
    json::Writer w(answer);
    w.BeginObject();
    w.key("status");
    // Rejected rows still bring a 200: of five rows with two rejected, the answer is "partial"
    // with upserted 3 and failed 2. It stays "partial" even when all are rejected.
    w.String(rejected.empty() ? "success" : "partial");
    w.key("table");
    w.String(batch.table);
    w.key("upserted");
    w.Integer(static_cast<int64_t>(batch.rows.size() - rejected.size()));
    w.key("failed");
    w.Integer(static_cast<int64_t>(rejected.size()));
    w.key("row_errors");
    w.BeginArray();
    for (const auto& [index, why] : rejected) {
      w.BeginObject();
      w.key("error");
      w.String(why);
      w.key("row_index");
      w.Integer(static_cast<int64_t>(index));
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();

    // pushes_ is shared, so the lock is needed again. Batches handled at the same time are stored
    // in the order in which their checks end.
    lock.lock();
    pushes_.push_back(std::move(batch));
    return jsonReply(200, std::move(answer));
  }
  if (get && p == "/api/v1/sync/outbound") {
    size_t limit = 100;
    auto q = rec.target.find("limit=");
    if (q != std::string::npos) {
      try {
        // The 6 skips "limit=". stol stops at the first character that is not a digit, so
        // "limit=25&x=1" gives 25. Zero and negative numbers leave the default of 100; text
        // without a number gives a 400.
        long v = std::stol(rec.target.substr(q + 6));
        if (v > 0) limit = static_cast<size_t>(v);
      } catch (const std::exception&) {
        return errorReply(400, "invalid limit");
      }
    }
    std::string data = "[";
    size_t n = 0;
    for (const auto& item : queue_) {
      // Finished items do not count towards the limit. The others are not marked when sent, so the
      // same ones come back on the next poll until an ack finishes them.
      if (item.Done || n == limit) continue;
      if (n++ > 0) data.push_back(',');
      data += item.Json;
    }
    data.push_back(']');
    return jsonReply(200, envelope(data));
  }
  if (post && p == "/api/v1/sync/outbound/ack") {
    auto body = objectBody(rec.Body);
    if (!body) return errorReply(400, "invalid body");
    QueueAck ack;
    ack.Body = rec.Body;
    ack.Done = textList(*body, "done");
    ack.Retry = textList(*body, "retry");
    if (auto it = body->find("resolved");
        it != body->end() && it->second.kind() == Value::Kind::list) {
      for (const Value& v : it->second.AsList()) {
        if (v.kind() == Value::Kind::row) ack.Resolved.push_back(v.AsRow());
      }
    }
    for (auto& item : queue_) {
      // Only "done" changes the queue; "retry" and "resolved" are just recorded for the test to
      // read. Ids that match no item are ignored.
      if (std::find(ack.Done.begin(), ack.Done.end(), item.id) != ack.Done.end()) item.Done = true;
    }
    acks_.push_back(std::move(ack));
    return jsonReply(200, R"({"status":"ok"})");
  }
  return std::nullopt;
}

}  // namespace brisvane::testsupport
