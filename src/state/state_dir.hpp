#pragma once
// Where the agent keeps its files: the configuration beside the home folder's state folder
// (<home>/.brisvane.yaml), and under <home>/.brisvane the tokens, the sync log, the sync lock
// and the files kept per company. Existing installations rely on every one of these names.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace brisvane::state {

// The files kept for each company. Two companies whose names give the same file would read
// and overwrite each other's, so the clash check goes over every kind listed here.
enum class TenantFile {
  token,       // tokens/<name>.json, keyed by the company's name
  failedRows,  // failed_inbound[_<tenant ID>].json, keyed by the tenant ID
  journal,     // outbound_journal_<name>.json, keyed by the company's name
  pushedRows,  // pushed_rows/<tenant ID>/ (or pushed_rows/default for a lone company), a folder
  status,      // status[_<tenant ID>].json: the last cycle's outcome, keyed by the tenant ID
};
// Kept in every mode; the pushed-row index only when changed rows only is on, so its clash
// is checked only then.
inline constexpr TenantFile kTenantFiles[] = {TenantFile::token, TenantFile::failedRows,
                                              TenantFile::journal, TenantFile::status};

// "token file", "failed-row file", "outbound journal", "pushed-row index folder",
// "status file".
const char* DescribeTenantFile(TenantFile kind);

// A name made safe for a file name, byte by byte: ASCII letters, digits, '-' and '_' kept,
// every other byte '_'.
std::string SafeFileName(std::string_view name);

class StateDir {
 public:
  // The folders under `home`; nothing is created.
  explicit StateDir(std::string home);
  // Under the user's home folder; fails when it is unknown.
  static Result<StateDir> AtHome();

  const std::string& Home() const { return home_; }
  // <home>/.brisvane.yaml
  std::string ConfigFile() const;
  // <home>/.brisvane
  const std::string& Root() const { return root_; }
  // <home>/.brisvane/tokens
  std::string Tokens() const;
  // <home>/.brisvane/<name>
  std::string File(std::string_view name) const;

  // The file of `kind` for the company whose name or tenant ID (as the kind says) is `key`.
  // `several`: more than one company is configured (a single company keeps the plain
  // failed-row file).
  std::string TenantFilePath(TenantFile kind, std::string_view key, bool several = false) const;
  // The same file's name within its folder.
  static std::string TenantFileName(TenantFile kind, std::string_view key, bool several = false);

  // Creates <home>/.brisvane (0755) when missing.
  Status Create() const;
  // Creates <home>/.brisvane/tokens (0700, owner only) when missing.
  Status CreateTokens() const;

  bool operator==(const StateDir&) const = default;

 private:
  std::string home_;
  std::string root_;
};

}  // namespace brisvane::state
