/*
 * Exercises the life of a tenant's token: login, storing it in a file, checking it before use,
 * refreshing it, and renewing it after a 401. The tests run the real token functions against a
 * local fake backend and a temporary home folder, with the clock held at kNow, so expiry times can
 * be compared exactly. Most checks look at three things together: the returned value or error
 * text, the requests the fake received, and whether the token file is still there. Table-driven
 * tests share one fixture across their rows, so a row first resets the file, script or request log
 * it depends on.
 */
#include "auth/token.hpp"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include "core/time.hpp"
#include "fake_backend.hpp"
#include "temp_home.hpp"

namespace brisvane::auth {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeBackend;
using testsupport::Reply;
namespace fs = std::filesystem;

// Expiry times in the tests are offsets from this moment. The stored expiry is now plus the
// lifetime minus 60 seconds, so a 3600-second token ends at kNow + 3540.
constexpr int64_t kNow = 1700000000;

// A file that cannot be opened reads as an empty string, just like an empty file. Binary mode
// keeps line endings as they are on disk, which the byte-for-byte comparison with the golden file
// needs.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

#if !defined(_WIN32)
// Returns 0 when stat fails, which cannot equal the 0600 or 0700 the test expects. The mask drops
// the file type and keeps the nine permission bits.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}
#endif

Reply json(int status, std::string body) {
  return Reply{status, std::move(body), "application/json", {}, 0ms};
}

// Gives a test its own home folder and fake backend. The clock and the HTTP timeout live outside
// the fixture, so TearDown has to reset them or a later test would run with this one's values.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockForTesting([] { return SysTime(std::chrono::seconds(kNow)); });
    SetHttpTimeoutForTesting(5s);
  }
  void TearDown() override {
    SetClockForTesting({});
    SetHttpTimeoutForTesting(0ms);
  }

  // Takes a name that is already sanitized and does not convert it itself: pass "Pe__a_Sur_2", not
  // "Peña Sur 2".
  fs::path file(const std::string& sanitized) const {
    return home_.TokensDir() / (sanitized + ".json");
  }
  // A stored pair issued by the fake, as a login at some earlier time would leave it.
  TokenStore seed(const std::string& tenant, int64_t expiresAt) {
    // The fake issues the pair itself, so it knows the refresh token and can honour it later.
    // expiresAt is stored exactly as given, without the 60-second margin that a login takes off.
    auto t = fake_.IssueTokens(tenant);
    TokenStore s{t.access_token, t.refresh_token, expiresAt, fake_.Url(), tenant};
    EXPECT_TRUE(SaveToken(home_.Dir(), s));
    return s;
  }

  testsupport::TempHome home_;
  FakeBackend fake_;
};

TEST_F(AuthTest, TokenFileHasTheExactFormatAndPermissions) {
  // The access token holds <, > and & so that the golden file pins down how such characters are
  // written in the JSON. The tenant name has spaces and a two-byte letter, so its file name
  // differs from the name stored inside.
  TokenStore s{"eyJ.a<b>&c", "ref-1", 1700003540, "http://127.0.0.1:8080", "Peña Sur 2"};
  ASSERT_TRUE(SaveToken(home_.Dir(), s));

  const fs::path path = file("Pe__a_Sur_2");
  EXPECT_EQ(storePath(home_.Dir(), "Peña Sur 2").value(), path.string());
  EXPECT_EQ(slurp(path), slurp("golden/token_file.json"));
#if !defined(_WIN32)  // no mode bits there: the platform layer sets an owner-only access list
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(home_.TokensDir()), 0700u);
#endif

  auto back = LoadStoredToken(home_.Dir(), "Peña Sur 2");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->AccessToken, s.AccessToken);
  EXPECT_EQ(back->RefreshToken, s.RefreshToken);
  EXPECT_EQ(back->ExpiresAt, s.ExpiresAt);
  EXPECT_EQ(back->APIURL, s.APIURL);
  EXPECT_EQ(back->TenantName, s.TenantName);

  ClearToken(home_.Dir(), "Peña Sur 2");
  EXPECT_FALSE(fs::exists(path));
  ClearToken(home_.Dir(), "Peña Sur 2");  // nothing left to delete: still quiet
  // Once the file is gone, loading reports not_found, an error kind that callers can tell apart
  // without reading the message.
  auto gone = LoadStoredToken(home_.Dir(), "Peña Sur 2");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrorKind::not_found));
}

