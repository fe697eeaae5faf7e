#pragma once
// The dev backend's state and endpoints, independent of the HTTP server: one call per request,
// under one lock. Every tenant (the name a company logs in with) has its own queue, stored
// rows, rejected rows, heartbeats and acknowledgements; everything is kept in memory and
// written to the output folder after each change.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/value.hpp"

namespace brisvane::devbackend {

struct Options {
  std::string Host = "127.0.0.1";
  int Port = 8080;  // 0: any free port
  std::string fixtures;
  std::string Out = "devbackend-out";
  int64_t TokenLifetime = 3600;  // seconds, sent as expires_in
};

// What the fixtures folder holds, read once at start.
struct Fixtures {
  std::string SyncConfig;          // JSON array: the "data" of GET /api/v1/sync/config
  std::string TaskStatuses;        // JSON array
  std::string AllowedTechnicians;  // JSON array
  std::vector<Row> Queue;          // queue.json: items handed to every tenant
  std::map<std::string, std::vector<Row>> TenantQueues;  // queue_<tenant file name>.json
  // required_fields.json: backend table -> fields a pushed row must hold (not null, not blank).
  std::map<std::string, std::vector<std::string>> Required;
  std::map<std::string, std::string> ApiKeys;  // api_keys.json: tenant -> key (optional)
  // From the sync configuration: backend table -> its primary key fields, used to replace a
  // stored row when the same record is pushed again.
  std::map<std::string, std::vector<std::string>> PrimaryKeys;
};

// The fixtures folder's files; every one but sync_config.json may be missing.
Result<Fixtures> LoadFixtures(const std::string& dir);

// A tenant name as a file name: ASCII letters, digits, '-' and '_' kept, every other byte '_'
// (the rule of the agent's token files).
std::string SafeName(std::string_view tenant);

struct Response {
  int status = 200;
  std::string Body;
  std::string tenant;   // the tenant the request belonged to, when known
  std::string Summary;  // a few words for the request log
};

class Backend {
 public:
  Backend(Options opts, Fixtures fixtures);

  // One request. `target` is the path with its query.
  Response Handle(std::string_view method, std::string_view path, std::string_view target,
                  std::string_view authorization, std::string_view body);

  // The readable summary of everything received so far (also written to <out>/summary.txt).
  std::string Summary() const;

 private:
  struct Token {
    std::string tenant;
    int64_t Expires = 0;  // Unix seconds
  };
  struct QueueItem {
    std::string id;
    Row Item;
    int64_t HandedOut = 0;
  };
  struct Applied {
    std::string queue_id, table, record_id;
    std::string firebird_id;  // the key an insert produced, or the record the item changed
    bool Existing = false;    // the item named a record already in Firebird
  };
  struct TableCount {
    int64_t Received = 0, Accepted = 0, Rejected = 0;
  };
  struct Tenant {
    std::string name;
    bool QueueLoaded = false;
    std::vector<QueueItem> Queue;  // pending
    std::vector<Applied> applied;
    std::set<std::string> Retried;  // queue ids reported for retry at least once
    std::map<std::string, TableCount> Counts;
    // Stored rows per table, keyed by the record's key (see storeRow).
    std::map<std::string, std::map<std::string, Row>> Tables;
    std::vector<Row> Rejected;  // {"table","error","row"}
    std::vector<Row> Heartbeats;
    std::vector<Row> Acks;
  };

  Response login(std::string_view body);
  Response refresh(std::string_view body);
  Response push(Tenant& t, std::string_view body);
  Response heartbeat(Tenant& t, std::string_view body);
  Response fetchQueue(Tenant& t, std::string_view target);
  Response ack(Tenant& t, std::string_view body);

  std::string issue(const std::string& tenant);  // a login/refresh answer body
  Tenant& tenant(const std::string& name);
  void loadQueue(Tenant& t);
  void storeRow(Tenant& t, const std::string& table, const Row& row);
  std::optional<std::string> rejectReason(const std::string& table, const Row& row) const;

  // Output folder (report.cpp).
  void writeTenant(const Tenant& t) const;
  void writeSummary() const;
  std::string summaryLocked() const;

  Options opts_;
  Fixtures fx_;
  mutable std::mutex mu_;
  uint64_t serial_ = 0;
  std::map<std::string, Token> access_;
  std::map<std::string, Token> refresh_;
  std::map<std::string, Tenant> tenants_;  // by name
};

}  // namespace brisvane::devbackend
