#include "outbound/client.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "outbound/engine.hpp"
#include "support/fbtest.hpp"
#include "temp_home.hpp"
#include "test_helpers.hpp"

namespace brisvane::outbound {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testsupport::FakeBackend;
using testsupport::Reply;

constexpr const char* kFetchPath = "/api/v1/sync/outbound";
constexpr const char* kAckPath = "/api/v1/sync/outbound/ack";

std::string golden(const std::string& name) {
  std::ifstream in("golden/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Reply json(int status, std::string body) {
  return Reply{status, std::move(body), "application/json", {}, 0ms};
}

class OutboundClient : public ::testing::Test {
 protected:
  void SetUp() override { testing::StoreToken(fake_, "Acme", home_.Dir()); }

  testsupport::TempHome home_;
  FakeBackend fake_;
  Client client_{fake_.Url(), "Acme", home_.Dir(), 5s};
};

TEST_F(OutboundClient, FetchDecodesItemsAndSendsTheBearerToken) {
  fake_.AddQueueItem(
      R"({"id":"q1","table_name":"order_lines","record_id":"r1","action":"upsert",)"
      R"("payload":{"quantity":2,"unit_price":12.5,"description":"Filtro","firebird_id":null},)"
      R"("attempts":3,"extra":"ignored"})");
  fake_.AddQueueItem(R"({"id":"q2","table_name":"photos","payload":null})");

  auto items = client_.FetchPending(0);
  ASSERT_TRUE(items.has_value()) << items.error().message();
  ASSERT_EQ(items->size(), 2u);
  const SyncItem& a = (*items)[0];
  EXPECT_EQ(a.ID, "q1");
  EXPECT_EQ(a.TableName, "order_lines");
  EXPECT_EQ(a.RecordID, "r1");
  EXPECT_EQ(a.Action, "upsert");
  EXPECT_EQ(a.Attempts, 3);
  EXPECT_EQ(a.Payload.at("quantity"), Value(2.0));  // numbers arrive as doubles
  EXPECT_EQ(a.Payload.at("description"), Value("Filtro"));
  EXPECT_TRUE(a.Payload.at("firebird_id").IsNull());
  EXPECT_TRUE((*items)[1].Payload.empty());
  EXPECT_EQ((*items)[1].RecordID, "");

  auto reqs = fake_.Requests("GET", kFetchPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/sync/outbound?limit=100");
  EXPECT_EQ(reqs[0].tenant, "Acme");
  EXPECT_TRUE(reqs[0].Header("Authorization").starts_with("Bearer "));
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));

  ASSERT_TRUE(client_.FetchPending(7).has_value());
  ASSERT_TRUE(client_.FetchPending(-3).has_value());
  reqs = fake_.Requests("GET", kFetchPath);
  EXPECT_EQ(reqs[1].target, "/api/v1/sync/outbound?limit=7");
  EXPECT_EQ(reqs[2].target, "/api/v1/sync/outbound?limit=100");
}

TEST_F(OutboundClient, FetchFailures) {
  struct Case {
    Reply reply;
    std::string Want;  // exact, or a prefix when it ends with '*'
  };
  const Case cases[] = {
      {json(201, R"({"status":"ok","data":[]})"),
       R"(backend returned status 201: {"status":"ok","data":[]})"},
      {json(204, ""), "backend returned status 204: "},
      {json(500, "queue down"), "backend returned status 500: queue down"},
      {json(200, R"({"data":[{"id":17,"table_name":"order_lines"}]})"),
       "error decoding outbound sync response: *"},
      {json(200, "{\"data\":[{\"id\":\"q\xff\"}]}"),
       "error decoding outbound sync response: invalid UTF-8 in an item's id"},
      {json(200, R"({"data":{"id":"q1"}})"), "error decoding outbound sync response: *"},
      {json(200, "<html>"), "error decoding outbound sync response: *"},
  };
  for (const Case& c : cases) {
    fake_.once("GET", kFetchPath, c.reply);
    auto r = client_.FetchPending(100);
    ASSERT_FALSE(r.has_value()) << c.Want;
    const std::string& msg = r.error().message();
    if (c.Want.ends_with('*')) {
      EXPECT_TRUE(msg.starts_with(c.Want.substr(0, c.Want.size() - 1))) << msg;
    } else {
      EXPECT_EQ(msg, c.Want);
    }
  }
}

// An item that cannot be read is handed over with its error, and the others as usual.
TEST(DecodeFetch, AnUnreadableItemFailsAlone) {
  struct Case {
    std::string Item;
    std::string error;  // prefix of the item's DecodeError; empty: read fine
  };
  const Case cases[] = {
      {R"({"id":"q1","payload":[1,2]})", "json: cannot unmarshal array"},
      {"{\"id\":\"q1\",\"payload\":{\"d\":\"caf\xe9\"}}", "invalid UTF-8 in the item"},
      {"{\"id\":\"q1\",\"record_id\":\"\xc3\"}", "invalid UTF-8 in the item"},
      // A private-use character written out or escaped is still an ordinary one.
      {"{\"id\":\"q1\",\"payload\":{\"d\":\"\xee\x80\x80 \\ue001\"}}", ""},
  };
  for (const Case& c : cases) {
    const std::string body = R"({"data":[{"id":"q0","table_name":"t"},)" + c.Item +
                             R"(,{"id":"q2","payload":{"d":"caf\u00e9"}}]})";
    auto items = outbound::DecodeFetchResponse(body);
    ASSERT_TRUE(items.has_value()) << c.Item << ": " << items.error().message();
    ASSERT_EQ(items->size(), 3u);
    EXPECT_EQ((*items)[0].DecodeError, "");
    EXPECT_EQ((*items)[1].ID, "q1");
    EXPECT_TRUE((*items)[1].DecodeError.starts_with(c.error)) << (*items)[1].DecodeError;
    EXPECT_EQ(c.error.empty(), (*items)[1].DecodeError.empty()) << c.Item;
    EXPECT_EQ((*items)[2].DecodeError, "");
    EXPECT_EQ(ToText((*items)[2].Payload.at("d")), "caf\xc3\xa9");
  }
}

TEST_F(OutboundClient, NetworkAndTokenFailures) {
  Client unreachable(fmt::format("http://127.0.0.1:{}", testsupport::FreeLoopbackPort()), "Acme",
                     home_.Dir(), 2s);
  // A token goes only to the URL that issued it: one from the unreachable backend.
  auto t = fake_.IssueTokens("Acme");
  ASSERT_TRUE(auth::SaveToken(home_.Dir(), {t.access_token, t.refresh_token,
                                            UnixSeconds(Now()) + 3600, unreachable.URL, "Acme"}));
  auto r = unreachable.FetchPending(100);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("network error fetching outbound sync: "))
      << r.error().message();
  auto a = unreachable.Ack({"q1"}, {}, {});
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().message().starts_with("network error acking outbound sync: "))
      << a.error().message();

  Client stranger(fake_.Url(), "Nobody", home_.Dir(), 5s);
  auto s = stranger.FetchPending(100);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "authentication required (set VESKAR_API_KEY_<TENANT> or VESKAR_API_KEY and run "
            "login): no stored token for tenant \"Nobody\"");
  EXPECT_EQ(fake_.Requests().size(), 0u);
}

