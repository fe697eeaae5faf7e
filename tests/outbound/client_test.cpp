/*
 * Drives the outbound client and the run built on it against a fake backend. The first tests cover
 * one fetch or one acknowledgement: the request sent, the items decoded from the answer, and the
 * error text for each kind of failure. The DecodeFetch and AckBody tests call the decoder and
 * encoder directly, with no server. The OutboundRun tests then go through RunSync, where items are
 * fetched, applied and acknowledged in that order, using an engine without a connection. That
 * works because their items are refused before a statement is needed.
 */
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

// The path is relative, so the tests must run from the folder that holds golden/. A missing file
// reads as empty text and shows up as a mismatch.
std::string golden(const std::string& name) {
  std::ifstream in("golden/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Reply json(int status, std::string body) {
  return Reply{status, std::move(body), "application/json", {}, 0ms};
}

// Member order matters: client_ is built from the URL of fake_ and the folder of home_, so both
// must be declared before it. SetUp then stores a token, so that a request can be made without a
// login.
class OutboundClient : public ::testing::Test {
 protected:
  void SetUp() override { testing::StoreToken(fake_, "Acme", home_.Dir()); }

  testsupport::TempHome home_;
  FakeBackend fake_;
  Client client_{fake_.Url(), "Acme", home_.Dir(), 5s};
};

TEST_F(OutboundClient, FetchDecodesItemsAndSendsTheBearerToken) {
  // The item carries a key the agent does not know and a null inside its payload: the first is
  // ignored, the second must arrive as a null and not be dropped.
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
  // A null payload becomes an empty Row and an absent record_id an empty string, so neither needs
  // a check for null by the caller.
  EXPECT_TRUE((*items)[1].Payload.empty());
  EXPECT_EQ((*items)[1].RecordID, "");

  auto reqs = fake_.Requests("GET", kFetchPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/sync/outbound?limit=100");
  EXPECT_EQ(reqs[0].tenant, "Acme");
  EXPECT_TRUE(reqs[0].Header("Authorization").starts_with("Bearer "));
  // A GET has no body, so it must not announce a type for one; the acknowledgement below does.
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));

  ASSERT_TRUE(client_.FetchPending(7).has_value());
  ASSERT_TRUE(client_.FetchPending(-3).has_value());
  reqs = fake_.Requests("GET", kFetchPath);
  // Index 0 is still the first fetch with limit 0. Limits of 0 and -3 both turn into the default
  // of 100, while 7 is sent as given.
  EXPECT_EQ(reqs[1].target, "/api/v1/sync/outbound?limit=7");
  EXPECT_EQ(reqs[2].target, "/api/v1/sync/outbound?limit=100");
}

