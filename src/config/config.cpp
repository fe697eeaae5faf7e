#include "config/config.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/yaml_limits.hpp"
#include "core/strings.hpp"
#include "platform/platform.hpp"

#ifndef BRISVANE_DEFAULT_FB_PASSWORD
#error "BRISVANE_DEFAULT_FB_PASSWORD must be set by the build"
#endif

namespace brisvane::config {

namespace {

constexpr const char* kBaseName = ".brisvane";
constexpr const char* kExtensions[] = {"json",  "toml",   "yaml", "yml",    "properties", "props",
                                       "prop",  "hcl",    "tfvars", "dotenv", "env",        "ini"};
constexpr const char* kDefaultAPIURL = "http://127.0.0.1:8080";
constexpr const char* kDefaultFirebirdHost = "127.0.0.1";
constexpr int kDefaultFirebirdPort = 3050;
constexpr const char* kDefaultFirebirdUser = "SYSDBA";
constexpr int kDefaultInterval = 300;

// A file (not a folder) exists at the path.
bool is_file(const std::string& path) {
  auto info = platform::stat_path(path);
  return info && !info->is_dir;
}

std::optional<std::string> find_config_file(const std::string& home) {
  for (const std::string& dir : {home, std::string(".")}) {
    for (const char* ext : kExtensions) {
      std::string p = platform::join_path(dir, fmt::format("{}.{}", kBaseName, ext));
      if (is_file(p)) return p;
    }
    std::string p = platform::join_path(dir, kBaseName);
    if (is_file(p)) return p;
  }
  return std::nullopt;
}

// Keys are matched without regard to case: every mapping key is lower-cased on reading.
YAML::Node lower_keys(const YAML::Node& n) {
  if (n.IsMap()) {
    YAML::Node out(YAML::NodeType::Map);
    for (const auto& kv : n) {
      std::string key = kv.first.IsScalar() ? ascii_lower(kv.first.Scalar()) : std::string();
      out[key] = lower_keys(kv.second);
    }
    return out;
  }
  if (n.IsSequence()) {
    YAML::Node out(YAML::NodeType::Sequence);
    for (const auto& e : n) out.push_back(lower_keys(e));
    return out;
  }
  // A copy, not the node itself: putting a node of the read document into the new tree
  // would merge the whole document's node store into it, once per company.
  if (!n.IsScalar()) return n.IsNull() ? YAML::Node(YAML::NodeType::Null) : n;
  YAML::Node copy(n.Scalar());
  copy.SetTag(n.Tag());
  return copy;
}

std::string_view node_type(const YAML::Node& n) {
  if (n.IsMap()) return "map";
  if (n.IsSequence()) return "slice";
  if (n.IsNull()) return "nil";
  return "string";
}

// A text field: a scalar as written; null leaves the field as it is.
Status decode_text(const YAML::Node& n, std::string_view name, std::string& out) {
  if (!n || n.IsNull()) return ok();
  if (!n.IsScalar()) {
    return Error(fmt::format("'{}' expected type 'string', got unconvertible type '{}'", name,
                             node_type(n)));
  }
  out = n.Scalar();
  return ok();
}

bool parse_int(std::string_view s, int& out) {
  s = trim_space(s);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  long long v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty() && v >= INT32_MIN &&
      v <= INT32_MAX) {
    out = static_cast<int>(v);
    return true;
  }
  // A YAML float such as 300.0 is taken by its whole part, as a weakly typed decoder does.
  double d = 0;
  auto rf = std::from_chars(s.data(), s.data() + s.size(), d);
  if (rf.ec == std::errc() && rf.ptr == s.data() + s.size() && !s.empty() && std::isfinite(d) &&
      d >= INT32_MIN && d <= INT32_MAX) {
    out = static_cast<int>(d);
    return true;
  }
  return false;
}

// An integer field: a number, also when quoted; null leaves the field as it is.
Status decode_int(const YAML::Node& n, std::string_view name, int& out) {
  if (!n || n.IsNull()) return ok();
  if (!n.IsScalar()) {
    return Error(fmt::format("'{}' expected type 'int', got unconvertible type '{}'", name,
                             node_type(n)));
  }
  if (!parse_int(n.Scalar(), out)) {
    return Error(fmt::format("cannot parse '{}' as int: \"{}\" is not a number", name, n.Scalar()));
  }
  return ok();
}

// A size limit in MiB: a whole number of at least 1; null leaves the default.
Status decode_mib(const YAML::Node& n, std::string_view name, int64_t& bytes) {
  int mib = 0;
  if (!n || n.IsNull()) return ok();
  BV_TRY(decode_int(n, name, mib), "");
  if (mib < 1) return Error(fmt::format("'{}' must be at least 1 (MiB), got {}", name, mib));
  bytes = int64_t{mib} << 20;
  return ok();
}

Status decode(const YAML::Node& root, Config& cfg) {
  if (!root || root.IsNull()) return ok();
  BV_TRY(decode_text(root["api_url"], "api_url", cfg.APIURL), "");
  BV_TRY(decode_int(root["interval"], "interval", cfg.Interval), "");
  BV_TRY(decode_mib(root["max_answer_size_mib"], "max_answer_size_mib", cfg.MaxAnswerBytes), "");
  BV_TRY(decode_mib(root["max_image_size_mib"], "max_image_size_mib", cfg.MaxImageBytes), "");
  if (YAML::Node fb = root["firebird"]; fb && !fb.IsNull()) {
    if (!fb.IsMap()) {
      return Error(fmt::format("'firebird' expected a map, got '{}'", node_type(fb)));
    }
    BV_TRY(decode_text(fb["firebird_host"], "firebird.firebird_host", cfg.Firebird.Host), "");
    BV_TRY(decode_int(fb["firebird_port"], "firebird.firebird_port", cfg.Firebird.Port), "");
    BV_TRY(decode_text(fb["firebird_user"], "firebird.firebird_user", cfg.Firebird.User), "");
  }
  if (YAML::Node cs = root["companies"]; cs && !cs.IsNull()) {
    if (!cs.IsSequence()) {
      return Error(fmt::format("'companies': source data must be an array or slice, got {}",
                               node_type(cs)));
    }
    for (size_t i = 0; i < cs.size(); ++i) {
      const YAML::Node c = cs[i];
      CompanyConfig cc;
      std::string prefix = fmt::format("companies[{}]", i);
      if (c && !c.IsNull()) {
        if (!c.IsMap()) {
          return Error(fmt::format("'{}' expected a map, got '{}'", prefix, node_type(c)));
        }
        BV_TRY(decode_text(c["name"], prefix + ".name", cc.Name), "");
        BV_TRY(decode_text(c["tenant_id"], prefix + ".tenant_id", cc.TenantID), "");
        BV_TRY(decode_text(c["database"], prefix + ".database", cc.Database), "");
      }
      cfg.Companies.push_back(std::move(cc));
    }
  }
  return ok();
}

// The top-level value of a key: the file's when it has a scalar there, else the default.
std::string top_level_text(const YAML::Node& root, const char* key, const char* def) {
  if (root && root.IsMap()) {
    YAML::Node n = root[key];
    if (n && n.IsScalar()) return n.Scalar();
  }
  return def;
}

int top_level_int(const YAML::Node& root, const char* key, int def) {
  if (root && root.IsMap()) {
    YAML::Node n = root[key];
    if (n && n.IsScalar()) {
      int v = 0;
      return parse_int(n.Scalar(), v) ? v : 0;
    }
  }
  return def;
}

constexpr std::string_view kTopKeys[] = {
    "api_url",       "interval",      "firebird",           "companies",         "firebird_host",
    "firebird_port", "firebird_user", "max_answer_size_mib", "max_image_size_mib"};
constexpr std::string_view kFirebirdKeys[] = {"firebird_host", "firebird_port", "firebird_user"};
constexpr std::string_view kCompanyKeys[] = {"name", "tenant_id", "database"};

int line_of(const YAML::Node& n) {
  return n.Mark().line + 1;
}

// One warning per key of the map that no field reads; `where` names the map for the reader.
void unknown_keys(const YAML::Node& map, std::span<const std::string_view> known,
                  std::string_view where, const std::string& path, std::vector<std::string>& out) {
  if (!map.IsMap()) return;
  for (const auto& kv : map) {
    if (!kv.first.IsScalar()) continue;
    std::string key = ascii_lower(kv.first.Scalar());
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    std::string text = fmt::format("unknown key '{}'{} in {} line {}", kv.first.Scalar(), where,
                                   path, line_of(kv.first));
    if (auto near = nearest_word(key, known); !near.empty()) {
      text += fmt::format("; did you mean '{}'?", near);
    }
    out.push_back(std::move(text));
  }
}

std::vector<std::string> check_keys(const YAML::Node& raw, const std::string& path) {
  std::vector<std::string> out;
  if (!raw.IsMap()) return out;
  unknown_keys(raw, kTopKeys, "", path, out);
  for (const auto& kv : raw) {
    if (!kv.first.IsScalar()) continue;
    std::string key = ascii_lower(kv.first.Scalar());
    if (key == "firebird") unknown_keys(kv.second, kFirebirdKeys, " under firebird", path, out);
    if (key == "companies" && kv.second.IsSequence()) {
      size_t n = 0;
      for (const YAML::Node& entry : kv.second) {
        unknown_keys(entry, kCompanyKeys, fmt::format(" in company entry {}", ++n), path, out);
      }
    }
  }
  return out;
}

// A company the agent could not sync: named by its position, its name if it has one, and
// its line, with the missing keys.
Status check_companies(const YAML::Node& raw, const Config& cfg, const std::string& path) {
  std::vector<int> lines;
  for (const auto& kv : raw) {
    if (!kv.first.IsScalar() || ascii_lower(kv.first.Scalar()) != "companies") continue;
    lines.clear();
    if (kv.second.IsSequence()) {
      for (const YAML::Node& entry : kv.second) lines.push_back(line_of(entry));
    }
  }
  for (size_t i = 0; i < cfg.Companies.size(); ++i) {
    const CompanyConfig& c = cfg.Companies[i];
    std::vector<std::string_view> missing;
    if (trim_space(c.Name).empty()) missing.push_back("name");
    if (trim_space(c.TenantID).empty()) missing.push_back("tenant_id");
    if (trim_space(c.Database).empty()) missing.push_back("database");
    if (missing.empty()) continue;
    std::string entry = fmt::format("company entry {}", i + 1);
    if (!trim_space(c.Name).empty()) entry += fmt::format(" ({})", c.Name);
    int line = i < lines.size() ? lines[i] : 0;
    return Error(fmt::format("{} in {} line {} has no {}; every company needs name, tenant_id "
                             "and database",
                             entry, path, line, fmt::join(missing, ", ")),
                 ErrorKind::parse);
  }
  return ok();
}

// What a YAML message means for someone editing the file by hand.
std::string yaml_hint(const YAML::Exception& ex, std::string_view text) {
  std::string_view what = ex.what();
  if (what.find("unknown escape character") != std::string_view::npos) {
    return "; write Windows paths in single quotes: 'C:\\data\\NORTE.FDB'";
  }
  // The reader's words for a tab in the indentation vary with where it stands.
  size_t line_start = 0;
  for (int line = 0; line < ex.mark.line && line_start != std::string_view::npos; ++line) {
    line_start = text.find('\n', line_start);
    if (line_start != std::string_view::npos) ++line_start;
  }
  if (ex.mark.line >= 0 && line_start != std::string_view::npos) {
    for (size_t i = line_start; i < text.size() && (text[i] == ' ' || text[i] == '\t'); ++i) {
      if (text[i] == '\t') return "; indent with spaces, not tabs";
    }
  }
  return "";
}

}  // namespace

