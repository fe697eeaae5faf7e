/*
 * Drives the client's push, fetch and heartbeat calls over HTTP against a fake backend and checks
 * both sides: the result or error the caller gets, and the requests the backend recorded. The
 * fixture freezes the clock, issues a token and saves it in a temporary home, from which the
 * client takes it when a call is made. A test scripts the backend's answers first, then makes the
 * call, then reads the recorded requests. Handlers that return nullopt leave the request to the
 * backend's normal handling, so a test can disturb one batch and let the others through.
 */
#include "api/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "auth/token.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "fake_backend.hpp"
#include "push_rows.hpp"
#include "temp_home.hpp"

namespace brisvane::api {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeBackend;
using testsupport::RecordedRequest;
using testsupport::Reply;

constexpr int64_t kNow = 1700000000;
// Atomic because a backend handler moves it forward in the middle of a push, while the client
// reads the time through the hook installed in SetUp.
std::atomic<int64_t> gClock{kNow};

// Binary mode keeps the bytes as stored, which the exact body comparisons need. A file that cannot
// be opened gives an empty string, so a wrong working directory shows up as a mismatch with the
// golden text.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An answer without delay. The name does not hide the json namespace: lookup of a name before ::
// skips functions, so json::Decode below still resolves.
Reply json(int status, std::string body) {
  return Reply{status, std::move(body), "application/json", {}, 0ms};
}

// Exact match, or a prefix match when `want` ends with '*'.
void expectMessage(const Error& e, const std::string& want) {
  // The star itself is cut off before comparing, so "abc*" accepts "abc" and "abcd". It serves
  // messages whose tail the test does not pin down.
  if (want.ends_with('*')) {
    EXPECT_TRUE(e.message().starts_with(want.substr(0, want.size() - 1))) << e.message();
  } else {
    EXPECT_EQ(e.message(), want);
  }
}

// Each row's "n" is also its position in the whole list, so a test can tell from a body or a row
// error which row it was, whatever batch carried it.
EncodedRows numberedRows(size_t n) {
  EncodedRows rows;
  for (size_t i = 0; i < n; ++i) rows.Append(R"({"n":)" + std::to_string(i) + "}");
  return rows;
}

// A body that does not decode counts as 0 rows, so the size check fails instead of an error being
// dereferenced.
size_t rowsIn(const RecordedRequest& push) {
  auto v = json::Decode(push.Body);
  return v ? v->AsRow().at("data").AsList().size() : 0;
}

class ApiTest : public ::testing::Test {
 protected:
  // The clock is reset for each test because one test advances it, and it must be fixed before the
  // token is saved, whose expiry is counted from kNow. Tenant and URL are the same as those of
  // client_, and the token stays valid for 3600 seconds of the fake clock, which moves only when a
  // test moves it.
  void SetUp() override {
    gClock = kNow;
    SetClockForTesting([] { return SysTime(std::chrono::seconds(gClock.load())); });
    auth::SetHttpTimeoutForTesting(5s);
    auto t = fake_.IssueTokens("Acme");
    ASSERT_TRUE(auth::SaveToken(
        home_.Dir(), {t.access_token, t.refresh_token, kNow + 3600, fake_.Url(), "Acme"}));
    token_ = t.access_token;
  }
  // Both settings live outside the fixture object and would otherwise carry over into the next
  // test of the process.
  void TearDown() override {
    SetClockForTesting({});
    auth::SetHttpTimeoutForTesting(0ms);
  }

