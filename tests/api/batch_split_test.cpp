// Pushes whose batches the backend refuses for what they hold, and the body size limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "api/client.hpp"
#include "auth/token.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "fake_backend.hpp"
#include "temp_home.hpp"

namespace brisvane::api {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeBackend;
using testsupport::RecordedRequest;
using testsupport::Reply;

// Rows {"n":i}; those in `large` carry `pad` bytes more and "bad":true.
std::vector<std::string> rowsOf(size_t count, const std::set<size_t>& large, size_t pad = 0) {
  std::vector<std::string> rows;
  for (size_t i = 0; i < count; ++i) {
    if (large.contains(i)) {
      rows.push_back(R"({"bad":true,"n":)" + std::to_string(i) + R"(,"pad":")" +
                     std::string(pad, 'x') + "\"}");
    } else {
      rows.push_back(R"({"n":)" + std::to_string(i) + "}");
    }
  }
  return rows;
}

EncodedRows encoded(const std::vector<std::string>& rows) {
  EncodedRows out;
  for (const auto& r : rows) out.Append(r);
  return out;
}

// A backend of its own per case, and a client of it with a valid token.
class BatchSplitTest : public ::testing::Test {
 protected:
  void SetUp() override { auth::SetHttpTimeoutForTesting(5s); }
  void TearDown() override { auth::SetHttpTimeoutForTesting(0ms); }

  Client clientOf(FakeBackend& fake, std::chrono::milliseconds timeout = 5s) {
    auto t = fake.IssueTokens("Acme");
    EXPECT_TRUE(auth::SaveToken(home_.Dir(), {t.access_token, t.refresh_token,
                                              UnixSeconds(Now()) + 3600, fake.Url(), "Acme"}));
    return Client(fake.Url(), "Acme", home_.Dir(), timeout);
  }

  // The "n" of every row the backend accepted, as often as it was accepted.
  static std::multiset<size_t> accepted(const FakeBackend& fake) {
    std::multiset<size_t> out;
    for (const Row& r : fake.PushedRows("t")) {
      out.insert(static_cast<size_t>(r.at("n").AsFloat64()));
    }
    return out;
  }
  static std::multiset<size_t> allBut(size_t count, const std::set<size_t>& left) {
    std::multiset<size_t> out;
    for (size_t i = 0; i < count; ++i) {
      if (!left.contains(i)) out.insert(i);
    }
    return out;
  }
  static bool isBad(const Row& r) { return r.contains("bad"); }

  testsupport::TempHome home_;
};

