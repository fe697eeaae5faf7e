// Login, refresh and the valid-token rule, over the backend's auth endpoints.

#include <fmt/format.h>

#include <atomic>
#include <limits>

#include "auth/token.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "http/client.hpp"

namespace brisvane::auth {
namespace {

constexpr std::chrono::milliseconds kDefaultTimeout{15000};
std::atomic<int64_t> g_timeout_ms{0};

std::chrono::milliseconds post_timeout() {
  int64_t ms = g_timeout_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : kDefaultTimeout;
}

// A text in double quotes with backslash escapes for quotes, backslashes and control bytes.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// now + expires_in - 60, saturating: a server's absurd lifetime must not wrap around.
int64_t expiry(int64_t expires_in) {
  int64_t t = unix_seconds(now());
  int64_t out = 0;
  if (__builtin_add_overflow(t, expires_in, &out)) {
    return expires_in > 0 ? std::numeric_limits<int64_t>::max()
                          : std::numeric_limits<int64_t>::min();
  }
  if (__builtin_sub_overflow(out, 60, &out)) return std::numeric_limits<int64_t>::min();
  return out;
}

Result<TokenPair> parse_envelope(std::string_view body) {
  BV_TRY_ASSIGN(Value v, json::decode(body), "");
  TokenPair pair;
  if (v.is_null()) return pair;
  if (v.kind() != Value::Kind::row) {
    return Error(fmt::format("json: cannot unmarshal {} into an object", json::json_kind(v)),
                 ErrorKind::parse);
  }
  json::RecordReader r(v.as_row());
  std::string status;  // read but never examined
  BV_TRY(r.text("status", status), "");
  const Value* data = r.find("data");
  if (data == nullptr || data->is_null()) return pair;
  if (data->kind() != Value::Kind::row) return json::wrong_kind("data", *data, "object");
  json::RecordReader d(data->as_row());
  BV_TRY(d.text("access_token", pair.AccessToken), "");
  BV_TRY(d.text("refresh_token", pair.RefreshToken), "");
  BV_TRY(d.integer("expires_in", pair.ExpiresIn), "");
  return pair;
}

std::string join_url(std::string_view base, std::string_view path) {
  std::string url(base);
  url.append(path);
  return url;
}

}  // namespace

Result<TokenPair> DecodeTokenAnswer(std::string_view body) {
  return parse_envelope(body);
}

void set_http_timeout_for_testing(std::chrono::milliseconds timeout) {
  g_timeout_ms.store(timeout.count());
}

Result<http::Request> AuthorizedRequest(const state::StateDir& dir, std::string_view baseURL,
                                        std::string_view tenant, std::string_view method,
                                        std::string_view path, std::optional<std::string> body) {
  BV_TRY_ASSIGN(std::string token, GetValidAccessToken(dir, tenant, baseURL),
                "authentication required");
  const bool has_body = body.has_value();
  std::string url(baseURL);
  url.append(path);
  BV_TRY_ASSIGN(http::Request req,
                http::NewRequest(std::string(method), std::move(url), std::move(body)), "");
  req.headers.emplace_back("Authorization", "Bearer " + token);
  if (has_body) req.headers.emplace_back("Content-Type", "application/json");
  return req;
}

Result<std::string> httpPost(const std::string& url, std::string body) {
  BV_TRY_ASSIGN(http::Request req, http::NewRequest("POST", url, std::move(body)), "");
  req.headers.emplace_back("Content-Type", "application/json");
  http::Client client(post_timeout(), http::kDefaultMaxAnswerBytes);
  BV_TRY_ASSIGN(http::Response resp, client.Do(req), "");
  if (resp.status >= 400) {
    return Error(fmt::format("HTTP {}: {}", resp.status, resp.body), ErrorKind::http_status,
                 resp.status);
  }
  return std::move(resp.body);
}

Result<TokenPair> Login(const state::StateDir& dir, std::string_view api_url,
                        std::string_view tenant, std::string_view api_key) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("api_key");
  w.string(api_key);
  w.key("name");
  w.string(tenant);
  w.end_object();

  BV_TRY_ASSIGN(std::string answer, httpPost(join_url(api_url, "/api/v1/auth/login"), body),
                "login request failed");
  BV_TRY_ASSIGN(TokenPair pair, parse_envelope(answer), "failed to parse login response");