  testsupport::TempHome home_;
  FakeBackend fake_;
  // Must stay declared after home_ and fake_: members are initialised in declaration order, and
  // this one takes its URL and directory from them.
  Client client_{fake_.Url(), "Acme", home_.Dir(), 5s};
  std::string token_;
};

// Compares whole bodies byte for byte, so the text form of each value kind, the escaping of the
// non-ASCII letter and of < and &, and the order of the keys are all pinned by the golden file.
TEST_F(ApiTest, PushBodyAndHeadersAreExact) {
  Row first{{"amount", Decimal{1250, 2}},
            {"id", Int{7, 32}},
            {"name", "Peña <b> & co"},
            {"nothing", nullptr},
            {"ok", true},
            {"photo", Bytes{std::string("\x00\x01", 2)}},
            {"price", 12.5},
            {"when", Timestamp::FromFields({2025, 3, 1, 0, 0, 0}, 0, 3600)}};
  Row second{{"name", ""}, {"id", Int{8, 64}}};
  const std::string golden = slurp("golden/push_body.json");

  auto [result, status] = testsupport::PushRows(client_, "clients", {first, second});
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(result.Status, "success");
  EXPECT_EQ(result.Table, "clients");
  EXPECT_EQ(result.Upserted, 2);
  EXPECT_EQ(result.Failed, 0);

  // The encoded form sends the same bytes.
  EncodedRows encoded;
  // Encodes each row on its own; the client only has to join the texts into the same envelope that
  // PushRows produced.
  for (const Row& r : {first, second}) encoded.Append(json::Encode(Value(r)).value());
  auto [again, status2] = client_.PushData("clients", encoded);
  ASSERT_TRUE(status2) << status2.error().message();

  auto pushes = fake_.Requests("POST", "/api/v1/sync/push");
  ASSERT_EQ(pushes.size(), 2u);
  for (const auto& p : pushes) {
    EXPECT_EQ(p.Body, golden);
    EXPECT_EQ(p.Header("Authorization"), "Bearer " + token_);
    EXPECT_EQ(p.Header("Content-Type"), "application/json");
    EXPECT_EQ(p.tenant, "Acme");
  }
}

TEST_F(ApiTest, NoRowsSendNothing) {
  auto [result, status] = client_.PushData("clients", EncodedRows{});
  ASSERT_TRUE(status);
  EXPECT_EQ(result.Status, "success");
  EXPECT_EQ(result.Table, "clients");
  EXPECT_EQ(result.Upserted, 0);
  EXPECT_EQ(result.Failed, 0);
  // The token was issued by a direct call on the fake, not over HTTP, so the log starts empty and
  // any request here would come from the push.
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(ApiTest, BatchesOfAThousandWithRowIndexIntoTheWholeList) {
  // A returned text rejects the row with that error, nullopt accepts it. The number is compared as
  // a double because the rule sees the row as decoded from JSON.
  fake_.SetPushRule([](std::string_view, const Row& row, size_t) -> std::optional<std::string> {
    if (row.at("n") == Value(2007.0)) return "bad row";
    return std::nullopt;
  });
  auto [result, status] = client_.PushData("vessels", numberedRows(2500));
  ASSERT_TRUE(status) << status.error().message();

  auto pushes = fake_.Requests("POST", "/api/v1/sync/push");
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(rowsIn(pushes[0]), 1000u);
  EXPECT_EQ(rowsIn(pushes[1]), 1000u);
  EXPECT_EQ(rowsIn(pushes[2]), 500u);
  // The second batch starts at exactly row 1000, so no row is repeated or skipped at the boundary.
  EXPECT_TRUE(pushes[1].Body.starts_with(R"({"table_name":"vessels","data":[{"n":1000},)"));

  EXPECT_EQ(result.Status, "partial");
  EXPECT_EQ(result.Upserted, 2499);
  EXPECT_EQ(result.Failed, 1);
  ASSERT_EQ(result.RowErrors.size(), 1u);
  // The backend only knows positions within a batch. Row 2007 is at index 7 of the third batch,
  // which starts at 2000, and 2000 + 7 gives the index into the caller's list.
  EXPECT_EQ(result.RowErrors[0].at("row_index"), Value(Int{2007, 64}));
  EXPECT_EQ(result.RowErrors[0].at("error"), Value("bad row"));
}

TEST_F(ApiTest, RowIndexIsShiftedOnlyWhenNumeric) {
  std::atomic<int> calls{0};
  fake_.On("POST", "/api/v1/sync/push", [&](const RecordedRequest&) -> std::optional<Reply> {
    // The first batch gets the normal answer; only the second, which starts at row 1000, gets the
    // scripted one.
    if (calls++ == 0) return std::nullopt;
    return json(200, R"({"status":"odd","table":"other","upserted":497,"failed":3,"row_errors":[)"
                     R"({"row_index":7.9,"error":"e1"},{"row_index":"7"},{"error":"no index"}]})");
  });
  auto [result, status] = client_.PushData("t", numberedRows(1500));
  ASSERT_TRUE(status) << status.error().message();
  // Status and table are the client's own: the "odd" and "other" of the answer do not reach the
  // result. The counts are summed over the batches, 1000 + 497 = 1497.
  EXPECT_EQ(result.Status, "partial");
  EXPECT_EQ(result.Table, "t");
  EXPECT_EQ(result.Upserted, 1497);
  EXPECT_EQ(result.Failed, 3);
  ASSERT_EQ(result.RowErrors.size(), 3u);
  // The fraction is dropped before the shift: 7.9 becomes 7, and 7 + 1000 is 1007. A text index is
  // passed on unchanged, and a missing one is not invented.
  EXPECT_EQ(result.RowErrors[0].at("row_index"), Value(Int{1007, 64}));
  EXPECT_EQ(result.RowErrors[1].at("row_index"), Value("7"));
  EXPECT_FALSE(result.RowErrors[2].contains("row_index"));
}

TEST_F(ApiTest, FailedBatchStopsThePushAndKeepsEarlierCounts) {
  std::atomic<int> calls{0};
  fake_.On("POST", "/api/v1/sync/push", [&](const RecordedRequest&) -> std::optional<Reply> {
    // The counter is 0 for the first batch and 1 for the second, so the 503 hits rows 1000 to
    // 1999.
    if (calls++ == 1) return json(503, "boom");
    return std::nullopt;
  });
  fake_.SetPushRule([](std::string_view, const Row& row, size_t) -> std::optional<std::string> {
    if (row.at("n") == Value(3.0)) return "bad";
    return std::nullopt;
  });
  auto [result, status] = client_.PushData("t", numberedRows(2500));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "backend rejected push with status 503 (batch 1000-2000): boom");
  EXPECT_EQ(status.error().HttpStatus(), 503);
  // The status stays empty on failure, while the counts still tell what the first batch achieved:
  // 999 rows taken and row 3 rejected. Callers must therefore look at the returned error and not
  // take the counts as the outcome of the whole push.
  EXPECT_EQ(result.Status, "");
  EXPECT_EQ(result.Table, "t");
  EXPECT_EQ(result.Upserted, 999);
  EXPECT_EQ(result.Failed, 1);
  ASSERT_EQ(result.RowErrors.size(), 1u);
  EXPECT_EQ(result.RowErrors[0].at("row_index"), Value(Int{3, 64}));
  // Two requests, not three: the last 500 rows are not sent once a batch has failed this way.
  EXPECT_EQ(fake_.count("POST", "/api/v1/sync/push"), 2u);
}

TEST_F(ApiTest, PushFailures) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
  };
  const std::string url = fake_.Url() + "/api/v1/sync/push";
  // Only status 200 counts as acceptance, so even a 201 whose body says success is an error. The
  // batch range in the messages is half open: 0-2 means rows 0 and 1.
  const Case cases[] = {
      {"201 is a rejection", json(201, R"({"status":"success"})"),
       R"(backend rejected push with status 201 (batch 0-2): {"status":"success"})"},
      {"invalid JSON", json(200, "{\"upserted\":"), "error decoding push response: *"},
      {"wrong kind", json(200, R"({"upserted":"2"})"),
       "error decoding push response: json: cannot unmarshal string into field \"upserted\" of "
       "type *"},
      {"time-out", Reply{200, "{}", "application/json", {}, 3s},
       "network error pushing data (batch 0-2 of 2): Post \"" + url + "\": *"},
  };
  // The 300ms limit is well below the 3s delay of the time-out case, so the client gives up before
  // the answer arrives.
  Client quick(fake_.Url(), "Acme", home_.Dir(), 300ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.once("POST", "/api/v1/sync/push", c.reply);
    auto [result, status] = quick.PushData("t", numberedRows(2));
    ASSERT_FALSE(status);
    expectMessage(status.error(), c.error);
    EXPECT_EQ(result.Status, "");
    EXPECT_EQ(result.Upserted, 0);
  }
}

