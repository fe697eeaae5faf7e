/*
 * Runs the HTTP client against fake backends on the local machine and checks both ends of each
 * exchange: what the client returns and what the server received. A test sets up replies by method
 * and path, sends a request through a Client built with a time limit, then reads the fake's log of
 * requests. The cases cover exact transfer of headers and bodies, the size and time limits, the
 * wording of errors, and which parts of a request survive a redirect.
 */
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "fake_backend.hpp"

namespace brisvane::http {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeBackend;
using testsupport::Reply;

// A URL that NewRequest refuses marks the test as failed but does not stop it; the caller goes on
// with an empty Request.
Request make(std::string method, std::string url, std::optional<std::string> body = {}) {
  auto r = NewRequest(std::move(method), std::move(url), std::move(body));
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or(Request{});
}

// The location may be a full URL or just a path, which the client must resolve against the URL it
// asked for.
Reply redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.Headers.emplace_back("Location", std::move(location));
  return r;
}

// A port on which nothing listens any more.
int closedPort() {
  // The port comes from a live server that is destroyed before the number is returned, so a
  // connection to it is refused at once instead of running into the time limit.
  auto b = std::make_unique<FakeBackend>();
  int port = b->Port();
  b.reset();
  return port;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAsGiven) {
  FakeBackend fake;
  // The byte 0xFF never occurs in UTF-8, so this body arrives intact only if the client passes
  // bytes through without decoding them.
  fake.On("POST", "/echo", Reply{201, "answer \xff bytes", "text/plain", {}, 0ms});
  Request req = make("POST", fake.Url() + "/echo?x=1&y=%20", std::string("{\"a\":\"<&>\"}\n"));
  req.Headers = {{"Authorization", "Bearer tok"}, {"X-Trace", "a b"}};

  auto resp = Client(5s).Do(req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->Body, "answer \xff bytes");

  auto got = fake.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Method, "POST");
  EXPECT_EQ(got[0].target, "/echo?x=1&y=%20");
  EXPECT_EQ(got[0].Body, "{\"a\":\"<&>\"}\n");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer tok");
  // The header was sent as X-Trace; the lookup ignores case.
  EXPECT_EQ(got[0].Header("x-trace"), "a b");
  // libcurl must not invent a form content type or hold the body back for 100-continue.
  EXPECT_FALSE(got[0].HasHeader("Content-Type"));
  EXPECT_FALSE(got[0].HasHeader("Expect"));
}

TEST(HttpClient, ReadsLargeBodiesWhole) {
  FakeBackend fake;
  // The differing last byte makes a cut or misplaced tail show up in the comparison.
  std::string big(3 << 20, 'x');
  big.back() = 'y';
  fake.On("GET", "/big", Reply{200, big, "application/octet-stream", {}, 0ms});
  std::string upload(2 << 20, 'u');
  fake.On("POST", "/up", Reply{500, "no", "text/plain", {}, 0ms});

  auto resp = Client(10s).Do(make("GET", fake.Url() + "/big"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Body, big);

  auto up = Client(10s).Do(make("POST", fake.Url() + "/up", upload));
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->status, 500);  // any status is an answer, not an error
  EXPECT_EQ(fake.Requests("POST", "/up").at(0).Body.size(), upload.size());
}

