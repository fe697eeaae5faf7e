#pragma once
// HTTP client for the backend and image downloads. The only code that talks to libcurl.
//
// Redirects are followed here rather than by libcurl so that credentials and bodies cannot
// leak: only http and https targets are followed (at most 10 hops), and the Authorization
// header and the body are dropped when a hop goes to another host or port or from https
// down to http.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace brisvane::http {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct Response {
  int status = 0;
  std::string body;
};

// A request for an absolute http or https URL. An unusable URL fails here with
// `invalid URL "<url>": <reason>`.
Result<Request> NewRequest(std::string method, std::string url,
                           std::optional<std::string> body = std::nullopt);

class Client {
 public:
  // `timeout` bounds each call of Do as a whole (connecting, sending, every redirect and
  // reading the whole body); zero means no limit.
  explicit Client(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  std::chrono::milliseconds timeout() const { return timeout_; }

  // Sends the request and reads the whole answer. Any status is a Response; only transport
  // failures are errors, named like `Post "<url>": <cause>`, with kind timeout when the
  // time limit ran out.
  Result<Response> Do(const Request& req) const;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace brisvane::http