TEST_F(ApiTest, TokenIsTakenBeforeEachBatch) {
  // The stored token expires while the first batch is on its way.
  std::atomic<int> calls{0};
  fake_.On("POST", "/api/v1/sync/push", [&](const RecordedRequest&) -> std::optional<Reply> {
    if (calls++ == 0) {
      // Moves the clock exactly to the saved token's expiry, kNow + 3600, while the backend also
      // stops accepting the token. Both sides have to change, or they would disagree about whether
      // it is still valid.
      gClock += 3600;
      fake_.ExpireAccessTokens();
    }
    return std::nullopt;
  });
  auto [result, status] = client_.PushData("t", numberedRows(1500));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(result.Upserted, 1500);

  auto pushes = fake_.Requests("POST", "/api/v1/sync/push");
  // Two pushes for two batches mean that none was repeated after a 401: the token was renewed
  // before the second batch went out, not in answer to a refusal.
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0].Header("Authorization"), "Bearer " + token_);
  EXPECT_NE(pushes[1].Header("Authorization"), "Bearer " + token_);
  EXPECT_EQ(pushes[1].tenant, "Acme");
  EXPECT_EQ(fake_.count("POST", "/api/v1/auth/refresh"), 1u);
}

TEST_F(ApiTest, NoTokenMeansNoRequest) {
  // Removes the token SetUp saved, so the three calls below fail with the same message and, as the
  // last check shows, without even a refresh request.
  auth::ClearToken(home_.Dir(), "Acme");
  const std::string want =
      "authentication required (set VESKAR_API_KEY_<TENANT> or VESKAR_API_KEY and run login): "
      "no stored token for tenant \"Acme\"";
  auto cfg = client_.FetchSyncConfig();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), want);
  auto [result, status] = client_.PushData("t", numberedRows(3));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), want);
  EXPECT_EQ(result.Status, "");
  auto hb = client_.SendHeartbeat({});
  ASSERT_FALSE(hb);
  EXPECT_EQ(hb.error().message(), want);
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(ApiTest, FetchesDecodeTheEnvelopes) {
  // The input holds an unknown key, a field without is_primary_key and a null field list. They are
  // expected to be ignored, read as false and read as an empty list.
  fake_.SetSyncConfig(
      R"([{"postgres_table":"clients","firebird_table":"Y0001","extra":1,"fields":[)"
      R"({"postgres_field":"id","firebird_field":"CODCLI","is_primary_key":true},)"
      R"({"postgres_field":"name","firebird_field":"NOMCLI"}]},)"
      R"({"postgres_table":"vessels","firebird_table":"Y0002","fields":null}])");
  fake_.SetTaskStatuses(R"([{"code":"A","label":"Abierta","can_export":true},{"code":"C"}])");
  fake_.SetAllowedTechnicians(R"([{"firebird_id":"T1","user_id":"u-1"}])");

  auto cfg = client_.FetchSyncConfig();
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_EQ(cfg->size(), 2u);
  EXPECT_EQ((*cfg)[0].PostgresTable, "clients");
  EXPECT_EQ((*cfg)[0].FirebirdTable, "Y0001");
  ASSERT_EQ((*cfg)[0].Fields.size(), 2u);
  EXPECT_EQ((*cfg)[0].Fields[0].PostgresField, "id");
  EXPECT_EQ((*cfg)[0].Fields[0].FirebirdField, "CODCLI");
  EXPECT_TRUE((*cfg)[0].Fields[0].IsPrimaryKey);
  EXPECT_FALSE((*cfg)[0].Fields[1].IsPrimaryKey);
  EXPECT_TRUE((*cfg)[1].Fields.empty());

  auto statuses = client_.FetchSyncTaskStatuses();
  ASSERT_TRUE(statuses) << statuses.error().message();
  ASSERT_EQ(statuses->size(), 2u);
  EXPECT_EQ((*statuses)[0].Code, "A");
  EXPECT_EQ((*statuses)[0].Label, "Abierta");
  EXPECT_TRUE((*statuses)[0].CanExport);
  EXPECT_FALSE((*statuses)[1].CanExport);

  auto techs = client_.FetchAllowedTechnicians();
  ASSERT_TRUE(techs) << techs.error().message();
  ASSERT_EQ(techs->size(), 1u);
  EXPECT_EQ((*techs)[0].FirebirdID, "T1");
  EXPECT_EQ((*techs)[0].UserID, "u-1");

  // The fetches carry the token but neither a body nor a content type, unlike the pushes and the
  // heartbeat.
  for (const auto& r : fake_.Requests()) {
    EXPECT_EQ(r.Method, "GET");
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + token_);
    EXPECT_FALSE(r.HasHeader("Content-Type"));
    EXPECT_EQ(r.Body, "");
  }
}