// Letters, digits, '-' and '_' stay; another byte becomes one '_'. In "a-b_C.9/../x" the four
// bytes "/../" become "____", so no path separator reaches the file name, and the two bytes of "ñ"
// become "__".
TEST(Sanitize, ReplacesEveryOtherByte) {
  EXPECT_EQ(sanitize("Peña Sur 2"), "Pe__a_Sur_2");
  EXPECT_EQ(sanitize("a-b_C.9/../x"), "a-b_C_9____x");
  EXPECT_EQ(sanitize(""), "");
}

TEST(FindTokenFileClash, ComparesSanitizedNamesIgnoringCase) {
  const std::vector<std::string> names = {"Taller Sur", "Acme",  "taller_sur", "TALLER.SUR",
                                          "Peña",       "Pe__a", "Acme 2"};
  // The index picks the name to check, and it is compared with the names before it. Entry 0
  // therefore reports no clash, although entries 2 and 3 later map to the same file.
  EXPECT_EQ(FindTokenFileClash(names, 0), std::nullopt);
  EXPECT_EQ(FindTokenFileClash(names, 1), std::nullopt);
  // "taller_sur" and "Taller_Sur" differ only in case, which would be one file on a
  // case-insensitive file system.
  EXPECT_EQ(FindTokenFileClash(names, 2), 0u);
  EXPECT_EQ(FindTokenFileClash(names, 3), 0u);  // the first earlier one
  EXPECT_EQ(FindTokenFileClash(names, 5), 4u);  // a two-byte letter gives two '_'
  EXPECT_EQ(FindTokenFileClash(names, 6), std::nullopt);
  // An index past the end of the list gives no clash instead of reading out of range.
  EXPECT_EQ(FindTokenFileClash(names, 99), std::nullopt);
}

struct LoginCase {
  const char* name;
  Reply reply;
  std::string error;  // empty: success; a trailing '*' matches a prefix
  int64_t expires_at = 0;
};