TEST_F(OutboundClient, FetchFailures) {
  struct Case {
    Reply reply;
    std::string Want;  // exact, or a prefix when it ends with '*'
  };
  // 200 is the one status taken as success: 201 fails even with a well-formed body, and so does
  // 204. With status 200 the failure comes from decoding, either because "data" is an object and
  // not a list or because the body is no JSON.
  const Case cases[] = {
      {json(201, R"({"status":"ok","data":[]})"),
       R"(backend returned status 201: {"status":"ok","data":[]})"},
      {json(204, ""), "backend returned status 204: "},
      {json(500, "queue down"), "backend returned status 500: queue down"},
      {json(200, R"({"data":{"id":"q1"}})"), "error decoding outbound sync response: *"},
      {json(200, "<html>"), "error decoding outbound sync response: *"},
  };
  for (const Case& c : cases) {
    // The scripted reply serves one request, so each round gets its own and none is left for the
    // next.
    fake_.once("GET", kFetchPath, c.reply);
    auto r = client_.FetchPending(100);
    ASSERT_FALSE(r.has_value()) << c.Want;
    const std::string& msg = r.error().message();
    if (c.Want.ends_with('*')) {
      // Cuts the '*' off before comparing; the rest of such a message comes from the JSON decoder
      // and is not pinned.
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
    std::string error;  // part of the item's DecodeError; empty: read fine
  };
  // The invalid bytes stand in ordinary literals because a raw string would keep \x as text. \xe9
  // is an é in Latin-1, and \xc3 is the first half of a two-byte sequence; neither is valid UTF-8
  // where it stands.
  const Case cases[] = {
      {R"({"id":"q1","payload":[1,2]})", "json: cannot unmarshal array"},
      {"{\"id\":\"q1\",\"payload\":{\"d\":\"caf\xe9\"}}", "invalid UTF-8 in the item"},
      {"{\"id\":\"q1\",\"record_id\":\"\xc3\"}", "invalid UTF-8 in the item"},
      // A private-use character written out or escaped is still an ordinary one.
      {"{\"id\":\"q1\",\"payload\":{\"d\":\"\xee\x80\x80 \\ue001\"}}", ""},
      // Text and numbers that no decoder takes: the item alone is refused.
      {R"({"id":"q1","payload":{"d":"\ud800"}})", "surrogate U+D800..U+DBFF must be followed"},
      {R"({"id":"q1","payload":{"n":1e400}})", "number overflow parsing '1e400'"},
      {R"({"payload":{"n":-1e999},"id":"q1","table_name":"t"})", "number overflow"},
  };
  for (const Case& c : cases) {
    // The item under test sits between two good ones, so damage spilling over to the item before
    // or after it would show.
    const std::string body = R"({"data":[{"id":"q0","table_name":"t"},)" + c.Item +
                             R"(,{"id":"q2","payload":{"d":"caf\u00e9"}}]})";
    auto items = outbound::DecodeFetchResponse(body);
    ASSERT_TRUE(items.has_value()) << c.Item << ": " << items.error().message();
    ASSERT_EQ(items->size(), 3u);
    EXPECT_EQ((*items)[0].DecodeError, "");
    // The id survives whatever is wrong with the rest, even when the number that overflows comes
    // before it. Without it the item could not be answered.
    EXPECT_EQ((*items)[1].ID, "q1");
    // Searching for an empty text succeeds at position 0, so for the readable item this line
    // proves nothing; the next one makes sure that its DecodeError is empty.
    EXPECT_NE((*items)[1].DecodeError.find(c.error), std::string::npos) << (*items)[1].DecodeError;
    EXPECT_EQ(c.error.empty(), (*items)[1].DecodeError.empty()) << c.Item;
    EXPECT_EQ((*items)[2].DecodeError, "");
    EXPECT_EQ(ToText((*items)[2].Payload.at("d")), "caf\xc3\xa9");
  }
}

// An item without an id that can be read cannot be answered: it comes back without one, with
// why, and the items beside it as usual.
TEST(DecodeFetch, AnItemWithoutAReadableIdComesBackWithoutOne) {
  struct Case {
    std::string Item;
    std::string error;  // part of its DecodeError
  };
  const Case cases[] = {
      {"null", "the item is null, not an object"},
      {"[1]", "the item is array, not an object"},
      {R"({"id":17,"table_name":"order_lines"})", "json: cannot unmarshal number"},
      {"{\"id\":\"q\xff\",\"table_name\":\"t\"}", "invalid UTF-8 in the item"},
      {R"({"id":"\ud800","n":1})", "surrogate U+D800..U+DBFF"},
      {R"({"table_name":"t","payload":{}})", ""},
  };
  for (const Case& c : cases) {
    const std::string body =
        R"({"status":"ok","data":[{"id":"q0"},)" + c.Item + R"(,{"id":"q2"}]})";
    auto items = outbound::DecodeFetchResponse(body);
    ASSERT_TRUE(items.has_value()) << c.Item << ": " << items.error().message();
    ASSERT_EQ(items->size(), 3u) << c.Item;
    EXPECT_EQ((*items)[0].ID, "q0");
    // An id that is a number or holds a broken character counts as no id: it is neither converted
    // to text nor repaired.
    EXPECT_EQ((*items)[1].ID, "") << c.Item;
    // For the item that merely lacks an id the expected text is empty, so this accepts any
    // DecodeError and the empty ID is what counts.
    EXPECT_NE((*items)[1].DecodeError.find(c.error), std::string::npos) << (*items)[1].DecodeError;
    EXPECT_EQ((*items)[2].ID, "q2");
  }
}

// More items than asked for: the first ones are taken, the rest only counted.
TEST(DecodeFetch, ItemsBeyondTheLimitAreLeftOut) {
  std::string body = R"({"data":[)";
  // Doubled braces are how fmt writes a single one; the comma goes before each item except the
  // first.
  for (int i = 0; i < 2000; ++i)
    body += fmt::format(R"({}{{"id":"q{}","payload":{{}}}})", i ? "," : "", i);
  body += "]}";
  size_t excess = 0;
  auto items = outbound::DecodeFetchResponse(body, 100, &excess);
  ASSERT_TRUE(items.has_value()) << items.error().message();
  ASSERT_EQ(items->size(), 100u);
  // Ids start at q0, so the hundredth item is q99, and 2000 - 100 = 1900 are left over.
  EXPECT_EQ(items->back().ID, "q99");
  EXPECT_EQ(excess, 1900u);
  // excess still holds 1900 from the call above, so the 0 below shows that it is set anew and not
  // added to. The blanks around the items must not disturb the count.
  items = outbound::DecodeFetchResponse(R"({"data":[{"id":"a"}, {"id":"b"} ] })", 100, &excess);
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(items->size(), 2u);
  EXPECT_EQ(excess, 0u);
}

TEST_F(OutboundClient, NetworkAndTokenFailures) {
  // The port is a free one, so nothing should answer there and the connection itself fails.
  Client unreachable(fmt::format("http://127.0.0.1:{}", testsupport::FreeLoopbackPort()), "Acme",
                     home_.Dir(), 2s);
  // A token goes only to the URL that issued it: one from the unreachable backend.
  auto t = fake_.IssueTokens("Acme");
  // An expiry one hour ahead keeps the token current, so the failure comes from the request and
  // not from the token.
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

  // The home folder holds a token for Acme but none for this tenant.
  Client stranger(fake_.Url(), "Nobody", home_.Dir(), 5s);
  auto s = stranger.FetchPending(100);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "authentication required (set VESKAR_API_KEY_<TENANT> or VESKAR_API_KEY and run "
            "login): no stored token for tenant \"Nobody\"");
  // Neither client reached the fake: one was pointed at another port, and the other stopped for
  // want of a token before sending anything.
  EXPECT_EQ(fake_.Requests().size(), 0u);
}