  TokenStore store;
  store.AccessToken = pair.AccessToken;
  store.RefreshToken = pair.RefreshToken;
  store.ExpiresAt = expiry(pair.ExpiresIn);
  store.APIURL = std::string(api_url);
  store.TenantName = std::string(tenant);
  BV_TRY(SaveToken(dir, store), "failed to save token");
  return pair;
}

Result<TokenPair> Refresh(const state::StateDir& dir, std::string_view api_url,
                          std::string_view tenant, std::string_view refresh_token) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("refresh_token");
  w.string(refresh_token);
  w.end_object();

  BV_TRY_ASSIGN(std::string answer, httpPost(join_url(api_url, "/api/v1/auth/refresh"), body),
                "refresh request failed");
  BV_TRY_ASSIGN(TokenPair pair, parse_envelope(answer), "failed to parse refresh response");

  TokenStore store;
  if (auto loaded = LoadStoredToken(dir, tenant)) {
    store = std::move(*loaded);
  } else {
    store.TenantName = std::string(tenant);
    store.APIURL = std::string(api_url);
    store.RefreshToken = std::string(refresh_token);
  }
  store.AccessToken = pair.AccessToken;
  // A backend that does not rotate refresh tokens leaves the field out; the one we hold still
  // works, and storing empty text would force a new login at the next expiry.
  if (pair.RefreshToken.empty()) {
    pair.RefreshToken = store.RefreshToken;
  } else {
    store.RefreshToken = pair.RefreshToken;
  }
  store.ExpiresAt = expiry(pair.ExpiresIn);
  (void)SaveToken(dir, store);
  return pair;
}

namespace {

bool refresh_refused(const Error& err) {
  int status = err.http_status();
  return status == 400 || status == 401 || status == 403;
}

// Why a loaded token file cannot be used for `api_url` at all, or nullopt.
std::optional<std::string> unusable(const TokenStore& stored, std::string_view tenant,
                                    std::string_view api_url) {
  // Two company names can share a file name; never hand one company the other's token.
  if (stored.TenantName != tenant) {
    return fmt::format("stored token for tenant {} belongs to tenant {}", quote(tenant),
                       quote(stored.TenantName));
  }
  // A token goes only back to the backend that issued it: another one must not learn it.
  if (stored.APIURL != api_url) {
    if (stored.APIURL.empty()) {
      return fmt::format("stored token for tenant {} does not say which API URL issued it",
                         quote(tenant));
    }
    return fmt::format("stored token for tenant {} was issued by {}, not {}", quote(tenant),
                       stored.APIURL, api_url);
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> GetValidAccessToken(const state::StateDir& dir, std::string_view tenant,
                                        std::string_view api_url) {
  auto loaded = LoadStoredToken(dir, tenant);
  if (!loaded) {
    return Error(fmt::format("no stored token for tenant {}, run login first", quote(tenant)),
                 ErrorKind::not_found);
  }
  if (auto why = unusable(*loaded, tenant, api_url)) return Error(*why);
  if (unix_seconds(now()) < loaded->ExpiresAt) return std::move(loaded->AccessToken);

  auto pair = Refresh(dir, loaded->APIURL, tenant, loaded->RefreshToken);
  if (!pair) {
    // Only a refusal of the refresh token itself makes the file worthless; after a network
    // failure or a backend fault the next attempt may still succeed.
    if (refresh_refused(pair.error())) ClearToken(dir, tenant);
    return std::move(pair.error())
        .wrap(fmt::format("refresh failed for tenant {}, please login again", quote(tenant)));
  }
  return std::move(pair->AccessToken);
}

Result<std::optional<std::string>> LoginNeeded(const state::StateDir& dir, std::string_view tenant,
                                               std::string_view api_url) {
  auto loaded = LoadStoredToken(dir, tenant);
  if (!loaded) {
    if (loaded.error().is(ErrorKind::not_found)) {
      return std::optional<std::string>(
          fmt::format("no stored token for tenant {}", quote(tenant)));
    }
    return std::optional<std::string>(fmt::format("stored token for tenant {} is unreadable: {}",
                                                  quote(tenant), loaded.error().message()));
  }
  if (auto why = unusable(*loaded, tenant, api_url)) return why;
  auto token = GetValidAccessToken(dir, tenant, api_url);
  if (token) return std::optional<std::string>();
  if (refresh_refused(token.error())) return std::optional<std::string>(token.error().message());
  return std::move(token.error());
}

}  // namespace brisvane::auth