TEST_F(AuthTest, LoginHandlesEachKindOfAnswer) {
  // A lifetime of 3600 is stored as kNow + 3540. A lifetime of 0 and a missing one both give kNow
  // - 60, so that token counts as expired at its next use and is refreshed. The rows with an error
  // text leave expires_at at 0, since nothing is stored for them.
  const LoginCase cases[] = {
      {"tokens for an hour",
       json(
           200,
           R"({"status":"success","data":{"access_token":"A","refresh_token":"R","expires_in":3600}})"),
       "", kNow + 3540},
      {"zero lifetime",
       json(200, R"({"data":{"access_token":"A","refresh_token":"R","expires_in":0}})"), "",
       kNow - 60},
      {"no lifetime", json(200, R"({"data":{"access_token":"A","refresh_token":"R"}})"), "",
       kNow - 60},
      {"204 with empty body", json(204, ""),
       "failed to parse login response: unexpected end of JSON input"},
      {"refused", json(401, R"({"error":"invalid api key"})"),
       R"(login request failed: HTTP 401: {"error":"invalid api key"})"},
      {"server fault", json(500, "oops"), "login request failed: HTTP 500: oops"},
      {"malformed JSON", json(200, R"({"data":{"access_token":)"),
       "failed to parse login response: *"},
      {"data of the wrong kind", json(200, R"({"data":"A"})"),
       "failed to parse login response: json: cannot unmarshal string into field \"data\" of type "
       "object"},
      // Stored, an empty token would go out as "Bearer " with every request.
      {"no access token", json(200, R"({"status":"success","data":{"refresh_token":"R"}})"),
       R"(login refused: the answer holds no access token: {"status":"success","data":{"refresh_token":"R"}})"},
      {"no data", json(200, R"({"status":"success"})"),
       R"(login refused: the answer holds no access token: {"status":"success"})"},
      {"status error with 200", json(200, R"({"status":"error","message":"key revoked"})"),
       R"(login refused: the backend answered with status "error": {"status":"error","message":"key revoked"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The successful rows leave a token file behind. Without this delete, the check at the end of
    // the loop that a failed login stores nothing would find an earlier row's file.
    ClearToken(home_.Dir(), "Acme");
    fake_.once("POST", "/api/v1/auth/login", c.reply);
    auto pair = Login(home_.Dir(), fake_.Url(), "Acme", "key-1");
    if (c.error.empty()) {
      ASSERT_TRUE(pair) << pair.error().message();
      EXPECT_EQ(pair->AccessToken, "A");
      auto stored = LoadStoredToken(home_.Dir(), "Acme");
      ASSERT_TRUE(stored) << stored.error().message();
      EXPECT_EQ(stored->AccessToken, "A");
      EXPECT_EQ(stored->RefreshToken, "R");
      EXPECT_EQ(stored->ExpiresAt, c.expires_at);
      EXPECT_EQ(stored->APIURL, fake_.Url());
      EXPECT_EQ(stored->TenantName, "Acme");
      continue;
    }
    ASSERT_FALSE(pair);
    if (c.error.ends_with('*')) {
      // Drops the '*' and compares the rest as a prefix, for messages whose tail is the JSON
      // parser's own wording.
      EXPECT_TRUE(pair.error().message().starts_with(c.error.substr(0, c.error.size() - 1)))
          << pair.error().message();
    } else {
      EXPECT_EQ(pair.error().message(), c.error);
    }
    EXPECT_FALSE(fs::exists(file("Acme")));
  }
}

TEST_F(AuthTest, LoginSendsKeyAndNameWithoutAuthorization) {
  auto pair = Login(home_.Dir(), fake_.Url(), "Peña Sur 2", "key-1");
  ASSERT_TRUE(pair) << pair.error().message();
  auto reqs = fake_.Requests("POST", "/api/v1/auth/login");
  ASSERT_EQ(reqs.size(), 1u);
  // The backend gets the tenant name unchanged, in UTF-8; the sanitized form is used for the file
  // name.
  EXPECT_EQ(reqs[0].Body, R"({"api_key":"key-1","name":"Peña Sur 2"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_TRUE(fs::exists(file("Pe__a_Sur_2")));
}

TEST_F(AuthTest, LoginTimeOutAndUnwritableFolder) {
  // The fake waits 3 s and the client gives up after 300 ms, so the login fails by timeout and not
  // by a refused connection.
  SetHttpTimeoutForTesting(300ms);
  fake_.SetDelay("POST", "/api/v1/auth/login", 3s);
  auto slow = Login(home_.Dir(), fake_.Url(), "Acme", "key-1");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrorKind::timeout));
  EXPECT_TRUE(slow.error().message().starts_with("login request failed: Post \"" + fake_.Url() +
                                                 "/api/v1/auth/login\": "))
      << slow.error().message();
  // Takes the delay away so that the second login gets its answer and can fail only at the save.
  fake_.SetDelay("POST", "/api/v1/auth/login", 0ms);

  // A plain file where the tokens folder belongs: the answer is fine, the save is not.
  fs::create_directories(home_.path() / ".brisvane");
  // With a plain file at the folder's path, the folder cannot be created and the token has nowhere
  // to go. The temporary stream closes at the end of this statement, so the file exists before
  // Login runs.
  std::ofstream(home_.TokensDir()) << "x";
  auto unsaved = Login(home_.Dir(), fake_.Url(), "Acme", "key-1");
  ASSERT_FALSE(unsaved);
  EXPECT_TRUE(unsaved.error().message().starts_with("failed to save token: "))
      << unsaved.error().message();
}

TEST_F(AuthTest, ValidTokenNeedsNoRequest) {
  auto missing = GetValidAccessToken(home_.Dir(), "Acme", fake_.Url());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no stored token for tenant \"Acme\"");

  // One second ahead is the smallest margin that still counts as valid. Together with the next
  // test, which uses kNow itself, this fixes the rule: a token is usable while its expiry is later
  // than now.
  TokenStore s = seed("Acme", kNow + 1);
  auto token = GetValidAccessToken(home_.Dir(), "Acme", fake_.Url());
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, s.AccessToken);
  // Counts requests over the whole test, so the lookup with no stored token must not have reached
  // the backend either.
  EXPECT_EQ(fake_.Requests().size(), 0u);
}

