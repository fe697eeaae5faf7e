#include "firebird/statement_cache.hpp"

namespace brisvane::firebird::detail {

namespace {

// Freed where it is dropped: an error here changes nothing for the caller, and a statement
// whose free failed is still released by its owner.
void dropStatement(Ref<Firebird::IStatement>& stmt) {
  FbStatus st;
  (void)FreeStatement(stmt, st);
}

}  // namespace

bool StatementCache::Cacheable(unsigned type) {
  switch (type) {
    case isc_info_sql_stmt_select:
    case isc_info_sql_stmt_insert:
    case isc_info_sql_stmt_update:
    case isc_info_sql_stmt_delete:
    case isc_info_sql_stmt_select_for_upd:
    case isc_info_sql_stmt_exec_procedure:
      return true;
    default:
      return false;
  }
}

CachedStatement StatementCache::Take(std::string_view sql) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->Sql == sql) {
      CachedStatement s = std::move(it->S);
      entries_.erase(it);
      return s;
    }
  }
  return {};
}

void StatementCache::Put(std::string_view sql, CachedStatement s) {
  if (!s) return;
  if (capacity_ == 0) {
    dropStatement(s.Stmt);
    return;
  }
  for (const Entry& e : entries_) {
    if (e.Sql == sql) {
      dropStatement(s.Stmt);
      return;
    }
  }
  while (entries_.size() >= capacity_) {
    dropStatement(entries_.back().S.Stmt);
    entries_.pop_back();
  }
  entries_.push_front(Entry{std::string(sql), std::move(s)});
}

void StatementCache::clear() {
  for (Entry& e : entries_) dropStatement(e.S.Stmt);
  entries_.clear();
}

}  // namespace brisvane::firebird::detail
