#pragma once
// HTTP client for the backend and image downloads. The only code that talks to libcurl.
//
// Redirects are followed here rather than by libcurl so that credentials and bodies cannot
// leak: only http and https targets are followed (at most 10 hops), and the Authorization
// header and the body are dropped when a hop goes to another host or port or from https
// down to http.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace brisvane::http {

struct Request {
  std::string Method;  // "GET", "POST", ...
  std::string Url;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::optional<std::string> Body;
};

struct Response {
  int status = 0;
  std::string Body;
  // The answer's Retry-After in seconds (a date is turned into the seconds until it); 0 when
  // the answer has none.
  int64_t RetryAfterSeconds = 0;
};

// A request for an absolute http or https URL. An unusable URL fails here with
// `invalid URL "<url>": <reason>`.
Result<Request> NewRequest(std::string method, std::string url,
                           std::optional<std::string> body = std::nullopt);

// Closes the connections the calling thread keeps open for its next requests (each thread
// reuses its own); a thread's connections also close when it ends.
void CloseIdleConnections();

// Largest answers taken by default: a JSON answer of the backend, and an image download.
constexpr int64_t kDefaultMaxAnswerBytes = int64_t{64} << 20;
constexpr int64_t kDefaultMaxImageBytes = int64_t{32} << 20;

class Client {
 public:
  // `timeout` bounds each call of Do as a whole (connecting, sending, every redirect and
  // reading the whole body); zero means no limit. `maxBody` bounds each answer's body in
  // bytes, checked while it arrives; zero means no limit.
  explicit Client(std::chrono::milliseconds timeout, int64_t maxBody = 0)
      : timeout_(timeout), maxBody_(maxBody) {}

  std::chrono::milliseconds Timeout() const { return timeout_; }
  int64_t MaxBody() const { return maxBody_; }
  void SetMaxBody(int64_t maxBody) { maxBody_ = maxBody; }

  // Sends the request and reads the whole answer. Any status is a Response; only transport
  // failures are errors, named like `Post "<url>": <cause>`, with kind timeout when the
  // time limit ran out or the transfer stayed under 1 KiB/s for 30 s. A body over the size limit
  // stops the transfer at once: `Get "<url>": the answer exceeds the size limit of 64 MiB`.
  Result<Response> Do(const Request& req) const;

 private:
  std::chrono::milliseconds timeout_;
  int64_t maxBody_;
};

}  // namespace brisvane::http
