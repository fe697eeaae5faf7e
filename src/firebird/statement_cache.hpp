#pragma once
// Internal: prepared statements of one attachment kept for reuse, keyed by their exact SQL
// text. A prepared statement outlives the transactions it runs in, so a lookup repeated for
// every queue item is prepared once instead of on every call.

#include <cstddef>
#include <list>
#include <string>
#include <string_view>

#include "firebird/client.hpp"

namespace brisvane::firebird::detail {

// Enough for every statement text of one apply run; a prepared statement holds server memory
// and keeps its tables from being dropped, so the cache stays small.
inline constexpr size_t kStatementCacheCapacity = 48;

struct CachedStatement {
  Ref<Firebird::IStatement> Stmt;
  unsigned Type = 0;   // isc_info_sql_stmt_*
  unsigned Flags = 0;  // IStatement::FLAG_*
  bool Writes =
      false;  // a SELECT that needs a write transaction (it calls a procedure that writes)
  explicit operator bool() const { return static_cast<bool>(Stmt); }
};

class StatementCache {
 public:
  explicit StatementCache(size_t capacity = kStatementCacheCapacity) : capacity_(capacity) {}
  ~StatementCache() { clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // Plain DML and queries. Anything else (DDL above all) is run once and never kept.
  static bool Cacheable(unsigned type);

  // The statement for exactly `sql`, removed from the cache so that no other caller can run
  // it meanwhile; empty when there is none.
  CachedStatement Take(std::string_view sql);
  // Keeps a statement that just ran successfully, as the most recently used; when full, the
  // least recently used one is freed. A statement for a text already held is freed instead.
  void Put(std::string_view sql, CachedStatement s);
  // Frees every statement. Their existence locks would otherwise make a DROP or ALTER of
  // their tables fail with "object in use", and detaching should not leave them behind.
  void clear();

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string Sql;
    CachedStatement S;
  };
  // Most recently used first. A few dozen entries: a linear search costs nothing next to a
  // round trip to the server.
  std::list<Entry> entries_;
  size_t capacity_;
};

}  // namespace brisvane::firebird::detail