TEST_F(AuthTest, TokenExpiringNowIsRefreshed) {
  // An expiry equal to the current time already counts as expired, so this token is renewed before
  // use.
  TokenStore old = seed("Acme", kNow);
  auto token = GetValidAccessToken(home_.Dir(), "Acme", fake_.Url());
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_NE(*token, old.AccessToken);

  auto reqs = fake_.Requests("POST", "/api/v1/auth/refresh");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Body, "{\"refresh_token\":\"" + old.RefreshToken + "\"}");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));

  auto stored = LoadStoredToken(home_.Dir(), "Acme");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->AccessToken, *token);
  // The fake hands out a new refresh token with each renewal, and the file must take it over;
  // keeping the old one would leave the next refresh with a replaced token.
  EXPECT_NE(stored->RefreshToken, old.RefreshToken);
  EXPECT_EQ(stored->ExpiresAt, kNow + 3540);
  EXPECT_EQ(stored->APIURL, old.APIURL);
  EXPECT_EQ(stored->TenantName, "Acme");
}

TEST_F(AuthTest, FailedRefreshDeletesTheFileOnlyWhenTheTokenWasRefused) {
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // nullopt: the backend is unreachable
    std::chrono::milliseconds Delay;
    bool FileKept;
    std::string Cause;  // after the tenant's context; a trailing '*' matches a prefix
  };
  const std::string ctx = "refresh failed for tenant \"Acme\", please login again: ";
  // Status 400, 401 and 403 mean the backend turned the refresh token down, so the file goes. A
  // 502, an answer that cannot be used, a timeout or a failed connection says nothing certain
  // about the token, so the file stays for another try.
  const Case cases[] = {
      {"400", json(400, "bad"), 0ms, false, "refresh request failed: HTTP 400: bad"},
      {"401", json(401, R"({"error":"expired"})"), 0ms, false,
       R"(refresh request failed: HTTP 401: {"error":"expired"})"},
      {"403", json(403, "no"), 0ms, false, "refresh request failed: HTTP 403: no"},
      {"502", json(502, "gateway"), 0ms, true, "refresh request failed: HTTP 502: gateway"},
      {"unparsable 200", json(200, "<html>"), 0ms, true, "failed to parse refresh response: *"},
      {"no access token", json(200, R"({"status":"success","data":{}})"), 0ms, true,
       R"(refresh refused: the answer holds no access token: {"status":"success","data":{}})"},
      {"status error with 200", json(200, R"({"status":"error","message":"no"})"), 0ms, true,
       R"(refresh refused: the backend answered with status "error": {"status":"error","message":"no"})"},
      {"time-out", json(200, "{}"), 2s, true, "refresh request failed: Post \"*"},
      {"unreachable", std::nullopt, 0ms, true, "refresh request failed: Post \"*"},
  };
  // Short enough for the row with a 2 s delay to time out; the other scripted rows answer without
  // delay.
  SetHttpTimeoutForTesting(300ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes a fresh expired token for each row, because the rows before it may have deleted the
    // file.
    TokenStore s = seed("Acme", kNow - 1);
    if (!c.reply) {
      // Starting a second fake and destroying it yields a URL where nothing is listening any more.
      // The file is saved again with that URL, since a token stored for a different URL would be
      // refused before a refresh is tried.
      auto gone = std::make_unique<FakeBackend>();
      s.APIURL = gone->Url();
      gone.reset();
      ASSERT_TRUE(SaveToken(home_.Dir(), s));
    } else {
      Reply r = *c.reply;
      r.Delay = c.Delay;
      fake_.once("POST", "/api/v1/auth/refresh", r);
    }
    // Uses the URL held in s, which differs from the fixture's fake in the unreachable row.
    auto token = GetValidAccessToken(home_.Dir(), "Acme", s.APIURL);
    ASSERT_FALSE(token);
    const std::string want = ctx + c.Cause;
    if (want.ends_with('*')) {
      EXPECT_TRUE(token.error().message().starts_with(want.substr(0, want.size() - 1)))
          << token.error().message();
    } else {
      EXPECT_EQ(token.error().message(), want);
    }
    EXPECT_EQ(fs::exists(file("Acme")), c.FileKept);
    if (c.FileKept) {
      auto stored = LoadStoredToken(home_.Dir(), "Acme");
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->RefreshToken, s.RefreshToken);  // untouched, ready for the next try
    }
  }
}