// Each refused row is found and kept back with the status and the answer's text; every other
// row is accepted once, in the same push, and the batches after the refused one are sent.
TEST_F(BatchSplitTest, RefusedBatchesAreSplitUntilTheRowIsFound) {
  struct Case {
    const char* name;
    int status;
    size_t rows;
    std::set<size_t> Bad;
    size_t Pad;
    std::string error;  // the kept row's error begins so
  };
  const Case cases[] = {
      {"413 above the body limit: three large rows",
       413,
       1000,
       {17, 500, 998},
       20000,
       "status 413: <html>"},
      {"500 for any batch holding the poison row",
       500,
       2500,
       {1500},
       0,
       R"(status 500: {"error":"cannot process the request"})"},
      {"400 for the whole request", 400, 1000, {0}, 0, "status 400: "},
      {"422 for the whole request, two rows side by side",
       422,
       1200,
       {999, 1000},
       0,
       "status 422: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend fake;
    if (c.status == 413) {
      fake.SetPushBodyLimit(16000);
    } else {
      fake.SetPushRefusal(c.status, isBad);
    }
    Client client = clientOf(fake);
    auto [result, status] = client.PushData("t", encoded(rowsOf(c.rows, c.Bad, c.Pad)));
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(result.Status, "partial");
    EXPECT_EQ(accepted(fake), allBut(c.rows, c.Bad));
    EXPECT_EQ(result.Upserted, static_cast<int64_t>(c.rows - c.Bad.size()));
    EXPECT_EQ(result.Failed, static_cast<int64_t>(c.Bad.size()));
    EXPECT_EQ(result.Refused, static_cast<int64_t>(c.Bad.size()));
    std::set<size_t> named;
    for (const Row& re : result.RowErrors) {
      named.insert(static_cast<size_t>(re.at("row_index").AsInt().V));
      EXPECT_EQ(re.at("status"), Value(Int{c.status, 64}));
      EXPECT_TRUE(re.at("error").AsText().starts_with(c.error)) << re.at("error").AsText();
    }
    EXPECT_EQ(named, c.Bad);
    const size_t requests = fake.count("POST", "/api/v1/sync/push");
    EXPECT_EQ(static_cast<int64_t>(requests),
              static_cast<int64_t>((c.rows + kPushBatchSize - 1) / kPushBatchSize) +
                  result.SplitRequests);
    EXPECT_LE(result.SplitRequests, kDefaultMaxSplitRequests);
    std::printf("[ split ] %s: %zu requests for %zu rows (%lld for the parts)\n", c.name, requests,
                c.rows, static_cast<long long>(result.SplitRequests));
  }
}

// When the link or the backend is down, splitting would only multiply the failure: the push
// ends at the first batch as before.
TEST_F(BatchSplitTest, NoSplitWhenTheBackendIsDownOrRefusesTheClient) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error;    // the message begins so
    size_t Requests = 1;  // a 401 renews the token once and repeats the request once
  };
  const Case cases[] = {
      {"503", Reply{503, "busy", "text/plain", {{"Retry-After", "30"}}, 0ms},
       "backend rejected push with status 503 (batch 0-1000): busy"},
      {"502", Reply{502, "bad gateway", "text/plain", {}, 0ms},
       "backend rejected push with status 502 (batch 0-1000)"},
      {"504", Reply{504, "", "text/plain", {}, 0ms},
       "backend rejected push with status 504 (batch 0-1000)"},
      {"429", Reply{429, "slow down", "text/plain", {{"Retry-After", "5"}}, 0ms},
       "backend rejected push with status 429 (batch 0-1000)"},
      {"401", Reply{401, R"({"error":"token expired"})", "application/json", {}, 0ms},
       "backend rejected push with status 401 (batch 0-1000)", 2},
      {"403", Reply{403, "forbidden", "text/plain", {}, 0ms},
       "backend rejected push with status 403 (batch 0-1000)"},
      {"time-out", Reply{200, "{}", "application/json", {}, 3s},
       "network error pushing data (batch 0-1000 of 1500)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend fake;
    fake.On("POST", "/api/v1/sync/push", c.reply);
    Client client = clientOf(fake, 300ms);
    auto [result, status] = client.PushData("t", rowsOf(1500, {}));
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().message().starts_with(c.error)) << status.error().message();
    EXPECT_EQ(fake.count("POST", "/api/v1/sync/push"), c.Requests);
    EXPECT_EQ(result.SplitRequests, 0);
    EXPECT_TRUE(result.RowErrors.empty());
  }
}

// The requests spent on parts are bounded per push; the rows not reached wait for the next
// push, which finds them with a fresh bound.
TEST_F(BatchSplitTest, TheBoundOnPartRequestsLeavesTheRestForTheNextPush) {
  FakeBackend fake;
  fake.SetPushRefusal(500, isBad);
  Client client = clientOf(fake);
  client.MaxSplitRequests = 6;
  const auto rows = rowsOf(2500, {700});
  auto [result, status] = client.PushData("t", rows);
  ASSERT_FALSE(status);
  EXPECT_TRUE(
      status.error().message().starts_with("6 requests spent on the parts of refused "
                                           "batches; rows "))
      << status.error().message();
  EXPECT_EQ(fake.count("POST", "/api/v1/sync/push"), 7u);
  EXPECT_EQ(result.Status, "");
  // The parts accepted before the bound: only rows of the first batch, and not the poison.
  const auto first = accepted(fake);
  EXPECT_FALSE(first.empty());
  EXPECT_LT(*first.rbegin(), 1000u);
  EXPECT_FALSE(first.contains(700));

  client.MaxSplitRequests = kDefaultMaxSplitRequests;
  auto [again, st2] = client.PushData("t", rows);
  ASSERT_TRUE(st2) << st2.error().message();
  std::multiset<size_t> all = first;
  for (size_t n : allBut(2500, {700})) {
    if (!first.contains(n)) all.insert(n);
  }
  EXPECT_EQ(again.Refused, 1);
  EXPECT_EQ(accepted(fake).size(), first.size() + 2499);
}