TEST_F(OutboundClient, PathsAreAppendedAsTheyStand) {
  Client slash(fake_.Url() + "/", "Acme", home_.Dir(), 5s);
  // Tokens are bound to the URL text that issued them, slash included.
  auto t = fake_.IssueTokens("Acme");
  ASSERT_TRUE(auth::SaveToken(home_.Dir(), {t.access_token, t.refresh_token,
                                            UnixSeconds(Now()) + 3600, slash.URL, "Acme"}));
  (void)slash.FetchPending(100);
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "//api/v1/sync/outbound?limit=100");
}

TEST(AckBody, EmptyListsAreNullAndKeysKeepTheirOrder) {
  EXPECT_EQ(EncodeAck({}, {}, {}), R"({"done":null,"retry":null,"resolved":null})");
  EXPECT_EQ(EncodeAck({"a"}, {}, {}), R"({"done":["a"],"retry":null,"resolved":null})");
  EXPECT_EQ(EncodeAck({"q1", "q2", "q3"}, {"q4"},
                      {{"q1", "order_lines", "r-1", "7"}, {"q3", "time_entries", "r-3", "A&B"}}),
            golden("ack_body.json"));
}

TEST_F(OutboundClient, AckPostsTheBodyWithContentType) {
  ASSERT_TRUE(client_
                  .Ack({"q1", "q2", "q3"}, {"q4"},
                       {{"q1", "order_lines", "r-1", "7"}, {"q3", "time_entries", "r-3", "A&B"}})
                  .has_value());
  auto reqs = fake_.Requests("POST", kAckPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Body, golden("ack_body.json"));
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_TRUE(reqs[0].Header("Authorization").starts_with("Bearer "));

  fake_.once("POST", kAckPath, json(409, "stale"));
  auto st = client_.Ack({"q1"}, {}, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "backend returned status 409: stale");
}