// A refresh answer may leave out the refresh token; the stored one then stays, because overwriting
// it with nothing would make the next refresh impossible. The expiry follows the usual sum: kNow +
// 100 - 60 = kNow + 40.
TEST_F(AuthTest, RefreshAnswerWithoutRefreshTokenKeepsTheStoredOne) {
  TokenStore old = seed("Acme", kNow - 5);
  fake_.once("POST", "/api/v1/auth/refresh",
             json(200, R"({"status":"success","data":{"access_token":"fresh","expires_in":100}})"));
  auto token = GetValidAccessToken(home_.Dir(), "Acme", fake_.Url());
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, "fresh");
  auto stored = LoadStoredToken(home_.Dir(), "Acme");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->AccessToken, "fresh");
  EXPECT_EQ(stored->RefreshToken, old.RefreshToken);
  EXPECT_EQ(stored->ExpiresAt, kNow + 40);
}

TEST_F(AuthTest, RefreshWithoutATokenFileWritesANewOne) {
  auto issued = fake_.IssueTokens("Acme");
  // Nothing was saved before this call, so the URL and tenant name in the new file can only come
  // from the arguments.
  auto pair = Refresh(home_.Dir(), fake_.Url(), "Acme", issued.refresh_token);
  ASSERT_TRUE(pair) << pair.error().message();
  auto stored = LoadStoredToken(home_.Dir(), "Acme");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->AccessToken, pair->AccessToken);
  EXPECT_EQ(stored->RefreshToken, pair->RefreshToken);
  EXPECT_EQ(stored->APIURL, fake_.Url());
  EXPECT_EQ(stored->TenantName, "Acme");
  EXPECT_EQ(stored->ExpiresAt, kNow + 3540);
}

