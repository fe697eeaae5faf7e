/*
 * Works out where each state file lives, as plain path building on a home folder fixed at
 * construction. Keys pass through SafeFileName before they become part of a name, and
 * TenantFilePath then puts the name under the tokens folder or the state root. Only Create and
 * CreateTokens make folders, so they have to run before files are written there.
 */
#include "state_dir.hpp"

#include "platform/platform.hpp"

namespace brisvane::state {

namespace {

constexpr const char* kFolder = ".brisvane";
constexpr const char* kConfigFile = ".brisvane.yaml";
constexpr const char* kTokens = "tokens";

bool keepByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

const char* DescribeTenantFile(TenantFile kind) {
  switch (kind) {
    case TenantFile::token:
      return "token file";
    case TenantFile::failedRows:
      return "failed-row file";
    case TenantFile::journal:
      return "outbound journal";
    case TenantFile::pushedRows:
      return "pushed-row index folder";
    case TenantFile::status:
      return "status file";
  }
  return "file";
}

// Works on bytes, not characters: "Ömer & Co" in UTF-8 becomes "__mer___Co", the first letter
// being two bytes. Dots and slashes are replaced too, so a key cannot add a path level or an
// extension.
std::string SafeFileName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (!keepByte(static_cast<unsigned char>(c))) c = '_';
  }
  return out;
}

// The root is built from the member, as the parameter has been moved from by then; this relies on
// home_ being declared before root_.
StateDir::StateDir(std::string home)
    : home_(std::move(home)), root_(platform::join_path(home_, kFolder)) {}

Result<StateDir> StateDir::AtHome() {
  BV_TRY_ASSIGN(std::string home, platform::home_dir(), "");
  return StateDir(std::move(home));
}

std::string StateDir::ConfigFile() const {
  return platform::join_path(home_, kConfigFile);
}

std::string StateDir::Tokens() const {
  return platform::join_path(root_, kTokens);
}

std::string StateDir::File(std::string_view name) const {
  return platform::join_path(root_, std::string(name));
}

// Token and journal names contain the key whatever `several` says. For the others it decides:
// failed rows for key "north 1" go to "failed_inbound_north_1.json" with several companies, and to
// "failed_inbound.json" with one.
std::string StateDir::TenantFileName(TenantFile kind, std::string_view key, bool several) {
  switch (kind) {
    case TenantFile::token:
      return SafeFileName(key) + ".json";
    case TenantFile::failedRows:
      if (!several) return "failed_inbound.json";
      return "failed_inbound_" + SafeFileName(key) + ".json";
    case TenantFile::journal:
      return "outbound_journal_" + SafeFileName(key) + ".json";
    case TenantFile::pushedRows:
      // A relative path of two parts, not a bare name; File joins it to the root all the same.
      return platform::join_path("pushed_rows", several ? SafeFileName(key) : "default");
    case TenantFile::status:
      if (!several) return "status.json";
      return "status_" + SafeFileName(key) + ".json";
  }
  return SafeFileName(key);
}

std::string StateDir::TenantFilePath(TenantFile kind, std::string_view key, bool several) const {
  const std::string name = TenantFileName(kind, key, several);
  return kind == TenantFile::token ? platform::join_path(Tokens(), name) : File(name);
}

Status StateDir::Create() const {
  return platform::make_dirs(root_, 0755);
}

Status StateDir::CreateTokens() const {
  return platform::make_dirs(Tokens(), 0700);
}

}  // namespace brisvane::state