// The limit holds while the body arrives: an announced length over it fails before the body
// is read, and an answer without a length is cut off once it goes over, not read whole.
TEST(HttpClient, AnswersOverTheSizeLimitFail) {
  FakeBackend fake;
  // Exactly the limit must still pass; one byte more, as in /over, must fail.
  const std::string mib(1 << 20, 'x');
  fake.On("GET", "/exact", Reply{200, mib, "application/json", {}, 0ms});
  fake.On("GET", "/over", Reply{200, mib + "y", "application/json", {}, 0ms});
  Reply endless{200, std::string(64 << 10, 'z'), "application/json", {}, 0ms};
  // One tebibyte, far more than could arrive within the 30 seconds, so only the size limit can end
  // this request with the message expected below.
  endless.Streamed = int64_t{1} << 40;
  fake.On("GET", "/endless", endless);

  const Client limited(30s, 1 << 20);
  auto exact = limited.Do(make("GET", fake.Url() + "/exact"));
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->Body.size(), mib.size());

  for (const char* path : {"/over", "/endless"}) {
    const std::string url = fake.Url() + path;
    auto r = limited.Do(make("GET", url));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(),
              "Get \"" + url + "\": the answer exceeds the size limit of 1 MiB");
  }
  // Only what the connection's buffers held beyond the limit was ever sent.
  EXPECT_LT(fake.StreamedBytes(), int64_t{32} << 20);

  // A limit that is not a whole number of MiB is given in bytes: 1 << 20 reads as 1 MiB, 1000 as
  // 1000 bytes.
  auto odd = Client(30s, 1000).Do(make("GET", fake.Url() + "/over"));
  ASSERT_FALSE(odd);
  EXPECT_NE(odd.error().message().find("size limit of 1000 bytes"), std::string::npos);
}

TEST(HttpClient, TimeLimitCoversTheWholeRequest) {
  FakeBackend fake;
  fake.SetDelay("GET", "/slow", 3s);
  const std::string url = fake.Url() + "/slow";

  auto start = std::chrono::steady_clock::now();
  auto resp = Client(300ms).Do(make("GET", url));
  auto took = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(ErrorKind::timeout));
  EXPECT_TRUE(resp.error().message().starts_with("Get \"" + url + "\": "))
      << resp.error().message();
  EXPECT_NE(resp.error().message().find("timed out"), std::string::npos) << resp.error().message();
  // Two seconds is less than the server's delay of three, so the client must have given up by
  // itself, and it leaves a slow machine ample room beyond 300 ms.
  EXPECT_LT(took, 2s);
}

TEST(HttpClient, TransportFailureNamesMethodAndUrl) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/api/v1/auth/login";
  auto resp = Client(5s).Do(make("POST", url, "{}"));
  ASSERT_FALSE(resp);
  EXPECT_FALSE(resp.error().Is(ErrorKind::timeout));
  const std::string prefix = "Post \"" + url + "\": ";
  EXPECT_TRUE(resp.error().message().starts_with(prefix)) << resp.error().message();
  // The reason after the prefix depends on the system and libcurl, so the test asks only that
  // there is one.
  EXPECT_GT(resp.error().message().size(), prefix.size());
}

TEST(HttpClient, UnusableUrlsFailWhenTheRequestIsBuilt) {
  for (std::string url :
       {"", "not a url", "127.0.0.1:8080/x", "ftp://host/file", "file:///etc/passwd", "http://"}) {
    auto r = NewRequest("GET", url);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().message().starts_with("invalid URL \"" + url + "\": "))
        << r.error().message();
  }
  // A request assembled by hand is checked again when sent.
  auto resp = Client(1s).Do(Request{"GET", "file:///etc/passwd", {}, {}});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(),
            "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");
}