// The run needs a database only for items that have a mapping; these have none.
class OutboundRun : public OutboundClient {
 protected:
  Engine engine_;  // no mappings, no connection
};

TEST_F(OutboundRun, EmptyQueueSendsNoAck) {
  for (const char* body :
       {R"({"status":"ok","data":[]})", R"({"status":"ok","data":null})", R"({"status":"ok"})"}) {
    fake_.once("GET", kFetchPath, json(200, body));
    LogCapture log;
    ASSERT_TRUE(RunSync(client_, engine_).has_value()) << body;
    EXPECT_EQ(log.lines, std::vector<std::string>{"No outbound sync items pending"}) << body;
  }
  EXPECT_EQ(fake_.count("POST", kAckPath), 0u);
}

TEST_F(OutboundRun, ItemsWithoutMappingAreAcknowledgedAsDone) {
  fake_.AddQueueItem(R"({"id":"q1","table_name":"boats","record_id":"b1","action":"upsert"})");
  fake_.AddQueueItem(R"({"id":"q2","table_name":"sails","record_id":"s1","action":"delete"})");
  LogCapture log;
  ASSERT_TRUE(RunSync(client_, engine_).has_value());
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "Fetched 2 outbound sync item(s)",
                           "No outbound mapping for table boats, skipping item q1",
                           "No outbound mapping for table sails, skipping item q2",
                           "Outbound sync acked: 2 done, 0 retry, 0 resolved",
                       }));
  auto acks = fake_.Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].Body, R"({"done":["q1","q2"],"retry":null,"resolved":null})");
  EXPECT_TRUE(fake_.PendingQueueIds().empty());
}

TEST_F(OutboundRun, FailuresEndTheRun) {
  // A failed fetch applies nothing and acknowledges nothing.
  fake_.AddQueueItem(R"({"id":"q1","table_name":"boats"})");
  fake_.once("GET", kFetchPath, json(503, "maintenance"));
  {
    LogCapture log;
    auto st = RunSync(client_, engine_);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "backend returned status 503: maintenance");
    EXPECT_TRUE(log.lines.empty());
  }
  EXPECT_EQ(fake_.count("POST", kAckPath), 0u);

  // A failed acknowledgement fails the run after the items were applied.
  fake_.once("POST", kAckPath, json(500, "ack store down"));
  LogCapture log;
  auto st = RunSync(client_, engine_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "backend returned status 500: ack store down");
  EXPECT_TRUE(log.contains("No outbound mapping for table boats, skipping item q1"));
  EXPECT_FALSE(log.contains("Outbound sync acked: 1 done, 0 retry, 0 resolved"));
  EXPECT_EQ(fake_.PendingQueueIds(), std::vector<std::string>{"q1"});
}

}  // namespace
}  // namespace brisvane::outbound