TEST_F(OutboundClient, PathsAreAppendedAsTheyStand) {
  Client slash(fake_.Url() + "/", "Acme", home_.Dir(), 5s);
  // Tokens are bound to the URL text that issued them, slash included.
  auto t = fake_.IssueTokens("Acme");
  ASSERT_TRUE(auth::SaveToken(home_.Dir(), {t.access_token, t.refresh_token,
                                            UnixSeconds(Now()) + 3600, slash.URL, "Acme"}));
  (void)slash.FetchPending(100);
  // The result of the fetch is of no interest, just the target it asked for: the slash ending the
  // URL and the one starting the path both remain.
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "//api/v1/sync/outbound?limit=100");
}

TEST(AckBody, EmptyListsAreNullAndKeysKeepTheirOrder) {
  // An empty list is written as null, not as [], and the three keys are present in each case.
  EXPECT_EQ(EncodeAck({}, {}, {}), R"({"done":null,"retry":null,"resolved":null})");
  EXPECT_EQ(EncodeAck({"a"}, {}, {}), R"({"done":["a"],"retry":null,"resolved":null})");
  EXPECT_EQ(EncodeAck({"q1", "q2", "q3"}, {"q4"},
                      {{"q1", "order_lines", "r-1", "7"}, {"q3", "time_entries", "r-3", "A&B"}}),
            golden("ack_body.json"));
}

TEST_F(OutboundClient, AckPostsTheBodyWithContentType) {
  // The arguments are those of the AckBody test, so the same golden file shows that the client
  // posts the encoder's text unchanged.
  ASSERT_TRUE(client_
                  .Ack({"q1", "q2", "q3"}, {"q4"},
                       {{"q1", "order_lines", "r-1", "7"}, {"q3", "time_entries", "r-3", "A&B"}})
                  .has_value());
  auto reqs = fake_.Requests("POST", kAckPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Body, golden("ack_body.json"));
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_TRUE(reqs[0].Header("Authorization").starts_with("Bearer "));

  // Any text the backend sends with an error status is kept in the message after the number.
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
  // An empty list, a null and a missing "data" all mean that nothing is pending; none of them is
  // an error.
  for (const char* body :
       {R"({"status":"ok","data":[]})", R"({"status":"ok","data":null})", R"({"status":"ok"})"}) {
    fake_.once("GET", kFetchPath, json(200, body));
    // A new capture per round, so the comparison below sees the lines of this run alone.
    LogCapture log;
    ASSERT_TRUE(RunSync(client_, engine_).has_value()) << body;
    EXPECT_EQ(log.lines, std::vector<std::string>{"No outbound sync items pending"}) << body;
  }
  EXPECT_EQ(fake_.count("POST", kAckPath), 0u);
}

