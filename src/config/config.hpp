#pragma once
// The agent's configuration: ".brisvane.yaml" (read, never written) plus two kinds of
// environment variables (the Firebird password and the backend API keys).

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "state/state_dir.hpp"

namespace brisvane::config {

struct FirebirdConfig {
  std::string Host;
  int Port = 0;
  std::string User;
};

struct CompanyConfig {
  std::string Name;
  std::string TenantID;
  std::string Database;

  // The company's backend API key: VESKAR_API_KEY_<sanitized TenantID>, else VESKAR_API_KEY.
  std::string APIKey() const;
};

struct Config {
  std::string APIURL;
  int Interval = 0;
  FirebirdConfig Firebird;
  std::vector<CompanyConfig> Companies;
  // Largest JSON answer taken from the backend and largest image downloaded, in bytes; the
  // file gives them in MiB (max_answer_size_mib, max_image_size_mib).
  int64_t MaxAnswerBytes = int64_t{64} << 20;
  int64_t MaxImageBytes = int64_t{32} << 20;
  // inbound.changed_rows_only: read and push only rows changed since the last cycle;
  // inbound.full_push_hours: read and compare every row at least this often (0: never).
  bool ChangedRowsOnly = false;
  int FullPushHours = 24;
  // inbound.max_push_bytes: a push body is cut before its 1,000 rows when it would pass this.
  int64_t MaxPushBytes = int64_t{8} << 20;
  // outbound.redelivery_hours: the longest time the backend may hand out a queue item again;
  // the outbound journal keeps what applying such an item once needs for that long.
  int RedeliveryHours = 7 * 24;
  // The file read ("" when none was found), and what in it looked wrong without stopping the
  // load: each unknown key with its line and the key probably meant.
  std::string Path;
  std::vector<std::string> Warnings;

  bool IsConfigured() const;
  // "user:password@host:port/database?charset=NONE", the password from FB_PASSWORD or the
  // installation's fallback.
  std::string FirebirdDSN(const std::string& database) const;
};

// Reads the first configuration file found (home folder, then working directory), applies
// the defaults and the top-level Firebird fallbacks, and drops a trailing "/" of api_url (the
// request paths begin with one). A missing file is not an error; invalid YAML, a value of the
// wrong kind, or a company without name, tenant_id or database is, naming the file.
Result<Config> Load(const state::StateDir& dir);
// Whether the configuration file of the home folder (dir.ConfigFile()) is there.
bool Exists(const state::StateDir& dir);

// Byte by byte: a-z upper-cased, A-Z and 0-9 kept, everything else '_'.
std::string sanitizeEnvName(std::string_view s);

}  // namespace brisvane::config
