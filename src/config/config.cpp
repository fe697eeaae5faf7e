#include "config/config.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/yaml_reader.hpp"
#include "core/strings.hpp"
#include "platform/platform.hpp"

#ifndef BRISVANE_DEFAULT_FB_PASSWORD
#error "BRISVANE_DEFAULT_FB_PASSWORD must be set by the build"
#endif

namespace brisvane::config {

namespace {

constexpr const char* kBaseName = ".brisvane";
constexpr const char* kExtensions[] = {"json", "toml", "yaml",   "yml",    "properties", "props",
                                       "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};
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

using yaml::Node;

// Keys are matched without regard to case.
bool key_is(const Node& key, std::string_view want) {
  if (!key.IsScalar()) return false;
  std::string_view k = key.Scalar();
  if (k.size() != want.size()) return false;
  for (size_t i = 0; i < k.size(); ++i) {
    char c = k[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

// The value of a key of a mapping, the last one when the key is repeated.
std::optional<Node> field(const Node& map, std::string_view key) {
  std::optional<Node> found;
  if (!map.IsMap()) return found;
  for (size_t i = 0, n = map.size(); i < n; ++i) {
    if (key_is(map.key(i), key)) found = map.value(i);
  }
  return found;
}

std::string_view node_type(const Node& n) {
  if (n.IsMap()) return "map";
  if (n.IsSequence()) return "slice";
  if (n.IsNull()) return "nil";
  return "string";
}

// A text field: a scalar as written; null leaves the field as it is.
Status decode_text(const std::optional<Node>& n, std::string_view name, std::string& out) {
  if (!n || n->IsNull()) return ok();
  if (!n->IsScalar()) {
    return Error(fmt::format("'{}' expected type 'string', got unconvertible type '{}'", name,
                             node_type(*n)));
  }
  out = n->Scalar();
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
Status decode_int(const std::optional<Node>& n, std::string_view name, int& out) {
  if (!n || n->IsNull()) return ok();
  if (!n->IsScalar()) {
    return Error(
        fmt::format("'{}' expected type 'int', got unconvertible type '{}'", name, node_type(*n)));
  }
  if (!parse_int(n->Scalar(), out)) {
    return Error(
        fmt::format("cannot parse '{}' as int: \"{}\" is not a number", name, n->Scalar()));
  }
  return ok();
}

// A yes/no field: YAML's spellings of true and false, also when quoted, and 1 or 0.
Status decode_bool(const std::optional<Node>& n, std::string_view name, bool& out) {
  if (!n || n->IsNull()) return ok();
  if (!n->IsScalar()) {
    return Error(
        fmt::format("'{}' expected type 'bool', got unconvertible type '{}'", name, node_type(*n)));
  }
  const std::string v = ascii_lower(trim_space(n->Scalar()));
  if (v == "true" || v == "yes" || v == "on" || v == "1") {
    out = true;
  } else if (v == "false" || v == "no" || v == "off" || v == "0") {
    out = false;
  } else {
    return Error(
        fmt::format("cannot parse '{}' as bool: \"{}\" is not true or false", name, n->Scalar()));
  }
  return ok();
}

// A size limit in MiB: a whole number of at least 1; null leaves the default.
Status decode_mib(const std::optional<Node>& n, std::string_view name, int64_t& bytes) {
  int mib = 0;
  if (!n || n->IsNull()) return ok();
  BV_TRY(decode_int(n, name, mib), "");
  if (mib < 1) return Error(fmt::format("'{}' must be at least 1 (MiB), got {}", name, mib));
  bytes = int64_t{mib} << 20;
  return ok();
}

Status decode(const Node& root, Config& cfg) {
  if (root.IsNull()) return ok();
  BV_TRY(decode_text(field(root, "api_url"), "api_url", cfg.APIURL), "");
  BV_TRY(decode_int(field(root, "interval"), "interval", cfg.Interval), "");
  BV_TRY(decode_mib(field(root, "max_answer_size_mib"), "max_answer_size_mib", cfg.MaxAnswerBytes),
         "");
  BV_TRY(decode_mib(field(root, "max_image_size_mib"), "max_image_size_mib", cfg.MaxImageBytes),
         "");
  if (auto in = field(root, "inbound"); in && !in->IsNull()) {
    if (!in->IsMap()) {
      return Error(fmt::format("'inbound' expected a map, got '{}'", node_type(*in)));
    }
    BV_TRY(decode_bool(field(*in, "changed_rows_only"), "inbound.changed_rows_only",
                       cfg.ChangedRowsOnly),
           "");
    BV_TRY(decode_int(field(*in, "full_push_hours"), "inbound.full_push_hours", cfg.FullPushHours),
           "");
    if (cfg.FullPushHours < 0) {
      return Error(
          fmt::format("'inbound.full_push_hours' must be at least 0, got {}", cfg.FullPushHours));
    }
  }
  if (auto fb = field(root, "firebird"); fb && !fb->IsNull()) {
    if (!fb->IsMap()) {
      return Error(fmt::format("'firebird' expected a map, got '{}'", node_type(*fb)));
    }
    BV_TRY(decode_text(field(*fb, "firebird_host"), "firebird.firebird_host", cfg.Firebird.Host),
           "");
    BV_TRY(decode_int(field(*fb, "firebird_port"), "firebird.firebird_port", cfg.Firebird.Port),
           "");
    BV_TRY(decode_text(field(*fb, "firebird_user"), "firebird.firebird_user", cfg.Firebird.User),
           "");
  }
  if (auto cs = field(root, "companies"); cs && !cs->IsNull()) {
    if (!cs->IsSequence()) {
      return Error(fmt::format("'companies': source data must be an array or slice, got {}",
                               node_type(*cs)));
    }
    cfg.Companies.reserve(cs->size());
    for (size_t i = 0; i < cs->size(); ++i) {
      const Node c = cs->item(i);
      CompanyConfig& cc = cfg.Companies.emplace_back();
      if (c.IsNull()) continue;
      if (!c.IsMap()) {
        return Error(fmt::format("'companies[{}]' expected a map, got '{}'", i, node_type(c)));
      }
      // One pass over the entry's keys; the names of the fields are only built for a message.
      std::optional<Node> name, tenant, database;
      for (size_t k = 0, n = c.size(); k < n; ++k) {
        const Node key = c.key(k);
        if (key_is(key, "name")) {
          name = c.value(k);
        } else if (key_is(key, "tenant_id")) {
          tenant = c.value(k);
        } else if (key_is(key, "database")) {
          database = c.value(k);
        }
      }
      const auto text = [i](const std::optional<Node>& n, const char* key, std::string& out) {
        if (n && n->IsScalar()) {
          out = n->Scalar();
          return ok();
        }
        if (!n || n->IsNull()) return ok();
        return decode_text(n, fmt::format("companies[{}].{}", i, key), out);
      };
      BV_TRY(text(name, "name", cc.Name), "");
      BV_TRY(text(tenant, "tenant_id", cc.TenantID), "");
      BV_TRY(text(database, "database", cc.Database), "");
    }
  }
  return ok();
}

// The top-level value of a key: the file's when it has a scalar there, else the default.
std::string top_level_text(const Node& root, const char* key, const char* def) {
  if (auto n = field(root, key); n && n->IsScalar()) return std::string(n->Scalar());
  return def;
}

int top_level_int(const Node& root, const char* key, int def) {
  if (auto n = field(root, key); n && n->IsScalar()) {
    int v = 0;
    return parse_int(n->Scalar(), v) ? v : 0;
  }
  return def;
}

constexpr std::string_view kTopKeys[] = {"api_url",
                                         "interval",
                                         "firebird",
                                         "companies",
                                         "firebird_host",
                                         "firebird_port",
                                         "firebird_user",
                                         "max_answer_size_mib",
                                         "max_image_size_mib",
                                         "inbound"};
constexpr std::string_view kFirebirdKeys[] = {"firebird_host", "firebird_port", "firebird_user"};
constexpr std::string_view kInboundKeys[] = {"changed_rows_only", "full_push_hours"};
constexpr std::string_view kCompanyKeys[] = {"name", "tenant_id", "database"};

// One warning per key of the map that no field reads; `where` names the map for the reader.
template <class Where>
void unknown_keys(const Node& map, std::span<const std::string_view> known, const Where& where,
                  const std::string& path, std::vector<std::string>& out) {
  if (!map.IsMap()) return;
  for (size_t i = 0, n = map.size(); i < n; ++i) {
    const Node k = map.key(i);
    if (!k.IsScalar()) continue;
    if (std::any_of(known.begin(), known.end(), [&](std::string_view w) { return key_is(k, w); })) {
      continue;
    }
    std::string key = ascii_lower(k.Scalar());
    std::string text =
        fmt::format("unknown key '{}'{} in {} line {}", k.Scalar(), where(), path, k.Line());
    if (auto near = nearest_word(key, known); !near.empty()) {
      text += fmt::format("; did you mean '{}'?", near);
    }
    out.push_back(std::move(text));
  }
}

std::vector<std::string> check_keys(const Node& raw, const std::string& path) {
  std::vector<std::string> out;
  if (!raw.IsMap()) return out;
  unknown_keys(
      raw, kTopKeys, [] { return ""; }, path, out);
  for (size_t i = 0, n = raw.size(); i < n; ++i) {
    const Node key = raw.key(i), value = raw.value(i);
    if (key_is(key, "firebird")) {
      unknown_keys(
          value, kFirebirdKeys, [] { return " under firebird"; }, path, out);
    }
    if (key_is(key, "inbound")) {
      unknown_keys(
          value, kInboundKeys, [] { return " under inbound"; }, path, out);
    }
    if (key_is(key, "companies") && value.IsSequence()) {
      for (size_t e = 0; e < value.size(); ++e) {
        unknown_keys(
            value.item(e), kCompanyKeys, [e] { return fmt::format(" in company entry {}", e + 1); },
            path, out);
      }
    }
  }
  return out;
}

// A company the agent could not sync: named by its position, its name if it has one, and
// its line, with the missing keys.
Status check_companies(const Node& raw, const Config& cfg, const std::string& path) {
  const auto companies = field(raw, "companies");
  for (size_t i = 0; i < cfg.Companies.size(); ++i) {
    const CompanyConfig& c = cfg.Companies[i];
    std::vector<std::string_view> missing;
    if (trim_space(c.Name).empty()) missing.push_back("name");
    if (trim_space(c.TenantID).empty()) missing.push_back("tenant_id");
    if (trim_space(c.Database).empty()) missing.push_back("database");
    if (missing.empty()) continue;
    std::string entry = fmt::format("company entry {}", i + 1);
    if (!trim_space(c.Name).empty()) entry += fmt::format(" ({})", c.Name);
    int line = companies && companies->IsSequence() && i < companies->size()
                   ? companies->item(i).Line()
                   : 0;
    return Error(fmt::format("{} in {} line {} has no {}; every company needs name, tenant_id "
                             "and database",
                             entry, path, line, fmt::join(missing, ", ")),
                 ErrorKind::parse);
  }
  return ok();
}

// What a YAML message means for someone editing the file by hand.
std::string yaml_hint(std::string_view what, int line, std::string_view text) {
  if (what.find("unknown escape character") != std::string_view::npos ||
      what.find("expected hexdecimal number") != std::string_view::npos) {
    return "; write Windows paths in single quotes: 'C:\\data\\NORTE.FDB'";
  }
  // The reader's words for a tab in the indentation vary with where it stands.
  size_t line_start = 0;
  for (int l = 0; l < line && line_start != std::string_view::npos; ++l) {
    line_start = text.find('\n', line_start);
    if (line_start != std::string_view::npos) ++line_start;
  }
  if (line >= 0 && line_start != std::string_view::npos) {
    for (size_t i = line_start; i < text.size() && (text[i] == ' ' || text[i] == '\t'); ++i) {
      if (text[i] == '\t') return "; indent with spaces, not tabs";
    }
  }
  return "";
}

}  // namespace

Result<Config> Load(const state::StateDir& dir) {
  const std::string& home = dir.Home();

  Config cfg;
  cfg.APIURL = kDefaultAPIURL;
  cfg.Interval = kDefaultInterval;

  yaml::Document doc;
  if (auto path = find_config_file(home)) {
    cfg.Path = *path;
    BV_TRY_ASSIGN(std::string text, platform::read_file(*path), "");
    int syntaxLine = -1;
    auto parsed = yaml::Parse(text, &syntaxLine);
    if (!parsed) {
      const std::string& what = parsed.error().message();
      return Error(fmt::format("While parsing config: {}: {}{}", *path, what,
                               syntaxLine >= 0 ? yaml_hint(what, syntaxLine, text) : ""),
                   ErrorKind::parse);
    }
    doc = std::move(*parsed);
    const Node root = doc.root();
    if (!root.IsNull() && !root.IsMap()) {
      return Error(fmt::format("While parsing config: {}: the top level is a {}, not a mapping",
                               *path, node_type(root)),
                   ErrorKind::parse);
    }
    if (Status st = decode(root, cfg); !st) {
      return st.error().wrap(*path).wrap("error parsing config");
    }
    cfg.Warnings = check_keys(root, *path);
    BV_TRY(check_companies(root, cfg, *path), "error in config");
  }
  const Node root = doc.root();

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

bool Exists(const state::StateDir& dir) {
  return platform::stat_path(dir.ConfigFile()).has_value();
}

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