// What the agent cannot apply is answered retry with the item, its table and why; an item
// without an id is only logged. Nothing of it reaches the database (there is none here).
TEST_F(OutboundRun, ItemsThatCannotBeAppliedAreAnsweredRetry) {
  // An empty mapping is enough to get the order_lines items past the check for a mapping file, so
  // they fail at the later checks of action and payload. The table "boats" has none and stops at
  // the first.
  engine_.mappings["order_lines"] = MappingConfig{};
  struct Case {
    std::string Item;
    std::string Line;
  };
  // "DELETE" in q4 is refused for its missing payload and not as an unknown action, so the letter
  // case of the action does not matter.
  const Case cases[] = {
      {R"({"id":"q1","table_name":"boats","record_id":"b1","action":"upsert","payload":{}})",
       R"(✗ Outbound item q1 (boats) kept for retry: no outbound mapping file for table "boats")"},
      {R"({"id":"q2","table_name":"order_lines","action":"frobnicate","payload":{"a":1}})",
       "✗ Outbound item q2 (order_lines) kept for retry: unknown action \"frobnicate\" "
       "(insert, update, upsert or delete)"},
      {R"({"id":"q3","table_name":"order_lines","action":"upsert","payload":null})",
       "✗ Outbound item q3 (order_lines) kept for retry: the item has no payload"},
      {R"({"id":"q4","table_name":"order_lines","action":"DELETE"})",
       "✗ Outbound item q4 (order_lines) kept for retry: the item has no payload"},
      {R"({"id":"q5","table_name":"order_lines","action":"insert","payload":{"n":1e400}})",
       "✗ Outbound item q5 (order_lines) cannot be read, answered retry: number overflow parsing "
       "'1e400'"},
      {"null", "✗ Outbound item without an id (no table) skipped: the item is null, not an object"},
  };
  std::string data;
  // All cases travel in one fetch, which also shows that an item refused early does not keep the
  // later ones from being handled.
  for (const Case& c : cases) data += (data.empty() ? "" : ",") + c.Item;
  fake_.once("GET", kFetchPath, json(200, R"({"status":"ok","data":[)" + data + "]}"));
  LogCapture log;
  RunCounts counts;
  ASSERT_TRUE(RunSync(client_, engine_, &counts).has_value());
  for (const Case& c : cases) EXPECT_TRUE(log.contains(c.Line)) << c.Line;
  EXPECT_TRUE(log.contains("Outbound sync acked: 0 done, 5 retry, 0 resolved"));
  EXPECT_EQ(counts.Applied, 0u);
  // Six items count as retry but the acknowledgement names five: the null item has no id to answer
  // with.
  EXPECT_EQ(counts.Retry, 6u);
  auto acks = fake_.Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].Body, R"({"done":null,"retry":["q1","q2","q3","q4","q5"],"resolved":null})");
}

TEST_F(OutboundRun, FailuresEndTheRun) {
  // A failed fetch applies nothing and acknowledges nothing.
  fake_.AddQueueItem(R"({"id":"q1","table_name":"boats"})");
  // The scripted 503 comes before the queue, so q1 is not handed out here and is still pending for
  // the second run.
  fake_.once("GET", kFetchPath, json(503, "maintenance"));
  {
    // The block ends this capture before the next one begins.
    LogCapture log;
    auto st = RunSync(client_, engine_);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "backend returned status 503: maintenance");
    EXPECT_TRUE(log.lines.empty());
  }
  EXPECT_EQ(fake_.count("POST", kAckPath), 0u);

  // A failed acknowledgement fails the run after the items were handled.
  fake_.once("POST", kAckPath, json(500, "ack store down"));
  LogCapture log;
  // This fetch reaches the built-in queue and gets q1, which is refused for its missing mapping;
  // then the acknowledgement meets the scripted 500.
  auto st = RunSync(client_, engine_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "backend returned status 500: ack store down");
  EXPECT_TRUE(log.contains(
      R"(✗ Outbound item q1 (boats) kept for retry: no outbound mapping file for table "boats")"));
  // The summary line belongs to an acknowledgement that was accepted, so it must be missing after
  // a failed one.
  EXPECT_FALSE(log.contains("Outbound sync acked: 0 done, 1 retry, 0 resolved"));
  EXPECT_EQ(fake_.PendingQueueIds(), std::vector<std::string>{"q1"});
}

}  // namespace
}  // namespace brisvane::outbound
