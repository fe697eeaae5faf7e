#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "fake_backend.hpp"
#include "http/client.hpp"
#include "tcp_proxy.hpp"

// Connection reuse, seen from a proxy that counts connections (POSIX sockets only).
namespace brisvane::http {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeBackend;
using testsupport::Reply;
using testsupport::TcpProxy;

Request make(std::string method, std::string url, std::optional<std::string> body = {}) {
  auto r = NewRequest(std::move(method), std::move(url), std::move(body));
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or(Request{});
}

// Consecutive requests share a kept-alive connection (the fake backend closes one after five
// requests), and a kept-alive connection that the other side closes when the next request
// arrives is replaced without the caller seeing it, and without sending the request twice.
TEST(HttpClient, ReusesConnections) {
  FakeBackend fake;
  fake.On("POST", "/push", Reply{200, "ok", "text/plain", {}, 0ms});
  TcpProxy proxy("127.0.0.1", fake.Port());
  Client client(10s);
  auto push = [&] {
    auto r = client.Do(make("POST", proxy.Url() + "/push", "row"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
  };
  for (int i = 0; i < 7; ++i) push();
  const size_t connections = proxy.ConnectionsAccepted();
  EXPECT_LE(connections, 3u);

  proxy.clear();  // a new rule: the proxy drops the kept-alive connection on its next request
  push();
  EXPECT_EQ(proxy.ConnectionsAccepted(), connections + 1);
  EXPECT_EQ(fake.count("POST", "/push"), 8u);
}

}  // namespace
}  // namespace brisvane::http