// The token file says the token is good, the backend says it is not (a clock behind the
// backend's, a token revoked): one renewal and one repeat, never a loop; without a key to
// log in with, the error says which variables to set.
TEST_F(AuthTest, A401RenewsTheTokenOnceAndRepeatsTheRequest) {
  // The three counts are in the order Refreshes, Logins, Gets. A plain renewal is 1, 0, 2: the
  // first GET gets a 401, one refresh follows, and the GET is repeated.
  struct Case {
    const char* name;
    std::function<void()> Arrange;
    std::string Key;
    int status;  // 0: an error
    size_t Refreshes, Logins, Gets;
    std::string Error;  // a trailing '*' matches a prefix
  };
  // Only the variable names are taken from here, for the error text; the loop pairs them with the
  // key from its own row.
  const EnvKey noKey{"", "VESKAR_API_KEY_ACME or VESKAR_API_KEY"};
  // When the repeated request is refused too, the caller receives that 401 as an ordinary
  // response, not as an error. With no token file, the login comes before the request, so a single
  // GET is enough.
  const Case cases[] = {
      {"refreshed", [this] { fake_.ExpireAccessTokens(); }, "", 200, 1, 0, 2, ""},
      {"refresh refused, logged in with the key",
       [this] {
         fake_.ExpireAccessTokens();
         fake_.RevokeRefreshTokens();
       },
       "k-1", 200, 1, 1, 2, ""},
      {"refresh refused, no key",
       [this] {
         fake_.ExpireAccessTokens();
         fake_.RevokeRefreshTokens();
       },
       "", 0, 1, 0, 1,
       "the backend refused the token (HTTP 401: *) and no new one could be had: authentication "
       "required (set VESKAR_API_KEY_ACME or VESKAR_API_KEY and run login): refresh failed for "
       "tenant \"Acme\", please login again: refresh request failed: HTTP 401: *"},
      {"refused again after the renewal",
       [this] { fake_.On("GET", "/api/v1/sync/config", json(401, R"({"error":"nope"})")); }, "",
       401, 1, 0, 2, ""},
      {"no token file, logged in with the key", [this] { ClearToken(home_.Dir(), "Acme"); }, "k-1",
       200, 0, 1, 1, ""},
  };
  http::Client client(5s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file says the token is good for another hour, so a renewal can be set off only by the
    // backend's 401. Seeding comes before Arrange, which expires, revokes or deletes what was just
    // issued.
    seed("Acme", kNow + 3600);
    // Removes the scripted 401 of the "refused again" row, which would otherwise answer the rows
    // after it.
    fake_.ClearScript("GET", "/api/v1/sync/config");
    fake_.ClearRequests();
    c.Arrange();
    const EnvKey key{c.Key, noKey.Variables};
    auto req = AuthorizedRequest(home_.Dir(), fake_.Url(), "Acme", "GET", "/api/v1/sync/config",
                                 std::nullopt, key);
    ASSERT_TRUE(req) << req.error().message();
    auto resp = SendAuthorized(home_.Dir(), fake_.Url(), "Acme", key, client, *req);
    EXPECT_EQ(fake_.count("POST", "/api/v1/auth/refresh"), c.Refreshes);
    EXPECT_EQ(fake_.count("POST", "/api/v1/auth/login"), c.Logins);
    EXPECT_EQ(fake_.count("GET", "/api/v1/sync/config"), c.Gets);
    if (c.status == 0) {
      ASSERT_FALSE(resp);
      const std::string& msg = resp.error().message();
      // The expected text has two '*'. The part before the first must start the message, and the
      // part between them must occur somewhere in it: "a*b*" would check for the prefix "a" and
      // then for "b". The skipped stretches are the bodies of the 401 answers.
      const size_t star = c.Error.find('*');
      EXPECT_TRUE(msg.starts_with(c.Error.substr(0, star))) << msg;
      EXPECT_NE(msg.find(c.Error.substr(star + 1, c.Error.rfind('*') - star - 1)),
                std::string::npos)
          << msg;
      EXPECT_FALSE(fs::exists(file("Acme")));
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, c.status);
    // The renewed token is the one kept for the next requests.
    auto stored = LoadStoredToken(home_.Dir(), "Acme");
    ASSERT_TRUE(stored) << stored.error().message();
    // Looks at the last GET, which is the repeated one where there were two, and checks that it
    // carried the token now in the file.
    EXPECT_EQ(fake_.Requests("GET", "/api/v1/sync/config").back().Header("Authorization"),
              "Bearer " + stored->AccessToken);
  }
}

TEST_F(AuthTest, TokenFileOfAnotherTenantIsRefused) {
  // "Taller Sur" and "Taller_Sur" share Taller_Sur.json.
  seed("Taller Sur", kNow - 1);
  // The stored token is expired, yet no refresh is sent: the tenant name inside the file is
  // compared first. Otherwise one tenant would work with the other's token. The refusal leaves the
  // file alone, since it belongs to "Taller Sur".
  auto token = GetValidAccessToken(home_.Dir(), "Taller_Sur", fake_.Url());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(),
            "stored token for tenant \"Taller_Sur\" belongs to tenant \"Taller Sur\"");
  EXPECT_EQ(fake_.Requests().size(), 0u);
  EXPECT_TRUE(fs::exists(file("Taller_Sur")));
}

