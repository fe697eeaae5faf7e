#pragma once
// Backend tokens per tenant: login with an API key, one token file per tenant under
// <state folder>/tokens, and a valid access token on demand (refreshed once it has expired).
// The tenant is always the company's configured name. Token files are not locked: two
// processes working on the same tenant each see whatever file exists at that moment.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "http/client.hpp"
#include "state/state_dir.hpp"

namespace brisvane::auth {

// The content of a token file.
struct TokenStore {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresAt = 0;  // Unix seconds from which the access token is no longer used
  std::string APIURL;     // refreshes go to this backend
  std::string TenantName;
};

// A login or refresh answer.
struct TokenPair {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresIn = 0;
};

// state::SafeFileName: ASCII letters, digits, '-' and '_' kept, every other byte '_'.
std::string sanitize(std::string_view tenant);

// <state folder>/tokens/<sanitize(tenant)>.json. Creates the folder (0700) first, ignoring a
// failure to do so.
Result<std::string> storePath(const state::StateDir& dir, std::string_view tenant);

// The stored tokens; a missing (kind not_found) or unreadable file or invalid JSON is an error.
Result<TokenStore> LoadStoredToken(const state::StateDir& dir, std::string_view tenant);
// Writes the file of store.TenantName atomically with owner-only permissions (0600).
Status SaveToken(const state::StateDir& dir, const TokenStore& store);
// Deletes the tenant's file; every failure (including no file) is ignored.
void ClearToken(const state::StateDir& dir, std::string_view tenant);

// From now on, for the rest of the process, tokens that a login or refresh gets and files
// that a refused refresh token would delete are kept in memory only, where LoadStoredToken
// finds them before the files: a dry run leaves every token file as it was.
void KeepTokensInMemory();
bool TokensInMemory();

// POST /api/v1/auth/login with the API key; stores and returns the pair.
Result<TokenPair> Login(const state::StateDir& dir, std::string_view apiUrl,
                        std::string_view tenant, std::string_view apiKey);
// POST /api/v1/auth/refresh; stores the new pair (a failure to store is ignored). An answer
// without a refresh token keeps the stored one, and the returned pair carries it.
Result<TokenPair> Refresh(const state::StateDir& dir, std::string_view apiUrl,
                          std::string_view tenant, std::string_view refreshToken);
// The stored access token while it is valid, else a refreshed one. The token file is deleted
// only when the backend refused the refresh token (status 400, 401 or 403); after a network
// failure, a time-out or another status it is kept for the next attempt. A token issued by
// another API URL than `api_url` (or by one not recorded) is never handed out nor refreshed.
// When only a new login helps (no file, an unreadable one, another tenant's or URL's) the
// error's kind is not_found.
Result<std::string> GetValidAccessToken(const state::StateDir& dir, std::string_view tenant,
                                        std::string_view apiUrl);

// Why the tenant cannot work with `api_url` until it logs in again: no usable token file, a
// token issued by another API URL, or a refresh token the backend refused. nullopt when the
// stored token is valid (refreshed first when it had expired). A failure a later attempt may
// get past (the network, a backend fault) is an error and leaves the file as it is.
Result<std::optional<std::string>> LoginNeeded(const state::StateDir& dir, std::string_view tenant,
                                               std::string_view apiUrl);

// The {"status":...,"data":{...}} answer of login and refresh (reached by the fuzz targets).
// An answer without an access token, or with status "error", is refused with its text: an
// empty token stored would be sent as "Bearer " with every request.
Result<TokenPair> DecodeTokenAnswer(std::string_view body);

// POST with Content-Type application/json under the login/refresh time limit. A status of
// 400 or above fails with "HTTP <code>: <body>" (kind http_status).
Result<std::string> httpPost(const std::string& url, std::string body);

// The company's API key from the environment, with which an unattended agent logs in again
// when its token is gone or refused, and the variables it is looked for in, named when it is
// not set.
struct EnvKey {
  std::string Value;      // empty: none is set
  std::string Variables;  // "VESKAR_API_KEY_NORTE_01 or VESKAR_API_KEY"; empty: a generic text
};

// A request to the backend for the tenant: base URL + path as they stand, "Bearer <token>"
// from GetValidAccessToken, and Content-Type application/json when there is a body. Shared by
// both backend clients. Without a valid token (none stored, another URL's, its refresh token
// refused) it logs in with the key when there is one ("authentication required: <why>; login
// with the API key from the environment failed: %w" when that fails); without a key,
// "authentication required (set <variables> and run login): %w". A network failure or a
// backend fault is "authentication required: %w", with no login attempted.
Result<http::Request> AuthorizedRequest(const state::StateDir& dir, std::string_view baseURL,
                                        std::string_view tenant, std::string_view method,
                                        std::string_view path, std::optional<std::string> body,
                                        const EnvKey& key = {});

// Sends a request built by AuthorizedRequest. A 401 answer says the backend no longer takes
// the token whatever its recorded expiry (a clock set back, a token revoked): the token is
// renewed once (refreshed, else a login with the key) and the request sent once more. The
// answer of the last attempt comes back; a renewal that fails is the error.
Result<http::Response> SendAuthorized(const state::StateDir& dir, std::string_view baseURL,
                                      std::string_view tenant, const EnvKey& key,
                                      const http::Client& client, http::Request& req);

// Time limit of login and refresh requests (15 s); tests shorten it. Zero restores it.
void SetHttpTimeoutForTesting(std::chrono::milliseconds timeout);

// Index of an earlier name whose token file would be the same as names[i]'s (same sanitize()
// result, ignoring ASCII letter case as Windows file names do), or nullopt.
std::optional<size_t> FindTokenFileClash(const std::vector<std::string>& names, size_t i);

}  // namespace brisvane::auth
