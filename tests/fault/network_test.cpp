// Every kind of request the agent sends, against every network fault and bad answer: each
// ends within its time limit plus 10 % with the error chain of its kind, and once the link is
// healthy again the same request succeeds with nothing lost (token file, queue items).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "agent_cycle.hpp"
#include "api/client.hpp"
#include "auth/token.hpp"
#include "core/time.hpp"
#include "fake_backend.hpp"
#include "figures.hpp"
#include "outbound/client.hpp"
#include "outbound/internal.hpp"
#include "push_rows.hpp"
#include "tcp_proxy.hpp"
#include "temp_home.hpp"

namespace brisvane::fault {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeBackend;
using testsupport::NetFault;
using testsupport::ProxyRule;
using testsupport::Reply;
using testsupport::TcpProxy;

constexpr std::chrono::milliseconds kLimit{2000};

struct Kind {
  const char* name;
  const char* Method;
  const char* path;
  // The context every transport failure of this kind starts with ({} is the proxy's URL).
  const char* TransportPrefix;
  const char* StatusPrefix;   // for a 503 answer
  const char* GarbagePrefix;  // for "<html>" with 200; empty: the body is not read
};

const Kind kKinds[] = {
    {"login", "POST", "/api/v1/auth/login", "login request failed: Post \"{}/api/v1/auth/login\": ",
     "login request failed: HTTP 503: ", "failed to parse login response: "},
    {"refresh", "POST", "/api/v1/auth/refresh",
     "refresh failed for tenant \"Acme\", please login again: refresh request failed: Post "
     "\"{}/api/v1/auth/refresh\": ",
     "refresh failed for tenant \"Acme\", please login again: refresh request failed: HTTP 503: ",
     "refresh failed for tenant \"Acme\", please login again: failed to parse refresh response: "},
    {"config", "GET", "/api/v1/sync/config",
     "network error fetching config: Get \"{}/api/v1/sync/config\": ",
     "backend returned status 503: ", "error decoding json: "},
    {"task statuses", "GET", "/api/v1/sync/task-statuses",
     "network error fetching task statuses: Get \"{}/api/v1/sync/task-statuses\": ",
     "backend returned status 503: ", "error decoding json: "},
    {"allowed technicians", "GET", "/api/v1/sync/allowed-technicians",
     "network error fetching allowed technicians: Get \"{}/api/v1/sync/allowed-technicians\": ",
     "backend returned status 503: ", "error decoding json: "},
    {"push", "POST", "/api/v1/sync/push",
     "network error pushing data (batch 0-2 of 2): Post \"{}/api/v1/sync/push\": ",
     "backend rejected push with status 503 (batch 0-2): ", "error decoding push response: "},
    {"heartbeat", "POST", "/api/v1/sync/heartbeat",
     "network error sending heartbeat: Post \"{}/api/v1/sync/heartbeat\": ",
     "backend returned status 503: ", ""},
    {"fetch", "GET", "/api/v1/sync/outbound",
     "network error fetching outbound sync: Get \"{}/api/v1/sync/outbound?limit=100\": ",
     "backend returned status 503: ", "error decoding outbound sync response: "},
    {"ack", "POST", "/api/v1/sync/outbound/ack",
     "network error acking outbound sync: Post \"{}/api/v1/sync/outbound/ack\": ",
     "backend returned status 503: ", ""},
    {"image download", "GET", "/images/hull.png",
     "failed to download image: Get \"{}/images/hull.png\": ",
     "failed to download image: status 503", ""},
};

enum class Bad { refused, reset, stall, truncated, status5xx, garbage };
const Bad kBad[] = {Bad::refused,   Bad::reset,     Bad::stall,
                    Bad::truncated, Bad::status5xx, Bad::garbage};
const char* badName(Bad b) {
  switch (b) {
    case Bad::refused:
      return "refused";
    case Bad::reset:
      return "reset mid-body";
    case Bad::stall:
      return "stalled";
    case Bad::truncated:
      return "truncated body";
    case Bad::status5xx:
      return "503";
    case Bad::garbage:
      return "garbage with 200";
  }
  return "";
}

Reply reply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.Body = std::move(body);
  return r;
}

class NetworkMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    auth::SetHttpTimeoutForTesting(kLimit);
    fake_.On("GET", "/images/hull.png", reply(200, std::string(4096, 'P')));
  }
  void TearDown() override { auth::SetHttpTimeoutForTesting(0ms); }

  void storeToken(bool expired) {
    auto t = fake_.IssueTokens("Acme");
    const int64_t at = UnixSeconds(Now()) + (expired ? -10 : 3600);
    ASSERT_TRUE(
        auth::SaveToken(home_.Dir(), {t.access_token, t.refresh_token, at, proxy_.Url(), "Acme"}));
  }

  template <class T>
  static Status drop(Result<T> r) {
    if (!r) return std::move(r.error());
    return ok();
  }

  // One request of the kind; the error, or none.
  Status call(const Kind& k) {
    const std::string url = proxy_.Url();
    const std::string name = k.name;
    if (name == "login") return drop(auth::Login(home_.Dir(), url, "Acme", "key-1"));
    if (name == "refresh") return drop(auth::GetValidAccessToken(home_.Dir(), "Acme", url));
    api::Client api(url, "Acme", home_.Dir(), kLimit);
    if (name == "config") return drop(api.FetchSyncConfig());
    if (name == "task statuses") return drop(api.FetchSyncTaskStatuses());
    if (name == "allowed technicians") {
      return drop(api.FetchAllowedTechnicians());
    }
    if (name == "push") {
      std::vector<Row> rows = {{{"firebird_id", Value("C1")}}, {{"firebird_id", Value("C2")}}};
      return testsupport::PushRows(api, "clients", rows).second;
    }
    if (name == "heartbeat") return api.SendHeartbeat({"Acme", "0.1.0", "success", "success"});
    outbound::Client out(url, "Acme", home_.Dir(), kLimit);
    if (name == "fetch") return drop(out.FetchPending(100));
    if (name == "ack") return out.Ack({"q1"}, {}, {});
    return drop(outbound::resolveImageBytes(url + "/images/hull.png", kLimit));
  }

  void inject(const Kind& k, Bad b) {
    ProxyRule r;
    r.Match = fmt::format("{} {}", k.Method, k.path);
    r.After = 2;
    switch (b) {
      case Bad::refused:
        r.Fault = NetFault::refuse;
        break;
      case Bad::reset:
        r.Fault = NetFault::reset;
        break;
      case Bad::stall:
        r.Fault = NetFault::stall;
        break;
      case Bad::truncated:
        r.Fault = NetFault::cut;
        break;
      case Bad::status5xx:
        fake_.once(k.Method, k.path, reply(503, "unavailable"));
        return;
      case Bad::garbage:
        fake_.once(k.Method, k.path, reply(200, "<html>not json</html>"));
        return;
    }
    proxy_.SetRule(r);
  }

  testsupport::TempHome home_;
  FakeBackend fake_;
  TcpProxy proxy_{"127.0.0.1", fake_.Port()};
  int queued_ = 0;
};

