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
  const bool v6 = p->Host.find(':') != std::string::npos;
  // Always with the option, as the configuration writes it: without it, a password that
  // holds "?charset=" would be read as the option.
  std::string again =
      fmt::format("{}:{}@{}{}{}:{}/{}?charset={}", p->User, p->Password, v6 ? "[" : "", p->Host,
                  v6 ? "]" : "", p->Port, p->database, p->Charset);
  auto q = firebird::ParseDsn(again);
  Check(q.has_value(), "a rebuilt connection string does not parse");
  Check(q->User == p->User && q->Password == p->Password && q->Host == p->Host &&
            q->Port == p->Port && q->database == p->database && q->Charset == p->Charset,
        "connection string round trip changed the parts");
}

}  // namespace brisvane::fuzz
