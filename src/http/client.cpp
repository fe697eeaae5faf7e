#include "http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

#include "core/per_thread.hpp"
#include "core/strings.hpp"

namespace brisvane::http {
namespace {

constexpr int kMaxRedirects = 10;

void globalInit() {
  // libcurl wants this once, before any other call and before threads race to it.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

struct UrlParts {
  std::string Scheme;
  std::string Host;
  std::string Port;
};

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string takePart(CURLU* u, CURLUPart part, unsigned flags) {
  char* s = nullptr;
  if (curl_url_get(u, part, &s, flags) != CURLUE_OK || s == nullptr) return {};
  std::string out(s);
  curl_free(s);
  return out;
}

// Splits an absolute http or https URL; the error text is the reason alone.
Result<UrlParts> splitUrl(const std::string& url) {
  globalInit();
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return Error("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  UrlParts p;
  p.Scheme = AsciiLower(takePart(u.get(), CURLUPART_SCHEME, 0));
  p.Host = AsciiLower(takePart(u.get(), CURLUPART_HOST, 0));
  p.Port = takePart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (p.Scheme != "http" && p.Scheme != "https") {
    return Error(fmt::format("unsupported protocol scheme \"{}\"", p.Scheme));
  }
  if (p.Host.empty()) return Error("no host in URL");
  return p;
}

// "POST" -> "Post", as transport errors name the operation.
std::string opName(std::string_view method) {
  std::string s = AsciiLower(method);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

bool hasLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool sameName(std::string_view a, std::string_view b) {
  return AsciiLower(a) == AsciiLower(b);
}

void dropHeader(std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return sameName(h.first, name); });
}

bool hasHeader(const std::vector<std::pair<std::string, std::string>>& headers,
               std::string_view name) {
  for (const auto& h : headers) {
    if (sameName(h.first, name)) return true;
  }
  return false;
}

struct Hop {
  int status = 0;
  std::string Body;
  std::string Location;  // absolute target of a redirect, empty when none
  int64_t RetryAfterSeconds = 0;
  int64_t MaxBody = 0;
  bool TooLarge = false;
};

size_t appendBody(char* data, size_t size, size_t n, void* userdata) {
  auto* hop = static_cast<Hop*>(userdata);
  if (hop->MaxBody > 0 &&
      static_cast<uint64_t>(hop->Body.size()) + size * n > static_cast<uint64_t>(hop->MaxBody)) {
    hop->TooLarge = true;
    return 0;  // libcurl stops the transfer
  }
  hop->Body.append(data, size * n);
  return size * n;
}

std::string sizeText(int64_t bytes) {
  if (bytes % (int64_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

constexpr size_t kLargeBody = size_t{512} << 10;

// A peer that trickles (a byte a second) would hold a request for its whole time limit: a
// transfer slower than this for this long is given up, as a time-out. Tests shorten the time
// with BRISVANE_TEST_LOW_SPEED_SECONDS.
constexpr long kLowSpeedBytes = 1024;
constexpr long kLowSpeedSeconds = 30;

long lowSpeedSeconds() {
  static const long seconds = [] {
    const char* v = std::getenv("BRISVANE_TEST_LOW_SPEED_SECONDS");
    if (v == nullptr) return kLowSpeedSeconds;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return end != v && *end == '\0' && n > 0 ? n : kLowSpeedSeconds;
  }();
  return seconds;
}

// One transfer handle per thread, reset before every request so that no option carries over
// from the last one; what it keeps is its pool of open connections (and DNS and TLS session
// caches), so consecutive requests to the backend reuse one connection instead of connecting
// (and shaking hands) every time. Per thread rather than one pool shared through a libcurl
// share object: libcurl before 8.x does not keep a connection pool shared between threads
// safe. A thread's idle connections close when it ends.
PerThread<CURL, CurlDeleter>& threadHandles() {
  static PerThread<CURL, CurlDeleter> handles;
  return handles;
}

CURL* threadHandle() {
  return threadHandles().Get([] { return curl_easy_init(); });
}

// Clears the options once a request is done, so the handle holds no pointers into it (error
// buffer, body, header list) while it waits for the next one.
class ResetAfter {
 public:
  explicit ResetAfter(CURL* c) : c_(c) {}
  ~ResetAfter() { curl_easy_reset(c_); }
  ResetAfter(const ResetAfter&) = delete;
  ResetAfter& operator=(const ResetAfter&) = delete;

 private:
  CURL* c_;
};

Result<Hop> perform(const Request& req, const std::string* body, std::chrono::milliseconds limit,
                    int64_t maxBody, const std::string& op) {
  CURL* c = threadHandle();
  if (c == nullptr) return Error(fmt::format("{} \"{}\": cannot create transfer", op, req.Url));
  const ResetAfter reset{c};

  char errbuf[CURL_ERROR_SIZE] = {0};
  Hop hop;
  hop.MaxBody = maxBody;
  curl_easy_setopt(c, CURLOPT_URL, req.Url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
  // An announced length over the limit fails before any of the body is read.
  if (maxBody > 0) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBody));
  if (limit.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, lowSpeedSeconds());

  const std::string& m = req.Method;
  if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && body == nullptr) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (m == "POST" || body != nullptr) {
    if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
    static const std::string kEmpty;
    const std::string& data = body != nullptr ? *body : kEmpty;
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, data.c_str());
    // A large body goes out in fewer, larger writes than the default 64 KiB ones.
    if (data.size() > kLargeBody) {
      curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kLargeBody));
    }
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  curl_slist* raw = nullptr;
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add = [&](const std::string& line) {
    // The head stays the same once there is one; a failed append leaves the list as it was.
    if (curl_slist* head = curl_slist_append(raw, line.c_str())) {
      raw = head;
      if (!list) list.reset(head);
    }
  };
  for (const auto& [name, value] : req.Headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    add(value.empty() ? name + ";" : fmt::format("{}: {}", name, value));
  }
  // Without these libcurl would invent a form Content-Type and stall big bodies on
  // "Expect: 100-continue".
  if (!hasHeader(req.Headers, "Content-Type")) add("Content-Type:");
  if (!hasHeader(req.Headers, "Expect")) add("Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, raw);

  CURLcode rc = curl_easy_perform(c);
  if (hop.TooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    return Error(fmt::format("{} \"{}\": the answer exceeds the size limit of {}", op, req.Url,
                             sizeText(maxBody)));
  }
  if (rc != CURLE_OK) {
    std::string cause = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timeout : ErrorKind::other;
    return Error(fmt::format("{} \"{}\": {}", op, req.Url, cause), kind);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  hop.status = static_cast<int>(status);
  char* location = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    hop.Location = location;
  }
  curl_off_t retryAfter = 0;
  if (curl_easy_getinfo(c, CURLINFO_RETRY_AFTER, &retryAfter) == CURLE_OK && retryAfter > 0) {
    hop.RetryAfterSeconds = static_cast<int64_t>(retryAfter);
  }
  return hop;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

void CloseIdleConnections() {
  threadHandles().Reset();
}

Result<Request> NewRequest(std::string method, std::string url, std::optional<std::string> body) {
  auto parts = splitUrl(url);
  if (!parts) return Error(fmt::format("invalid URL \"{}\": {}", url, parts.error().message()));
  Request r;
  r.Method = std::move(method);
  r.Url = std::move(url);
  r.Body = std::move(body);
  return r;
}

Result<Response> Client::Do(const Request& original) const {
  globalInit();
  const std::string op = opName(original.Method.empty() ? "GET" : original.Method);
  auto parts = splitUrl(original.Url);
  if (!parts) return Error(fmt::format("{} \"{}\": {}", op, original.Url, parts.error().message()));
  for (const auto& [name, value] : original.Headers) {
    if (name.empty() || name.find(':') != std::string::npos || hasLineBreak(name) ||
        hasLineBreak(value)) {
      return Error(fmt::format("{} \"{}\": invalid header field (line break, colon or empty name)",
                               op, original.Url));
    }
  }

  // The body, which may be large, is sent from the original rather than copied.
  Request req{original.Method, original.Url, original.Headers, std::nullopt};
  const std::string* body = original.Body ? &*original.Body : nullptr;
  if (req.Method.empty()) req.Method = "GET";
  UrlParts here = *parts;
  const auto start = std::chrono::steady_clock::now();
  for (int redirects = 0;; ++redirects) {
    std::chrono::milliseconds limit{0};
    if (timeout_.count() > 0) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      limit = timeout_ - spent;
      if (limit.count() <= 0) {
        return Error(
            fmt::format("{} \"{}\": time limit of {} ms exceeded", op, req.Url, timeout_.count()),
            ErrorKind::timeout);
      }
    }
    BV_TRY_ASSIGN(Hop hop, perform(req, body, limit, maxBody_, op), "");
    if (!isRedirect(hop.status) || hop.Location.empty()) {
      return Response{hop.status, std::move(hop.Body), hop.RetryAfterSeconds};
    }
    if (redirects + 1 > kMaxRedirects) {
      return Error(
          fmt::format("{} \"{}\": stopped after {} redirects", op, req.Url, kMaxRedirects));
    }
    auto next = splitUrl(hop.Location);
    if (!next) {
      return Error(fmt::format("{} \"{}\": redirect to \"{}\" refused: {}", op, req.Url,
                               hop.Location, next.error().message()));
    }

    bool dropBody = false;
    if (hop.status == 301 || hop.status == 302 || hop.status == 303) {
      if (req.Method != "GET" && req.Method != "HEAD") {
        req.Method = "GET";
        dropBody = true;
      }
    }
    const bool otherOrigin = next->Host != here.Host || next->Port != here.Port;
    const bool downgrade = here.Scheme == "https" && next->Scheme == "http";
    if (otherOrigin || downgrade) {
      dropHeader(req.Headers, "Authorization");
      dropHeader(req.Headers, "Cookie");
      dropBody = true;
    }
    if (dropBody && body != nullptr) {
      body = nullptr;
      dropHeader(req.Headers, "Content-Type");
      dropHeader(req.Headers, "Content-Length");
    }
    req.Url = std::move(hop.Location);
    here = *next;
  }
}

}  // namespace brisvane::http