TEST_F(ApiTest, FetchAnswersAndFailures) {
  struct Endpoint {
    const char* path;
    const char* What;
    // Reduces each fetch to the length of its list, so that three calls with different result
    // types can run through one table of cases.
    std::function<Result<size_t>(const Client&)> Fetch;
  };
  const Endpoint endpoints[] = {
      {"/api/v1/sync/config", "config",
       [](const Client& c) -> Result<size_t> {
         BV_TRY_ASSIGN(auto v, c.FetchSyncConfig(), "");
         return v.size();
       }},
      {"/api/v1/sync/task-statuses", "task statuses",
       [](const Client& c) -> Result<size_t> {
         BV_TRY_ASSIGN(auto v, c.FetchSyncTaskStatuses(), "");
         return v.size();
       }},
      {"/api/v1/sync/allowed-technicians", "allowed technicians",
       [](const Client& c) -> Result<size_t> {
         BV_TRY_ASSIGN(auto v, c.FetchAllowedTechnicians(), "");
         return v.size();
       }},
  };
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // empty: an empty list
  };
  Client quick(fake_.Url(), "Acme", home_.Dir(), 300ms);
  for (const auto& ep : endpoints) {
    // Built anew for each endpoint because the time-out message contains its path and its wording.
    const Case cases[] = {
        {"null data", json(200, R"({"status":"success","data":null})"), ""},
        {"no data", json(200, R"({"status":"success"})"), ""},
        {"500", json(500, "nope"), "backend returned status 500: nope"},
        {"201", json(201, R"({"data":[]})"), R"(backend returned status 201: {"data":[]})"},
        {"invalid JSON", json(200, "{\"data\":[}"), "error decoding json: *"},
        {"data not a list", json(200, R"({"data":{}})"),
         "error decoding json: json: cannot unmarshal object into field \"data\" of type array"},
        {"time-out", Reply{200, "{}", "application/json", {}, 3s},
         std::string("network error fetching ") + ep.What + ": Get \"" + fake_.Url() + ep.path +
             "\": *"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(ep.path) + ": " + c.name);
      // Scripted right before the call that uses it up, so each case meets its own answer.
      fake_.once("GET", ep.path, c.reply);
      auto got = ep.Fetch(quick);
      if (c.error.empty()) {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, 0u);
      } else {
        ASSERT_FALSE(got);
        expectMessage(got.error(), c.error);
      }
    }
  }
  // A time-out is still recognisable under the context.
  fake_.once("GET", "/api/v1/sync/config", Reply{200, "{}", "application/json", {}, 3s});
  auto slow = quick.FetchSyncConfig();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrorKind::timeout));
}