TEST_F(NetworkMatrix, EveryRequestKindUnderEveryFault) {
  for (const Kind& k : kKinds) {
    for (Bad b : kBad) {
      SCOPED_TRACE(fmt::format("{} / {}", k.name, badName(b)));
      figures().Scenarios++;
      const std::string name = k.name;
      storeToken(name == "refresh");
      const std::string qid = fmt::format("q{}", ++queued_);
      fake_.AddQueueItem(
          fmt::format(R"({{"id":"{}","table_name":"t","record_id":"r","action":"upsert"}})", qid));
      inject(k, b);

      const auto start = std::chrono::steady_clock::now();
      Status st = call(k);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      proxy_.clear();
      EXPECT_LE(took.count(), kLimit.count() * 11 / 10);

      const std::string transport = fmt::format(fmt::runtime(k.TransportPrefix), proxy_.Url());
      switch (b) {
        case Bad::refused:
        case Bad::reset:
        case Bad::truncated:
          ASSERT_FALSE(st.has_value());
          EXPECT_TRUE(st.error().message().starts_with(transport)) << st.error().message();
          EXPECT_FALSE(st.error().Is(ErrorKind::timeout)) << st.error().message();
          break;
        case Bad::stall:
          ASSERT_FALSE(st.has_value());
          EXPECT_TRUE(st.error().message().starts_with(transport)) << st.error().message();
          EXPECT_TRUE(st.error().Is(ErrorKind::timeout)) << st.error().message();
          EXPECT_GE(took.count(), kLimit.count() * 9 / 10);
          break;
        case Bad::status5xx:
          ASSERT_FALSE(st.has_value());
          EXPECT_TRUE(st.error().message().starts_with(k.StatusPrefix)) << st.error().message();
          if (name != "image download") {
            EXPECT_EQ(st.error().HttpStatus(), 503) << st.error().message();
          }
          break;
        case Bad::garbage:
          if (std::string_view(k.GarbagePrefix).empty()) {
            EXPECT_TRUE(st.has_value()) << st.error().message();
          } else {
            ASSERT_FALSE(st.has_value());
            EXPECT_TRUE(st.error().message().starts_with(k.GarbagePrefix)) << st.error().message();
          }
          break;
      }

      // Nothing lost: the token file survives a failed refresh that the backend did not
      // refuse, the queue item is still pending unless the ack went through, and the same
      // request succeeds once the link is healthy.
      const bool tokenKept = auth::LoadStoredToken(home_.Dir(), "Acme").has_value();
      if (!tokenKept) figures().RowsLost++;
      EXPECT_TRUE(tokenKept);
      // An acknowledgement may reach the backend with its answer lost; only one that never
      // left is sure to leave the item pending.
      if (name != "ack" || b == Bad::refused) {
        const bool pending = fake_.PendingQueueIds() == std::vector<std::string>{qid};
        if (!pending) figures().RowsLost++;
        EXPECT_TRUE(pending);
      }
      storeToken(name == "refresh");
      Status again = call(k);
      EXPECT_TRUE(again.has_value()) << again.error().message();
      // Leave the queue empty for the next scenario.
      // Through the healed link: the stored token belongs to the proxy's URL.
      (void)outbound::Client(proxy_.Url(), "Acme", home_.Dir(), kLimit).Ack({qid}, {}, {});
    }
  }
}

// A slow but steady answer is not a failure while it fits in the time limit.
TEST_F(NetworkMatrix, TrickledAnswerWithinTheLimitSucceeds) {
  figures().Scenarios++;
  storeToken(false);
  ProxyRule r;
  r.Fault = NetFault::trickle;
  r.Match = "GET /api/v1/sync/config";
  r.Gap = 5ms;
  proxy_.SetRule(r);
  api::Client api(proxy_.Url(), "Acme", home_.Dir(), kLimit);
  auto st = api.FetchSyncConfig();
  EXPECT_TRUE(st.has_value()) << st.error().message();
  EXPECT_GE(proxy_.FaultsApplied(), 1u);
}

