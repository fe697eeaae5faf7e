// The fake backend's built-in endpoints, as the later module and e2e tests rely on them.
#include "fake_backend.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "http/client.hpp"

namespace brisvane::testsupport {
namespace {

using namespace std::chrono_literals;

// Sends one request and returns the answer whatever its status, so a 401 or 404 is an ordinary
// result for the caller to check. An empty token sends no Authorization header at all, which is
// how the tests make an unauthenticated request.
http::Response call(const FakeBackend& fake, std::string method, std::string target,
                    std::optional<std::string> body = {}, std::string token = "") {
  auto req = http::NewRequest(std::move(method), fake.Url() + target, std::move(body));
  EXPECT_TRUE(req);
  if (!token.empty()) req->Headers.emplace_back("Authorization", "Bearer " + token);
  auto resp = http::Client(5s).Do(*req);
  EXPECT_TRUE(resp) << resp.error().message();
  return resp.value_or(http::Response{});
}

// Unwraps the "data" member of the JSON envelope. A body that does not decode marks the test
// failed and gives a default Value; a missing "data" key is not handled here.
Value dataOf(const http::Response& r) {
  auto v = json::Decode(r.Body);
  EXPECT_TRUE(v) << r.Body;
  return v ? v->AsRow().at("data") : Value();
}

TEST(FakeBackend, TokensGuardTheSyncEndpoints) {
  FakeBackend fake;
  fake.SetApiKey("Acme", "right");
  EXPECT_EQ(call(fake, "POST", "/api/v1/auth/login", R"({"api_key":"wrong","name":"Acme"})").status,
            401);
  auto login = call(fake, "POST", "/api/v1/auth/login", R"({"api_key":"right","name":"Acme"})");
  ASSERT_EQ(login.status, 200);
  Row pair = dataOf(login).AsRow();
  std::string access = pair.at("access_token").AsText();
  EXPECT_EQ(pair.at("expires_in"), Value(3600.0));

  EXPECT_EQ(call(fake, "GET", "/api/v1/sync/config").status, 401);
  EXPECT_EQ(call(fake, "GET", "/api/v1/sync/config", {}, access).status, 200);
  // The request carried nothing but the bearer token, so the tenant recorded here was found
  // through the token issued at login.
  EXPECT_EQ(fake.Requests().back().tenant, "Acme");

  // Expiry hits the access token alone: the refresh token of the same pair still buys a new pair
  // below.
  fake.ExpireAccessTokens();
  EXPECT_EQ(call(fake, "GET", "/api/v1/sync/config", {}, access).status, 401);
  std::string refresh = R"({"refresh_token":")" + pair.at("refresh_token").AsText() + "\"}";
  auto renewed = call(fake, "POST", "/api/v1/auth/refresh", refresh);
  ASSERT_EQ(renewed.status, 200);
  EXPECT_EQ(call(fake, "POST", "/api/v1/auth/refresh", refresh).status, 401);  // used once
  std::string fresh = dataOf(renewed).AsRow().at("access_token").AsText();
  EXPECT_EQ(call(fake, "GET", "/api/v1/sync/config", {}, fresh).status, 200);

  // Sent without a token while tokens are required, yet the answer is 404 and not 401.
  EXPECT_EQ(call(fake, "GET", "/images/none.png").status, 404);
}

TEST(FakeBackend, OutboundQueueHandsOutPendingItemsUntilDone) {
  FakeBackend fake;
  fake.SetRequireAuth(false);
  for (const char* id : {"q1", "q2", "q3"}) {
    fake.AddQueueItem(std::string(R"({"id":")") + id +
                      R"(","table_name":"order_lines","action":"upsert","payload":{}})");
  }
  auto first = call(fake, "GET", "/api/v1/sync/outbound?limit=2");
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(dataOf(first).AsList().size(), 2u);
  EXPECT_EQ(fake.Requests().back().target, "/api/v1/sync/outbound?limit=2");

  // The three items cover the three outcomes: q1 is done and leaves the queue, q2 is sent back for
  // retry and stays, and q3, which the limit of 2 held back, is not named and stays as well.
  auto ack = call(
      fake, "POST", "/api/v1/sync/outbound/ack",
      R"({"done":["q1"],"retry":["q2"],"resolved":[{"queue_id":"q1","table":"order_lines","record_id":"r1","firebird_id":"7"}]})");
  ASSERT_EQ(ack.status, 200);
  EXPECT_EQ(fake.PendingQueueIds(), (std::vector<std::string>{"q2", "q3"}));
  ASSERT_EQ(fake.Acks().size(), 1u);
  EXPECT_EQ(fake.Acks()[0].Retry, std::vector<std::string>{"q2"});
  ASSERT_EQ(fake.Acks()[0].Resolved.size(), 1u);
  EXPECT_EQ(fake.Acks()[0].Resolved[0].at("firebird_id"), Value("7"));

  auto second = call(fake, "GET", "/api/v1/sync/outbound?limit=100");
  const List items = dataOf(second).AsList();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].AsRow().at("id"), Value("q2"));
}

TEST(FakeBackend, ScriptsComeBeforeTheBuiltInEndpoints) {
  FakeBackend fake;
  fake.SetRequireAuth(false);
  // The one-time reply is used up by the first call. After that the handler decides: it answers
  // targets with x=1 and returns nullopt for others, which lets the built-in endpoint answer.
  fake.once("GET", "/api/v1/sync/config", Reply{503, "busy", "text/plain", {}, 0ms});
  fake.On("GET", "/api/v1/sync/config", [](const RecordedRequest& r) -> std::optional<Reply> {
    if (r.target.find("x=1") != std::string::npos)
      return Reply{200, "scripted", "text/plain", {}, 0ms};
    return std::nullopt;
  });
  EXPECT_EQ(call(fake, "GET", "/api/v1/sync/config").Body, "busy");
  EXPECT_EQ(call(fake, "GET", "/api/v1/sync/config?x=1").Body, "scripted");
  EXPECT_EQ(call(fake, "GET", "/api/v1/sync/config").Body, R"({"status":"success","data":[]})");
  fake.ClearScript("GET", "/api/v1/sync/config");
  EXPECT_EQ(call(fake, "GET", "/api/v1/sync/config?x=1").status, 200);
  // Scripted and built-in answers both count, and the path matches with or without a query: two
  // plain calls and two with x=1 make 4.
  EXPECT_EQ(fake.count("GET", "/api/v1/sync/config"), 4u);
}

}  // namespace
}  // namespace brisvane::testsupport
