// Connection strings: any text parses or fails cleanly; parsed parts put back together give
// the same parts again.
#include <fmt/format.h>

#include "firebird/connection.hpp"
#include "targets.hpp"

namespace brisvane::fuzz {

void ConnectionString(std::string_view data) {
  auto p = firebird::ParseDsn(data);
  if (!p) return;
  (void)firebird::ClientPath(*p);
  const bool v6 = p->host.find(':') != std::string::npos;
  // Always with the option, as the configuration writes it: without it, a password that
  // holds "?charset=" would be read as the option.
  std::string again =
      fmt::format("{}:{}@{}{}{}:{}/{}?charset={}", p->user, p->password, v6 ? "[" : "", p->host,
                  v6 ? "]" : "", p->port, p->database, p->charset);
  auto q = firebird::ParseDsn(again);
  Check(q.has_value(), "a rebuilt connection string does not parse");
  Check(q->user == p->user && q->password == p->password && q->host == p->host &&
            q->port == p->port && q->database == p->database && q->charset == p->charset,
        "connection string round trip changed the parts");
}

}  // namespace brisvane::fuzz
