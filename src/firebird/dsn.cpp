// Taking the connection string apart. Its values are inserted without escaping, so the
// password may hold any of the separators; the host part decides where it ends.
#include <fmt/format.h>

#include <charconv>

#include "firebird/connection.hpp"

namespace brisvane::firebird {
namespace {

bool parsePort(std::string_view s, int& port) {
  if (s.empty() || s.size() > 5) return false;
  int v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || v < 1 || v > 65535) return false;
  port = v;
  return true;
}

// "host:port/database" (host may be "[v6]"); fills the parts on a match.
bool parseHostPart(std::string_view s, DsnParts& p) {
  std::string_view host;
  size_t after;
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    host = s.substr(1, close - 1);
    if (host.find_first_of("[]/@") != std::string_view::npos) return false;
    after = close + 1;
    if (after >= s.size() || s[after] != ':') return false;
  } else {
    after = s.find(':');
    if (after == std::string_view::npos || after == 0) return false;
    host = s.substr(0, after);
    if (host.find_first_of("/@[]") != std::string_view::npos) return false;
  }
  size_t slash = s.find('/', after + 1);
  if (slash == std::string_view::npos) return false;
  int port = 0;
  if (!parsePort(s.substr(after + 1, slash - after - 1), port)) return false;
  p.Host = std::string(host);
  p.Port = port;
  p.database = std::string(s.substr(slash + 1));
  return true;
}

Status parseOptions(std::string_view opts, DsnParts& p) {
  while (!opts.empty()) {
    size_t amp = opts.find('&');
    std::string_view kv = opts.substr(0, amp);
    opts = amp == std::string_view::npos ? std::string_view{} : opts.substr(amp + 1);
    size_t eq = kv.find('=');
    std::string_view key = kv.substr(0, eq);
    if (eq == std::string_view::npos || key != "charset") {
      return Error(fmt::format("unsupported connection string option \"{}\"", key));
    }
    p.Charset = std::string(kv.substr(eq + 1));
  }
  return ok();
}

}  // namespace

Result<DsnParts> ParseDsn(std::string_view dsn) {
  DsnParts p;
  // Options follow the last '?', but only when that tail reads as options: a '?' may also be
  // part of the password or the database path.
  size_t q = dsn.rfind('?');
  if (q != std::string_view::npos && dsn.substr(q + 1).starts_with("charset=")) {
    BV_TRY(parseOptions(dsn.substr(q + 1), p), "");
    dsn = dsn.substr(0, q);
  }
  size_t colon = dsn.find(':');
  if (colon == std::string_view::npos) {
    return Error("invalid connection string: expected user:password@host:port/database");
  }
  p.User = std::string(dsn.substr(0, colon));
  std::string_view rest = dsn.substr(colon + 1);
  for (size_t at = rest.rfind('@'); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : rest.rfind('@', at - 1)) {
    if (parseHostPart(rest.substr(at + 1), p)) {
      p.Password = std::string(rest.substr(0, at));
      if (p.User.empty()) return Error("invalid connection string: empty user name");
      if (p.database.empty()) return Error("invalid connection string: empty database");
      return p;
    }
  }
  return Error("invalid connection string: expected user:password@host:port/database");
}

std::string ClientPath(const DsnParts& p) {
  if (p.Host.find(':') != std::string::npos) {
    return fmt::format("[{}]/{}:{}", p.Host, p.Port, p.database);
  }
  return fmt::format("{}/{}:{}", p.Host, p.Port, p.database);
}

}  // namespace brisvane::firebird