// No body passes the limit, whatever the rows' sizes; a row that alone would pass it is kept
// back unsent; the others go once each, in order.
TEST_F(BatchSplitTest, BodiesStayWithinTheByteLimit) {
  constexpr size_t kLimit = 4096;
  std::vector<std::string> rows;
  std::set<size_t> huge = {40, 41, 300};
  for (size_t i = 0; i < 2000; ++i) {
    const size_t pad = huge.contains(i) ? 6000 : (i * 37) % 900;
    rows.push_back(R"({"n":)" + std::to_string(i) + R"(,"pad":")" + std::string(pad, 'y') + "\"}");
  }
  for (bool asEncoded : {false, true}) {
    SCOPED_TRACE(asEncoded ? "encoded rows" : "row texts");
    FakeBackend fake;
    Client client = clientOf(fake);
    client.MaxPushBytes = kLimit;
    auto [result, status] =
        asEncoded ? client.PushData("t", encoded(rows)) : client.PushData("t", rows);
    ASSERT_TRUE(status) << status.error().message();
    size_t sent = 0;
    const auto requests = fake.Requests("POST", "/api/v1/sync/push");
    for (const RecordedRequest& r : requests) {
      EXPECT_LE(r.Body.size(), kLimit);
      sent += r.Body.size();
    }
    // Cut near the limit, not far below it: short bodies only before a row kept back and last.
    EXPECT_LE(requests.size(), sent / (kLimit - 1000) + huge.size() + 1);
    std::vector<size_t> order;
    for (const Row& r : fake.PushedRows("t")) {
      order.push_back(static_cast<size_t>(r.at("n").AsFloat64()));
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(std::multiset<size_t>(order.begin(), order.end()), allBut(2000, huge));
    EXPECT_EQ(result.Refused, 3);
    EXPECT_EQ(result.SplitRequests, 0);
    for (const Row& re : result.RowErrors) {
      EXPECT_EQ(re.at("not_sent"), Value(true));
      EXPECT_NE(re.at("error").AsText().find("is above the limit of 4096 bytes"), std::string::npos)
          << re.at("error").AsText();
    }
  }
}

// Only an answer that accounts for every row it was sent says which rows the backend holds.
TEST_F(BatchSplitTest, AnswersThatDoNotAddUpAreMarked) {
  struct Case {
    const char* name;
    std::string Answer;
    bool Accounted;
    std::vector<size_t> Rejected;
  };
  const Case cases[] = {
      {"every row accounted for",
       R"({"upserted":45,"failed":2,"row_errors":[{"row_index":3},{"row_index":40}]})",
       true,
       {3, 40}},
      {"counts that lie, indexes out of range",
       R"({"upserted":0,"failed":7,"row_errors":[{"row_index":99999},{"row_index":-1}]})",
       false,
       {}},
      {"counts that add up but rows not named",
       R"({"upserted":45,"failed":2,"row_errors":[{"row_index":3},{"row_index":3}]})",
       false,
       {3}},
      {"a row error without an index",
       R"({"upserted":46,"failed":1,"row_errors":[{}]})",
       false,
       {}},
      {"no answer at all", "null", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend fake;
    fake.On("POST", "/api/v1/sync/push", Reply{200, c.Answer, "application/json", {}, 0ms});
    Client client = clientOf(fake);
    std::vector<PushedPart> parts;
    client.OnPartPushed = [&](const PushedPart& p) { parts.push_back(p); };
    auto [result, status] = client.PushData("t", rowsOf(47, {}));
    ASSERT_TRUE(status) << status.error().message();
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].Begin, 0u);
    EXPECT_EQ(parts[0].End, 47u);
    EXPECT_EQ(parts[0].Accounted, c.Accounted);
    EXPECT_EQ(parts[0].Rejected, c.Rejected);
    EXPECT_EQ(result.Unaccounted.empty(), c.Accounted) << result.Unaccounted;
  }
}

}  // namespace
}  // namespace brisvane::api