Result<Config> Load() {
  BV_TRY_ASSIGN(state::StateDir dir, state::StateDir::AtHome(), "");
  return Load(dir);
}

Result<Config> Load(const state::StateDir& dir) {
  const std::string& home = dir.Home();

  Config cfg;
  cfg.APIURL = kDefaultAPIURL;
  cfg.Interval = kDefaultInterval;

  YAML::Node root;
  if (auto path = find_config_file(home)) {
    cfg.Path = *path;
    BV_TRY_ASSIGN(std::string text, platform::read_file(*path), "");
    YAML::Node raw;
    try {
      raw = YAML::Load(text);
      if (Status st = CheckYamlAliases(raw, text.size()); !st) {
        return Error(fmt::format("While parsing config: {}: {}", *path, st.error().message()),
                     ErrorKind::parse);
      }
      root = lower_keys(raw);
    } catch (const YAML::Exception& ex) {
      return Error(
          fmt::format("While parsing config: {}: {}{}", *path, ex.what(), yaml_hint(ex, text)),
          ErrorKind::parse);
    }
    if (root && !root.IsNull() && !root.IsMap()) {
      return Error(fmt::format("While parsing config: {}: the top level is a {}, not a mapping",
                               *path, node_type(root)),
                   ErrorKind::parse);
    }
    try {
      if (Status st = decode(root, cfg); !st) {
        return st.error().wrap(*path).wrap("error parsing config");
      }
      cfg.Warnings = check_keys(raw, *path);
      BV_TRY(check_companies(raw, cfg, *path), "error in config");
    } catch (const YAML::Exception& ex) {
      return Error(ex.what()).wrap(*path).wrap("error parsing config");
    }
  }

  while (!cfg.APIURL.empty() && cfg.APIURL.back() == '/') cfg.APIURL.pop_back();
  if (cfg.Firebird.Host.empty()) {
    cfg.Firebird.Host = top_level_text(root, "firebird_host", kDefaultFirebirdHost);
  }
  if (cfg.Firebird.Port == 0) {
    cfg.Firebird.Port = top_level_int(root, "firebird_port", kDefaultFirebirdPort);
  }
  if (cfg.Firebird.User.empty()) {
    cfg.Firebird.User = top_level_text(root, "firebird_user", kDefaultFirebirdUser);
  }
  return cfg;
}

std::string ConfigPath() {
  auto dir = state::StateDir::AtHome();
  return dir ? dir->ConfigFile() : state::StateDir("").ConfigFile();
}

bool Exists() { return platform::stat_path(ConfigPath()).has_value(); }

bool Config::IsConfigured() const {
  return !Firebird.Host.empty() && !Firebird.User.empty() && !Companies.empty();
}

std::string Config::FirebirdDSN(const std::string& database) const {
  std::string password = platform::get_env("FB_PASSWORD").value_or("");
  if (password.empty()) password = BRISVANE_DEFAULT_FB_PASSWORD;
  return fmt::format("{}:{}@{}:{}/{}?charset=NONE", Firebird.User, password, Firebird.Host,
                     Firebird.Port, database);
}

std::string sanitizeEnvName(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      c = '_';
    }
  }
  return out;
}

std::string CompanyConfig::APIKey() const {
  std::string specific =
      platform::get_env("VESKAR_API_KEY_" + sanitizeEnvName(TenantID)).value_or("");
  if (!specific.empty()) return specific;
  return platform::get_env("VESKAR_API_KEY").value_or("");
}

}  // namespace brisvane::config
