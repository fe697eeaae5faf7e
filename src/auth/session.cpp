// Login, refresh and the valid-token rule, over the backend's auth endpoints.

#include <fmt/format.h>

#include <atomic>
#include <limits>

#include "auth/token.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "http/client.hpp"

namespace brisvane::auth {
namespace {

constexpr std::chrono::milliseconds kDefaultTimeout{15000};
std::atomic<int64_t> gTimeoutMs{0};

std::chrono::milliseconds postTimeout() {
  int64_t ms = gTimeoutMs.load();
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
int64_t expiry(int64_t expiresIn) {
  int64_t t = UnixSeconds(Now());
  int64_t out = 0;
  if (__builtin_add_overflow(t, expiresIn, &out)) {
    return expiresIn > 0 ? std::numeric_limits<int64_t>::max()
                         : std::numeric_limits<int64_t>::min();
  }
  if (__builtin_sub_overflow(out, 60, &out)) return std::numeric_limits<int64_t>::min();
  return out;
}

// The answer as an error quotes it: one line, at most a few hundred bytes.
std::string answerText(std::string_view body) {
  constexpr size_t kMax = 300;
  std::string out(body.substr(0, kMax));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  if (body.size() > kMax) out += "…";
  return out;
}

struct TokenAnswer {
  std::string status;
  TokenPair Pair;
};

Result<TokenAnswer> parseEnvelope(std::string_view body) {
  BV_TRY_ASSIGN(Value v, json::Decode(body), "");
  TokenAnswer a;
  BV_TRY_ASSIGN(const Value* data, json::EnvelopeData(v), "");
  if (v.kind() == Value::Kind::row) {
    BV_TRY(json::RecordReader(v.AsRow()).Text("status", a.status), "");
  }
  if (data == nullptr) return a;
  if (data->kind() != Value::Kind::row) return json::WrongKind("data", *data, "object");
  json::RecordReader d(data->AsRow());
  BV_TRY(d.Text("access_token", a.Pair.AccessToken), "");
  BV_TRY(d.Text("refresh_token", a.Pair.RefreshToken), "");
  BV_TRY(d.Integer("expires_in", a.Pair.ExpiresIn), "");
  return a;
}

// An answer that gives no token is a refusal, however it is worded: stored, its empty token
// would go out as "Bearer " with every request.
Result<TokenPair> tokenOf(TokenAnswer a, std::string_view body) {
  if (a.status == "error") {
    return Error(fmt::format("the backend answered with status \"error\": {}", answerText(body)));
  }
  if (a.Pair.AccessToken.empty()) {
    return Error(fmt::format("the answer holds no access token: {}", answerText(body)));
  }
  return std::move(a.Pair);
}

std::string joinUrl(std::string_view base, std::string_view path) {
  std::string url(base);
  url.append(path);
  return url;
}

bool refreshRefused(const Error& err) {
  int status = err.HttpStatus();
  return status == 400 || status == 401 || status == 403;
}

// No token file, a token of another tenant or URL, a refresh token the backend refused.
bool needsLogin(const Error& err) {
  return err.Is(ErrorKind::not_found) || refreshRefused(err);
}

// The token cannot be had (`why`): an unattended agent logs in with the environment's key;
// without one the operator is told which variables to set, wherever in the cycle this is.
Result<std::string> loginWithKey(const state::StateDir& dir, std::string_view apiUrl,
                                 std::string_view tenant, const EnvKey& key, Error why) {
  if (key.Value.empty()) {
    return std::move(why).wrap(fmt::format(
        "authentication required (set {} and run login)",
        key.Variables.empty() ? "VESKAR_API_KEY_<TENANT> or VESKAR_API_KEY" : key.Variables));
  }
  auto pair = Login(dir, apiUrl, tenant, key.Value);
  if (!pair) {
    return std::move(pair.error())
        .wrap(fmt::format(
            "authentication required: {}; login with the API key from the environment failed",
            why.message()));
  }
  return std::move(pair->AccessToken);
}

}  // namespace

Result<TokenPair> DecodeTokenAnswer(std::string_view body) {
  BV_TRY_ASSIGN(TokenAnswer a, parseEnvelope(body), "");
  return tokenOf(std::move(a), body);
}

void SetHttpTimeoutForTesting(std::chrono::milliseconds timeout) {
  gTimeoutMs.store(timeout.count());
}

Result<http::Request> AuthorizedRequest(const state::StateDir& dir, std::string_view baseURL,
                                        std::string_view tenant, std::string_view method,
                                        std::string_view path, std::optional<std::string> body,
                                        const EnvKey& key) {
  auto valid = GetValidAccessToken(dir, tenant, baseURL);
  if (!valid) {
    // A network failure or a backend fault may pass by the next request: logging in then
    // would only wait out a second time limit.
    if (needsLogin(valid.error())) {
      valid = loginWithKey(dir, baseURL, tenant, key, std::move(valid.error()));
    } else {
      return std::move(valid.error()).wrap("authentication required");
    }
  }
  BV_TRY_ASSIGN(std::string token, std::move(valid), "");
  const bool hasBody = body.has_value();
  std::string url(baseURL);
  url.append(path);
  BV_TRY_ASSIGN(http::Request req,
                http::NewRequest(std::string(method), std::move(url), std::move(body)), "");
  req.Headers.emplace_back("Authorization", "Bearer " + token);
  if (hasBody) req.Headers.emplace_back("Content-Type", "application/json");
  return req;
}

Result<std::string> httpPost(const std::string& url, std::string body) {
  BV_TRY_ASSIGN(http::Request req, http::NewRequest("POST", url, std::move(body)), "");
  req.Headers.emplace_back("Content-Type", "application/json");
  http::Client client(postTimeout(), http::kDefaultMaxAnswerBytes);
  BV_TRY_ASSIGN(http::Response resp, client.Do(req), "");
  if (resp.status >= 400) {
    return Error(fmt::format("HTTP {}: {}", resp.status, resp.Body), ErrorKind::http_status,
                 resp.status);
  }
  return std::move(resp.Body);
}

Result<TokenPair> Login(const state::StateDir& dir, std::string_view apiUrl,
                        std::string_view tenant, std::string_view apiKey) {
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.key("api_key");
  w.String(apiKey);
  w.key("name");
  w.String(tenant);
  w.EndObject();

  BV_TRY_ASSIGN(std::string answer, httpPost(joinUrl(apiUrl, "/api/v1/auth/login"), body),
                "login request failed");
  BV_TRY_ASSIGN(TokenAnswer decoded, parseEnvelope(answer), "failed to parse login response");
  BV_TRY_ASSIGN(TokenPair pair, tokenOf(std::move(decoded), answer), "login refused");

  TokenStore store;
  store.AccessToken = pair.AccessToken;
  store.RefreshToken = pair.RefreshToken;
  store.ExpiresAt = expiry(pair.ExpiresIn);
  store.APIURL = std::string(apiUrl);
  store.TenantName = std::string(tenant);
  BV_TRY(SaveToken(dir, store), "failed to save token");
  return pair;
}

Result<TokenPair> Refresh(const state::StateDir& dir, std::string_view apiUrl,
                          std::string_view tenant, std::string_view refreshToken) {
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.key("refresh_token");
  w.String(refreshToken);
  w.EndObject();

  BV_TRY_ASSIGN(std::string answer, httpPost(joinUrl(apiUrl, "/api/v1/auth/refresh"), body),
                "refresh request failed");
  BV_TRY_ASSIGN(TokenAnswer decoded, parseEnvelope(answer), "failed to parse refresh response");
  BV_TRY_ASSIGN(TokenPair pair, tokenOf(std::move(decoded), answer), "refresh refused");

  TokenStore store;
  if (auto loaded = LoadStoredToken(dir, tenant)) {
    store = std::move(*loaded);
  } else {
    store.TenantName = std::string(tenant);
    store.APIURL = std::string(apiUrl);
    store.RefreshToken = std::string(refreshToken);
  }
  store.AccessToken = pair.AccessToken;
  const bool rotated = !pair.RefreshToken.empty() && pair.RefreshToken != refreshToken;
  // A backend that does not rotate refresh tokens leaves the field out; the one we hold still
  // works, and storing empty text would force a new login at the next expiry.
  if (pair.RefreshToken.empty()) {
    pair.RefreshToken = store.RefreshToken;
  } else {
    store.RefreshToken = pair.RefreshToken;
  }
  store.ExpiresAt = expiry(pair.ExpiresIn);
  (void)SaveToken(dir, store);
  if (rotated && TokensInMemory()) {
    // A backend that takes each refresh token once now refuses the stored one.
    Plog(
        "⚠ {}: the token was refreshed in memory only and the backend gave a new refresh "
        "token; should it no longer take the stored one, the next cycle logs in again with the "
        "API key (or run login)",
        tenant);
  }
  return pair;
}

namespace {

// Why a loaded token file cannot be used for `api_url` at all, or nullopt.
std::optional<std::string> unusable(const TokenStore& stored, std::string_view tenant,
                                    std::string_view apiUrl) {
  // Two company names can share a file name; never hand one company the other's token.
  if (stored.TenantName != tenant) {
    return fmt::format("stored token for tenant {} belongs to tenant {}", quote(tenant),
                       quote(stored.TenantName));
  }
  // A token goes only back to the backend that issued it: another one must not learn it.
  if (stored.APIURL != apiUrl) {
    if (stored.APIURL.empty()) {
      return fmt::format("stored token for tenant {} does not say which API URL issued it",
                         quote(tenant));
    }
    return fmt::format("stored token for tenant {} was issued by {}, not {}", quote(tenant),
                       stored.APIURL, apiUrl);
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> GetValidAccessToken(const state::StateDir& dir, std::string_view tenant,
                                        std::string_view apiUrl) {
  auto loaded = LoadStoredToken(dir, tenant);
  if (!loaded) {
    if (loaded.error().Is(ErrorKind::not_found)) {
      return Error(fmt::format("no stored token for tenant {}", quote(tenant)),
                   ErrorKind::not_found);
    }
    // Unusable as it stands (not JSON, a FIFO or a link in its place): what a new login
    // replaces, named.
    return Error(fmt::format("stored token for tenant {} is unreadable: {}", quote(tenant),
                             loaded.error().message()),
                 ErrorKind::not_found);
  }
  if (auto why = unusable(*loaded, tenant, apiUrl)) return Error(*why, ErrorKind::not_found);
  if (UnixSeconds(Now()) < loaded->ExpiresAt) return std::move(loaded->AccessToken);

  auto pair = Refresh(dir, loaded->APIURL, tenant, loaded->RefreshToken);
  if (!pair) {
    // Only a refusal of the refresh token itself makes the file worthless; after a network
    // failure or a backend fault the next attempt may still succeed.
    if (refreshRefused(pair.error())) ClearToken(dir, tenant);
    return std::move(pair.error())
        .wrap(fmt::format("refresh failed for tenant {}, please login again", quote(tenant)));
  }
  return std::move(pair->AccessToken);
}

Result<std::optional<std::string>> LoginNeeded(const state::StateDir& dir, std::string_view tenant,
                                               std::string_view apiUrl) {
  auto loaded = LoadStoredToken(dir, tenant);
  if (!loaded) {
    if (loaded.error().Is(ErrorKind::not_found)) {
      return std::optional<std::string>(
          fmt::format("no stored token for tenant {}", quote(tenant)));
    }
    return std::optional<std::string>(fmt::format("stored token for tenant {} is unreadable: {}",
                                                  quote(tenant), loaded.error().message()));
  }
  if (auto why = unusable(*loaded, tenant, apiUrl)) return why;
  auto token = GetValidAccessToken(dir, tenant, apiUrl);
  if (token) return std::optional<std::string>();
  if (refreshRefused(token.error())) return std::optional<std::string>(token.error().message());
  return std::move(token.error());
}

namespace {

// A new access token whatever the stored one's expiry says: refreshed, else logged in with
// the key.
Result<std::string> renewAccessToken(const state::StateDir& dir, std::string_view tenant,
                                     std::string_view apiUrl, const EnvKey& key) {
  auto loaded = LoadStoredToken(dir, tenant);
  if (!loaded) return loginWithKey(dir, apiUrl, tenant, key, std::move(loaded.error()));
  if (auto why = unusable(*loaded, tenant, apiUrl)) {
    return loginWithKey(dir, apiUrl, tenant, key, Error(*why, ErrorKind::not_found));
  }
  auto pair = Refresh(dir, apiUrl, tenant, loaded->RefreshToken);
  if (pair) return std::move(pair->AccessToken);
  if (refreshRefused(pair.error())) ClearToken(dir, tenant);
  return loginWithKey(
      dir, apiUrl, tenant, key,
      std::move(pair.error())
          .wrap(fmt::format("refresh failed for tenant {}, please login again", quote(tenant))));
}

}  // namespace

Result<http::Response> SendAuthorized(const state::StateDir& dir, std::string_view baseURL,
                                      std::string_view tenant, const EnvKey& key,
                                      const http::Client& client, http::Request& req) {
  BV_TRY_ASSIGN(http::Response resp, client.Do(req), "");
  if (resp.status != 401) return resp;
  auto token = renewAccessToken(dir, tenant, baseURL, key);
  if (!token) {
    return Error(fmt::format("the backend refused the token (HTTP 401: {}) and no new one could "
                             "be had: {}",
                             answerText(resp.Body), token.error().message()),
                 ErrorKind::http_status, 401);
  }
  for (auto& [name, value] : req.Headers) {
    if (name == "Authorization") value = "Bearer " + *token;
  }
  return client.Do(req);
}

}  // namespace brisvane::auth