TEST(HttpClient, RefusesHeaderInjection) {
  FakeBackend fake;
  Request req = make("GET", fake.Url() + "/x");
  // The line break inside the value would start a second header on the wire. The request has to
  // fail before anything is sent, which the empty request log shows.
  req.Headers = {{"Authorization", "Bearer a\r\nX-Evil: 1"}};
  auto resp = Client(1s).Do(req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(fake.Requests().size(), 0u);
}

// One redirect from /from to /to: the status, method and host choice set it up, and the remaining
// fields say what the second request must look like.
struct RedirectCase {
  const char* name;
  int status;
  const char* Method;
  bool OtherHost;  // redirect to another host name (localhost vs 127.0.0.1)
  bool KeepsAuth;
  const char* FinalMethod;
  bool KeepsBody;
};

TEST(HttpClient, RedirectsKeepCredentialsOnlyOnTheSameHost) {
  // 307 and 308 repeat the method and body, while 302 and 303 turn a POST into a GET without a
  // body. On another host a 307 stays a POST but loses its body as well as the credentials.
  const RedirectCase cases[] = {
      {"same host 307 keeps everything", 307, "POST", false, true, "POST", true},
      {"same host 308 keeps everything", 308, "POST", false, true, "POST", true},
      {"same host 302 turns POST into GET", 302, "POST", false, true, "GET", false},
      {"same host 303 turns POST into GET", 303, "POST", false, true, "GET", false},
      {"other host 302 drops Authorization", 302, "GET", true, false, "GET", false},
      {"other host 307 drops Authorization and body", 307, "POST", true, false, "POST", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps its log to the two hops of that case.
    FakeBackend fake;
    // Both names reach the same server on the same port, so one log holds both hops and only the
    // host name differs.
    std::string target =
        (c.OtherHost ? "http://localhost:" + std::to_string(fake.Port()) : fake.Url()) + "/to";
    fake.On(c.Method, "/from", redirect(c.status, target));
    fake.On(c.FinalMethod, "/to", Reply{200, "arrived", "text/plain", {}, 0ms});

    std::optional<std::string> body;
    if (std::string(c.Method) == "POST") body = "{\"k\":1}";
    Request req = make(c.Method, fake.Url() + "/from", body);
    req.Headers = {{"Authorization", "Bearer secret"}, {"Content-Type", "application/json"}};
    auto resp = Client(5s).Do(req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->Body, "arrived");

    auto hops = fake.Requests();
    ASSERT_EQ(hops.size(), 2u);
    EXPECT_EQ(hops[1].Method, c.FinalMethod);
    EXPECT_EQ(hops[1].path, "/to");
    EXPECT_EQ(hops[1].HasHeader("Authorization"), c.KeepsAuth);
    if (c.KeepsAuth) {
      EXPECT_EQ(hops[1].Header("Authorization"), "Bearer secret");
    }
    EXPECT_EQ(hops[1].Body, c.KeepsBody ? "{\"k\":1}" : "");
  }
}

TEST(HttpClient, RedirectToAnotherPortDropsAuthorization) {
  // Both servers share a host name and differ only in port, which is enough to count as another
  // place for credentials.
  FakeBackend first, second;
  first.On("GET", "/from", redirect(302, second.Url() + "/to"));
  second.On("GET", "/to", Reply{200, "ok", "text/plain", {}, 0ms});
  Request req = make("GET", first.Url() + "/from");
  req.Headers = {{"Authorization", "Bearer secret"}};
  auto resp = Client(5s).Do(req);
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ(second.Requests().size(), 1u);
  EXPECT_FALSE(second.Requests()[0].HasHeader("Authorization"));
}

TEST(HttpClient, RedirectsOnlyToHttpAndOnlyTenTimes) {
  FakeBackend fake;
  // The scheme rule for request URLs holds for redirect targets too; otherwise a server could make
  // the client read a local file.
  fake.On("GET", "/file", redirect(302, "file:///etc/passwd"));
  const std::string from = fake.Url() + "/file";
  auto resp = Client(5s).Do(make("GET", from));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "Get \"" + from +
                                        "\": redirect to \"file:///etc/passwd\" "
                                        "refused: unsupported protocol scheme \"file\"");

  fake.On("GET", "/loop", redirect(302, "/loop"));
  const std::string loop = fake.Url() + "/loop";
  resp = Client(5s).Do(make("GET", loop));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "Get \"" + loop + "\": stopped after 10 redirects");
  // The first request and ten followed redirects make eleven; the redirect in the eleventh answer
  // is the one not followed.
  EXPECT_EQ(fake.count("GET", "/loop"), 11u);
}

TEST(HttpClient, TimeLimitSpansRedirects) {
  FakeBackend fake;
  // Each hop takes 250 ms, below the limit of 400 ms, but together they need 500 ms. A limit that
  // started afresh at each hop would let this request through.
  fake.On("GET", "/a", Reply{302, "", "text/plain", {{"Location", "/b"}}, 250ms});
  fake.On("GET", "/b", Reply{200, "late", "text/plain", {}, 250ms});
  auto resp = Client(400ms).Do(make("GET", fake.Url() + "/a"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(ErrorKind::timeout)) << resp.error().message();
}

}  // namespace
}  // namespace brisvane::http