class BackendCycle : public AgentCycle {
 protected:
  static bool hasLine(const testsupport::ProcessResult& r, std::string_view start,
                      std::string_view part) {
    for (const auto& l : testsupport::StripLogPrefix(r.err)) {
      if (l.starts_with(start) && l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// A backend that drips its answer a byte a second would hold each push for its whole time
// limit (minutes) and the company's cycle for one such wait per table: the transfer is given
// up once it stays under the low-rate limit (shortened here), and the company's other tables
// wait for the next cycle.
TEST_F(BackendCycle, ADrippingBackendCostsOneLowRateWaitNotOnePerTable) {
  FakeBackend fake;
  TcpProxy proxy("127.0.0.1", fake.Port());
  configure(fake, proxy.Url());
  ProxyRule drip;
  drip.Fault = NetFault::trickle;
  drip.Match = "POST /api/v1/sync/push";
  drip.Gap = 1000ms;
  proxy.SetRule(drip);

  const auto start = std::chrono::steady_clock::now();
  auto r = syncOnce({{"BRISVANE_TEST_LOW_SPEED_SECONDS", "2"}});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 2) << r.Out << r.err;
  EXPECT_LT(took, 30s);
  const std::string line = summary(r);
  EXPECT_TRUE(
      line.starts_with("  ✗ A: inbound ✗ 0 of 2 tables, 0 rows pushed, 0 rejected and "
                       "kept, 1 tables not tried after a time-out: backend rejected data "
                       "for clients: network error pushing data (batch 0-300 of 300): "))
      << line;
  EXPECT_TRUE(hasLine(r, "Error syncing table clients: ", "Operation too slow")) << r.err;
  EXPECT_TRUE(fake.PushedRows("vessels").empty());
  EXPECT_EQ(fake.Heartbeats().size(), 1u);  // the rest of the cycle goes on
  figures().Scenarios++;

  // A quick failure (the connection reset) is no reason to leave the other tables.
  ProxyRule reset;
  reset.Fault = NetFault::reset;
  reset.Match = "POST /api/v1/sync/push";
  proxy.SetRule(reset);
  r = syncOnce({{"BRISVANE_TEST_LOW_SPEED_SECONDS", "2"}});
  EXPECT_EQ(r.ExitCode, 2) << r.Out << r.err;
  EXPECT_TRUE(hasLine(r, "Error syncing table vessels: ", "")) << r.err;
  EXPECT_EQ(summary(r).find("not tried"), std::string::npos) << summary(r);

  proxy.clear();
  nextCycleDeliversEverything();
}

// The token file says the token is good for an hour, the backend says it has expired (the
// machine's clock is behind): a 401 renews the token once and repeats the request, instead of
// failing every cycle until the clock catches up.
TEST_F(BackendCycle, ATokenTheBackendCallsExpiredIsRenewedOnce) {
  struct Case {
    const char* What;
    bool RefreshRevoked;
    std::string key;  // VESKAR_API_KEY
    int ExitCode;
    size_t Refreshes, Logins;
  };
  const Case cases[] = {
      {"refreshed", false, "", 0, 1, 0},
      {"refresh refused, logged in with the key", true, "k-1", 0, 1, 1},
      {"refresh refused, no key", true, "", 2, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    FakeBackend fake;
    configure(fake, fake.Url());
    fake.ExpireAccessTokens();
    if (c.RefreshRevoked) fake.RevokeRefreshTokens();
    std::map<std::string, std::string> env;
    if (!c.key.empty()) env["VESKAR_API_KEY"] = c.key;
    auto r = syncOnce(env);
    ASSERT_FALSE(r.TimedOut);
    EXPECT_EQ(r.ExitCode, c.ExitCode) << r.Out << r.err;
    EXPECT_EQ(fake.count("POST", "/api/v1/auth/refresh"), c.Refreshes);
    EXPECT_EQ(fake.count("POST", "/api/v1/auth/login"), c.Logins);
    figures().Scenarios++;
    if (c.ExitCode == 0) {
      EXPECT_EQ(accepted("clients"), size_t{kClients});
      continue;
    }
    // The first request finds the token refused, the later ones none at all: each says
    // which variables would let the agent log in by itself.
    EXPECT_TRUE(hasLine(r, "✗ Sync failed for A: ",
                        "authentication required (set VESKAR_API_KEY_A or VESKAR_API_KEY and "
                        "run login): refresh failed for tenant \"A\""))
        << r.err;
    EXPECT_TRUE(hasLine(r, "✗ Outbound sync failed for A: ",
                        "authentication required (set VESKAR_API_KEY_A or VESKAR_API_KEY and "
                        "run login): no stored token for tenant \"A\""))
        << r.err;
    configure(fake, fake.Url());
    nextCycleDeliversEverything();
  }
}

}  // namespace
}  // namespace brisvane::fault