TEST_F(ApiTest, Heartbeat) {
  HeartbeatPayload p{"Peña Sur", "1.2.3", "success", "failed"};
  ASSERT_TRUE(client_.SendHeartbeat(p));
  auto sent = fake_.Requests("POST", "/api/v1/sync/heartbeat");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Body, slurp("golden/heartbeat_body.json"));
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer " + token_);
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");

  // Here too a 201 is an error, although the first heartbeat, answered by the fake's normal
  // handling, succeeded with the same payload.
  fake_.once("POST", "/api/v1/sync/heartbeat", json(201, "created"));
  auto created = client_.SendHeartbeat(p);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "backend returned status 201: created");

  Client quick(fake_.Url(), "Acme", home_.Dir(), 300ms);
  fake_.once("POST", "/api/v1/sync/heartbeat", Reply{200, "", "application/json", {}, 3s});
  auto slow = quick.SendHeartbeat(p);
  ASSERT_FALSE(slow);
  expectMessage(slow.error(), "network error sending heartbeat: Post \"" + fake_.Url() +
                                  "/api/v1/sync/heartbeat\": *");
}

TEST_F(ApiTest, UnusableBaseUrlFailsBeforeSending) {
  Client bad("not a url", "Acme", home_.Dir(), 1s);
  // A token is only ever sent where it was issued: one bound to this URL text.
  auto t = fake_.IssueTokens("Acme");
  // Bound to bad.URL so that the call gets past the token step and fails on the URL itself. The
  // expected text shows the address as base and path joined, before anything is sent.
  ASSERT_TRUE(auth::SaveToken(home_.Dir(),
                              {t.access_token, t.refresh_token, kNow + 3600, bad.URL, "Acme"}));
  auto cfg = bad.FetchSyncConfig();
  ASSERT_FALSE(cfg);
  expectMessage(cfg.error(), "invalid URL \"not a url/api/v1/sync/config\": *");
  EXPECT_TRUE(fake_.Requests().empty());
}

}  // namespace
}  // namespace brisvane::api