// A token goes back only to the backend that issued it, never to another URL nor refreshed
// there; a file that does not say where it came from counts as another URL's.
TEST_F(AuthTest, TokenIsNeverSentToAnotherURL) {
  FakeBackend other;
  struct Case {
    const char* name;
    std::string StoredUrl;
    int64_t ExpiresAt;
    std::string Want;
  };
  // The first two rows differ only in expiry and expect the same text, which shows that the URL is
  // compared before the expiry is acted on.
  const Case cases[] = {
      {"valid, other URL", fake_.Url(), kNow + 100,
       "stored token for tenant \"Acme\" was issued by " + fake_.Url() + ", not " + other.Url()},
      {"expired, other URL", fake_.Url(), kNow - 1,
       "stored token for tenant \"Acme\" was issued by " + fake_.Url() + ", not " + other.Url()},
      {"URL not recorded", "", kNow - 1,
       "stored token for tenant \"Acme\" does not say which API URL issued it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenStore s = seed("Acme", c.ExpiresAt);
    // The seeded token carries the fake's URL; saving it again with the row's value gives the
    // third row a file with no URL.
    s.APIURL = c.StoredUrl;
    ASSERT_TRUE(SaveToken(home_.Dir(), s));
    auto token = GetValidAccessToken(home_.Dir(), "Acme", other.Url());
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message(), c.Want);
    auto req = AuthorizedRequest(home_.Dir(), other.Url(), "Acme", "GET", "/api/v1/sync/config",
                                 std::nullopt);
    ASSERT_FALSE(req);
    // Building a request reports the same cause behind the advice to log in. No key was passed in,
    // so the text names the variable with the placeholder <TENANT>.
    EXPECT_EQ(req.error().message(),
              "authentication required (set VESKAR_API_KEY_<TENANT> or VESKAR_API_KEY and run "
              "login): " +
                  c.Want);
    EXPECT_TRUE(fs::exists(file("Acme")));
  }
  EXPECT_EQ(fake_.Requests().size(), 0u);
  EXPECT_EQ(other.Requests().size(), 0u);
}

TEST_F(AuthTest, LoginNeededSaysWhyOrRefreshes) {
  // LoginNeeded has three outcomes: an empty optional when the token is usable, a reason when a
  // login is needed, and an error when it cannot tell. The table puts them in one field, marking
  // an error with a leading '!'.
  struct Case {
    const char* name;
    std::function<void()> Arrange;
    std::optional<std::string> Reason;  // nullopt: usable; "!" prefix: an error, not a reason
    size_t Refreshes;
    bool FileKept;
  };
  const std::string revoked =
      "refresh failed for tenant \"Acme\", please login again: refresh request failed: HTTP 401: "
      "{\"error\":\"invalid refresh token\"}";
  // A refused refresh (401) is a reason to log in and deletes the file. A 502 is an error and
  // keeps it, because a new login would not necessarily help while the backend is failing.
  const Case cases[] = {
      {"no file", [] {}, "no stored token for tenant \"Acme\"", 0, false},
      {"unreadable file",
       [this] {
         // No earlier row has saved a token, so the folder has to be made here before the broken
         // file can be written.
         fs::create_directories(home_.TokensDir());
         std::ofstream(file("Acme")) << "{not json";
       },
       "stored token for tenant \"Acme\" is unreadable: *", 0, true},
      {"valid", [this] { seed("Acme", kNow + 10); }, std::nullopt, 0, true},
      {"expired, refreshed", [this] { seed("Acme", kNow - 10); }, std::nullopt, 1, true},
      {"expired, refresh refused",
       [this] {
         seed("Acme", kNow - 10);
         fake_.RevokeRefreshTokens();
       },
       revoked, 1, false},
      {"expired, backend fault",
       [this] {
         seed("Acme", kNow - 10);
         fake_.once("POST", "/api/v1/auth/refresh", json(502, "gateway"));
       },
       "!refresh failed for tenant \"Acme\", please login again: refresh request failed: HTTP "
       "502: gateway",
       1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearToken(home_.Dir(), "Acme");
    fake_.ClearRequests();
    c.Arrange();
    auto needed = LoginNeeded(home_.Dir(), "Acme", fake_.Url());
    if (c.Reason && c.Reason->starts_with('!')) {
      ASSERT_FALSE(needed);
      EXPECT_EQ(needed.error().message(), c.Reason->substr(1));
    } else {
      ASSERT_TRUE(needed) << needed.error().message();
      if (c.Reason && c.Reason->ends_with('*')) {
        ASSERT_TRUE(needed->has_value());
        EXPECT_TRUE(needed->value().starts_with(c.Reason->substr(0, c.Reason->size() - 1)))
            << needed->value();
      } else {
        // Compares two optionals, so this covers both the usable case, where neither holds a
        // value, and an exact reason.
        EXPECT_EQ(*needed, c.Reason);
      }
    }
    EXPECT_EQ(fake_.count("POST", "/api/v1/auth/refresh"), c.Refreshes);
    EXPECT_EQ(fs::exists(file("Acme")), c.FileKept);
  }
}

}  // namespace
}  // namespace brisvane::auth
