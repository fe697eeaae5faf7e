/*
 * Finds the settings file, reads it as YAML and turns it into a Config, with the environment
 * consulted only later, when a connection string or an API key is asked for. Load drives the work:
 * findConfigFile picks one path, decode copies values over the defaults, checkKeys collects
 * warnings, and checkCompanies refuses incomplete entries. Those steps share the parsed tree and
 * depend on their order, since checkCompanies compares what decode stored with the nodes it came
 * from. The first error ends the load, while unknown keys only add warnings. Firebird settings
 * still unset after decoding are filled last, from top-level keys and then from constants.
 */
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
// The Firebird defaults are not put into the Config before decoding, unlike the API URL and the
// interval. Load needs the fields still empty or 0 to see that the firebird section did not set
// them.
constexpr const char* kDefaultFirebirdHost = "127.0.0.1";
constexpr int kDefaultFirebirdPort = 3050;
constexpr const char* kDefaultFirebirdUser = "SYSDBA";
constexpr int kDefaultInterval = 300;

// A file (not a folder) exists at the path.
bool isFile(const std::string& path) {
  auto info = platform::stat_path(path);
  return info && !info->is_dir;
}

// All names in the home folder are tried before any in the working directory, so a home file wins
// even when its extension comes later in the list. The name without an extension is the last
// resort in each folder.
std::optional<std::string> findConfigFile(const std::string& home) {
  for (const std::string& dir : {home, std::string(".")}) {
    for (const char* ext : kExtensions) {
      std::string p = platform::join_path(dir, fmt::format("{}.{}", kBaseName, ext));
      if (isFile(p)) return p;
    }
    std::string p = platform::join_path(dir, kBaseName);
    if (isFile(p)) return p;
  }
  return std::nullopt;
}

using yaml::Node;

// Keys are matched without regard to case.
bool keyIs(const Node& key, std::string_view want) {
  // Must come before Scalar() is used: a sequence, mapping or null used as a key gives an empty
  // text there, which is not a name to compare.
  if (!key.IsScalar()) return false;
  std::string_view k = key.Scalar();
  if (k.size() != want.size()) return false;
  for (size_t i = 0; i < k.size(); ++i) {
    char c = k[i];
    // Only A-Z of the file's key are folded and `want` is compared as it stands, so the names
    // passed in must be lower case. "API_URL" matches "api_url", but a `want` of "API_URL" would
    // match nothing.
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
    // No early exit on a match: going on to the end is what lets a later duplicate replace an
    // earlier one.
    if (keyIs(map.key(i), key)) found = map.value(i);
  }
  return found;
}

// Names the kind of a node for error messages. Scalars carry no type of their own in the tree, so
// a number or a yes/no value is also reported as "string".
std::string_view nodeType(const Node& n) {
  if (n.IsMap()) return "map";
  if (n.IsSequence()) return "slice";
  if (n.IsNull()) return "nil";
  return "string";
}

// A text field: a scalar as written; null leaves the field as it is.
Status decodeText(const std::optional<Node>& n, std::string_view name, std::string& out) {
  if (!n || n->IsNull()) return ok();
  if (!n->IsScalar()) {
    return Error(fmt::format("'{}' expected type 'string', got unconvertible type '{}'", name,
                             nodeType(*n)));
  }
  // A quoted "" is a scalar and not null, so it does replace the current value with an empty text,
  // whereas a key with nothing after it changes nothing.
  out = n->Scalar();
  return ok();
}

// Tries a whole number first and then a floating-point one, and writes `out` only on success. "
// +300 " gives 300; "300.0" stops the first attempt at the dot and gives 300 through the second;
// "300x" fails both because characters are left over.
bool parseInt(std::string_view s, int& out) {
  s = TrimSpace(s);
  // std::from_chars does not accept a leading plus sign, so it is taken off first.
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
  // from_chars also reads "inf" and "nan", and converting a double outside the range of int is
  // undefined, so both tests must pass before the cast below.
  if (rf.ec == std::errc() && rf.ptr == s.data() + s.size() && !s.empty() && std::isfinite(d) &&
      d >= INT32_MIN && d <= INT32_MAX) {
    out = static_cast<int>(d);
    return true;
  }
  return false;
}

// An integer field: a number, also when quoted; null leaves the field as it is.
Status decodeInt(const std::optional<Node>& n, std::string_view name, int& out) {
  if (!n || n->IsNull()) return ok();
  if (!n->IsScalar()) {
    return Error(
        fmt::format("'{}' expected type 'int', got unconvertible type '{}'", name, nodeType(*n)));
  }
  if (!parseInt(n->Scalar(), out)) {
    return Error(
        fmt::format("cannot parse '{}' as int: \"{}\" is not a number", name, n->Scalar()));
  }
  return ok();
}

// A yes/no field: YAML's spellings of true and false, also when quoted, and 1 or 0.
Status decodeBool(const std::optional<Node>& n, std::string_view name, bool& out) {
  if (!n || n->IsNull()) return ok();
  if (!n->IsScalar()) {
    return Error(
        fmt::format("'{}' expected type 'bool', got unconvertible type '{}'", name, nodeType(*n)));
  }
  // The tree keeps quoted and plain words alike as text, so true, "true" and " TRUE " all arrive
  // at the same comparison.
  const std::string v = AsciiLower(TrimSpace(n->Scalar()));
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
Status decodeMib(const std::optional<Node>& n, std::string_view name, int64_t& bytes) {
  int mib = 0;
  // Null has to be caught here although decodeInt accepts it too: `mib` would stay 0 and the lower
  // bound below would reject a field that was merely left blank.
  if (!n || n->IsNull()) return ok();
  BV_TRY(decodeInt(n, name, mib), "");
  if (mib < 1) return Error(fmt::format("'{}' must be at least 1 (MiB), got {}", name, mib));
  // Widened before the shift, because 2048 MiB is already 2147483648 bytes, one more than an int
  // can hold. The largest int shifted by 20 bits still fits in int64_t.
  bytes = int64_t{mib} << 20;
  return ok();
}

// Copies the values of the tree into `cfg`, which must already hold the defaults, since an absent
// or null key leaves its field untouched. It stops at the first bad value, so `cfg` may be partly
// filled when an error is returned.
Status decode(const Node& root, Config& cfg) {
  if (root.IsNull()) return ok();
  BV_TRY(decodeText(field(root, "api_url"), "api_url", cfg.APIURL), "");
  BV_TRY(decodeInt(field(root, "interval"), "interval", cfg.Interval), "");
  BV_TRY(decodeMib(field(root, "max_answer_size_mib"), "max_answer_size_mib", cfg.MaxAnswerBytes),
         "");
  BV_TRY(decodeMib(field(root, "max_image_size_mib"), "max_image_size_mib", cfg.MaxImageBytes), "");
  // A section header with nothing under it, such as a bare "inbound:", is null and counts as
  // absent; a section of some other kind is an error.
  if (auto in = field(root, "inbound"); in && !in->IsNull()) {
    if (!in->IsMap()) {
      return Error(fmt::format("'inbound' expected a map, got '{}'", nodeType(*in)));
    }
    BV_TRY(decodeBool(field(*in, "changed_rows_only"), "inbound.changed_rows_only",
                      cfg.ChangedRowsOnly),
           "");
    BV_TRY(decodeInt(field(*in, "full_push_hours"), "inbound.full_push_hours", cfg.FullPushHours),
           "");
    if (cfg.FullPushHours < 0) {
      return Error(
          fmt::format("'inbound.full_push_hours' must be at least 0, got {}", cfg.FullPushHours));
    }
    if (auto mb = field(*in, "max_push_bytes"); mb && !mb->IsNull()) {
      // Decoded into a local int because decodeInt writes an int and the field is wider. Null is
      // excluded above, as the 0 set here would fail the minimum.
      int bytes = 0;
      BV_TRY(decodeInt(mb, "inbound.max_push_bytes", bytes), "");
      // Below this not even a small row fits beside the body's frame.
      if (bytes < 1024) {
        return Error(
            fmt::format("'inbound.max_push_bytes' must be at least 1024 (bytes), got {}", bytes));
      }
      cfg.MaxPushBytes = bytes;
    }
  }
  if (auto out = field(root, "outbound"); out && !out->IsNull()) {
    if (!out->IsMap()) {
      return Error(fmt::format("'outbound' expected a map, got '{}'", nodeType(*out)));
    }
    BV_TRY(decodeInt(field(*out, "redelivery_hours"), "outbound.redelivery_hours",
                     cfg.RedeliveryHours),
           "");
    if (cfg.RedeliveryHours < 1) {
      return Error(fmt::format("'outbound.redelivery_hours' must be at least 1, got {}",
                               cfg.RedeliveryHours));
    }
  }
  if (auto fb = field(root, "firebird"); fb && !fb->IsNull()) {
    if (!fb->IsMap()) {
      return Error(fmt::format("'firebird' expected a map, got '{}'", nodeType(*fb)));
    }
    BV_TRY(decodeText(field(*fb, "firebird_host"), "firebird.firebird_host", cfg.Firebird.Host),
           "");
    BV_TRY(decodeInt(field(*fb, "firebird_port"), "firebird.firebird_port", cfg.Firebird.Port), "");
    BV_TRY(decodeText(field(*fb, "firebird_user"), "firebird.firebird_user", cfg.Firebird.User),
           "");
  }
  if (auto cs = field(root, "companies"); cs && !cs->IsNull()) {
    if (!cs->IsSequence()) {
      return Error(
          fmt::format("'companies': source data must be an array or slice, got {}", nodeType(*cs)));
    }
    cfg.Companies.reserve(cs->size());
    for (size_t i = 0; i < cs->size(); ++i) {
      const Node c = cs->Item(i);
      // Added before the null check so that entry i of the file is always element i of Companies.
      // A blank entry therefore stays as an empty company, which checkCompanies then reports with
      // its position and line.
      CompanyConfig& cc = cfg.Companies.emplace_back();
      if (c.IsNull()) continue;
      if (!c.IsMap()) {
        return Error(fmt::format("'companies[{}]' expected a map, got '{}'", i, nodeType(c)));
      }
      // One pass over the entry's keys; the names of the fields are only built for a message.
      std::optional<Node> name, tenant, database;
      for (size_t k = 0, n = c.size(); k < n; ++k) {
        const Node key = c.key(k);
        if (keyIs(key, "name")) {
          name = c.value(k);
        } else if (keyIs(key, "tenant_id")) {
          tenant = c.value(k);
        } else if (keyIs(key, "database")) {
          database = c.value(k);
        }
      }
      // Handles scalars and absent or null values itself and calls decodeText only for a map or a
      // sequence, where the call is certain to fail and the formatted field name is needed for the
      // message.
      const auto text = [i](const std::optional<Node>& n, const char* key, std::string& out) {
        if (n && n->IsScalar()) {
          out = n->Scalar();
          return ok();
        }
        if (!n || n->IsNull()) return ok();
        return decodeText(n, fmt::format("companies[{}].{}", i, key), out);
      };
      BV_TRY(text(name, "name", cc.Name), "");
      BV_TRY(text(tenant, "tenant_id", cc.TenantID), "");
      BV_TRY(text(database, "database", cc.Database), "");
    }
  }
  return ok();
}

// The top-level value of a key: the file's when it has a scalar there, else the default.
std::string topLevelText(const Node& root, const char* key, const char* def) {
  if (auto n = field(root, key); n && n->IsScalar()) return std::string(n->Scalar());
  return def;
}

// The default applies only when the key is absent or not a scalar; a scalar that parseInt cannot
// read gives 0 instead.
int topLevelInt(const Node& root, const char* key, int def) {
  if (auto n = field(root, key); n && n->IsScalar()) {
    int v = 0;
    return parseInt(n->Scalar(), v) ? v : 0;
  }
  return def;
}

// Each key that decode or the fallbacks in Load read must be listed in these tables, or a valid
// setting draws a warning. The entries must be lower case for keyIs, and they are also the
// candidates for the "did you mean" suggestion.
constexpr std::string_view kTopKeys[] = {"api_url",
                                         "interval",
                                         "firebird",
                                         "companies",
                                         "firebird_host",
                                         "firebird_port",
                                         "firebird_user",
                                         "max_answer_size_mib",
                                         "max_image_size_mib",
                                         "inbound",
                                         "outbound"};
constexpr std::string_view kFirebirdKeys[] = {"firebird_host", "firebird_port", "firebird_user"};
constexpr std::string_view kInboundKeys[] = {"changed_rows_only", "full_push_hours",
                                             "max_push_bytes"};
constexpr std::string_view kOutboundKeys[] = {"redelivery_hours"};
constexpr std::string_view kCompanyKeys[] = {"name", "tenant_id", "database"};

// One warning per key of the map that no field reads; `where` names the map for the reader.
template <class Where>
void unknownKeys(const Node& map, std::span<const std::string_view> known, const Where& where,
                 const std::string& path, std::vector<std::string>& out) {
  if (!map.IsMap()) return;
  for (size_t i = 0, n = map.size(); i < n; ++i) {
    const Node k = map.key(i);
    if (!k.IsScalar()) continue;
    if (std::any_of(known.begin(), known.end(), [&](std::string_view w) { return keyIs(k, w); })) {
      continue;
    }
    // Lower-cased because the known words are, so that a difference in case does not count as a
    // misspelling; the message still shows the key as written.
    std::string key = AsciiLower(k.Scalar());
    std::string text =
        fmt::format("unknown key '{}'{} in {} line {}", k.Scalar(), where(), path, k.Line());
    if (auto near = NearestWord(key, known); !near.empty()) {
      text += fmt::format("; did you mean '{}'?", near);
    }
    out.push_back(std::move(text));
  }
}

// Walks every key instead of using field(), so when a section appears twice both copies are
// checked, even though decode takes its values from the last one only.
std::vector<std::string> checkKeys(const Node& raw, const std::string& path) {
  std::vector<std::string> out;
  if (!raw.IsMap()) return out;
  unknownKeys(
      raw, kTopKeys, [] { return ""; }, path, out);
  for (size_t i = 0, n = raw.size(); i < n; ++i) {
    const Node key = raw.key(i), value = raw.value(i);
    if (keyIs(key, "firebird")) {
      unknownKeys(
          value, kFirebirdKeys, [] { return " under firebird"; }, path, out);
    }
    if (keyIs(key, "inbound")) {
      unknownKeys(
          value, kInboundKeys, [] { return " under inbound"; }, path, out);
    }
    if (keyIs(key, "outbound")) {
      unknownKeys(
          value, kOutboundKeys, [] { return " under outbound"; }, path, out);
    }
    if (keyIs(key, "companies") && value.IsSequence()) {
      for (size_t e = 0; e < value.size(); ++e) {
        // The entry number counts from 1, the same way checkCompanies numbers entries, so warnings
        // and errors about one company agree.
        unknownKeys(
            value.Item(e), kCompanyKeys, [e] { return fmt::format(" in company entry {}", e + 1); },
            path, out);
      }
    }
  }
  return out;
}

// A company the agent could not sync: named by its position, its name if it has one, and
// its line, with the missing keys.
Status checkCompanies(const Node& raw, const Config& cfg, const std::string& path) {
  const auto companies = field(raw, "companies");
  for (size_t i = 0; i < cfg.Companies.size(); ++i) {
    const CompanyConfig& c = cfg.Companies[i];
    std::vector<std::string_view> missing;
    // Text made only of blanks counts as missing. Trimming is for this test alone; the stored
    // value keeps its blanks.
    if (TrimSpace(c.Name).empty()) missing.push_back("name");
    if (TrimSpace(c.TenantID).empty()) missing.push_back("tenant_id");
    if (TrimSpace(c.Database).empty()) missing.push_back("database");
    if (missing.empty()) continue;
    std::string entry = fmt::format("company entry {}", i + 1);
    if (!TrimSpace(c.Name).empty()) entry += fmt::format(" ({})", c.Name);
    // Relies on decode adding one company per item of the sequence, so index i finds the node to
    // take the line from. With the second entry named Norte and lacking a database, the message
    // begins "company entry 2 (Norte)" and lists "database".
    int line = companies && companies->IsSequence() && i < companies->size()
                   ? companies->Item(i).Line()
                   : 0;
    return Error(fmt::format("{} in {} line {} has no {}; every company needs name, tenant_id "
                             "and database",
                             entry, path, line, fmt::join(missing, ", ")),
                 ErrorKind::parse);
  }
  return ok();
}

// What a YAML message means for someone editing the file by hand.
std::string yamlHint(std::string_view what, int line, std::string_view text) {
  if (what.find("unknown escape character") != std::string_view::npos ||
      what.find("expected hexdecimal number") != std::string_view::npos) {
    return "; write Windows paths in single quotes: 'C:\\data\\NORTE.FDB'";
  }
  // The reader's words for a tab in the indentation vary with where it stands.
  size_t lineStart = 0;
  // `line` counts from 0, so this steps over that many newlines: for 2 it ends just after the
  // second one. If the text runs out first, lineStart becomes npos and no tab hint is given.
  for (int l = 0; l < line && lineStart != std::string_view::npos; ++l) {
    lineStart = text.find('\n', lineStart);
    if (lineStart != std::string_view::npos) ++lineStart;
  }
  if (line >= 0 && lineStart != std::string_view::npos) {
    // Looks only at the leading blanks, so a tab further along the line, after other text, does
    // not bring up the hint.
    for (size_t i = lineStart; i < text.size() && (text[i] == ' ' || text[i] == '\t'); ++i) {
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

  // Starts out with a null root, so the fallbacks at the end can query it in the same way when no
  // file was found.
  yaml::Document doc;
  if (auto path = findConfigFile(home)) {
    cfg.Path = *path;
    BV_TRY_ASSIGN(std::string text, platform::read_file(*path), "");
    // Parse sets this only for a syntax error. It stays -1 for other refusals, such as nesting
    // that is too deep, and those get no editing hint.
    int syntaxLine = -1;
    auto parsed = yaml::Parse(text, &syntaxLine);
    if (!parsed) {
      const std::string& what = parsed.error().message();
      return Error(fmt::format("While parsing config: {}: {}{}", *path, what,
                               syntaxLine >= 0 ? yamlHint(what, syntaxLine, text) : ""),
                   ErrorKind::parse);
    }
    // Nodes point into the tree that the document owns, so `doc` lives outside this block and must
    // outlast every Node taken from it. The tree has its own copy of the scalars and does not need
    // `text`.
    doc = std::move(*parsed);
    const Node root = doc.Root();
    if (!root.IsNull() && !root.IsMap()) {
      return Error(fmt::format("While parsing config: {}: the top level is a {}, not a mapping",
                               *path, nodeType(root)),
                   ErrorKind::parse);
    }
    if (Status st = decode(root, cfg); !st) {
      return st.error().wrap(*path).wrap("error parsing config");
    }
    cfg.Warnings = checkKeys(root, *path);
    BV_TRY(checkCompanies(root, cfg, *path), "error in config");
  }
  const Node root = doc.Root();

  while (!cfg.APIURL.empty() && cfg.APIURL.back() == '/') cfg.APIURL.pop_back();
  // Precedence for the three Firebird fields: the firebird section, then the same key at the top
  // level, then the constant. It has to run after decode, and an empty text or a port of 0 in the
  // section counts as not set.
  if (cfg.Firebird.Host.empty()) {
    cfg.Firebird.Host = topLevelText(root, "firebird_host", kDefaultFirebirdHost);
  }
  if (cfg.Firebird.Port == 0) {
    cfg.Firebird.Port = topLevelInt(root, "firebird_port", kDefaultFirebirdPort);
  }
  if (cfg.Firebird.User.empty()) {
    cfg.Firebird.User = topLevelText(root, "firebird_user", kDefaultFirebirdUser);
  }
  return cfg;
}

// Tests a single path, whereas Load tries a list of names in two folders, so Load may find a file
// when this returns false.
bool Exists(const state::StateDir& dir) {
  return platform::stat_path(dir.ConfigFile()).has_value();
}

// After Load this turns mostly on whether any company is listed, since host and user have been
// given fallbacks and incomplete companies have already been refused.
bool Config::IsConfigured() const {
  return !Firebird.Host.empty() && !Firebird.User.empty() && !Companies.empty();
}

std::string Config::FirebirdDSN(const std::string& database) const {
  // Read from the environment on each call and not kept in the Config. A variable that is set but
  // empty is treated like one that is not set.
  std::string password = platform::get_env("FB_PASSWORD").value_or("");
  if (password.empty()) password = BRISVANE_DEFAULT_FB_PASSWORD;
  return fmt::format("{}:{}@{}:{}/{}?charset=NONE", Firebird.User, password, Firebird.Host,
                     Firebird.Port, database);
}

// Makes a tenant ID usable as the end of an environment variable name: "acme-01.br" becomes
// "ACME_01_BR". Working on bytes, it turns a two-byte UTF-8 letter into two underscores.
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

// An empty tenant variable falls through to the shared one, and the result is an empty string when
// neither holds a key, so callers must be ready for that.
std::string CompanyConfig::APIKey() const {
  std::string specific =
      platform::get_env("VESKAR_API_KEY_" + sanitizeEnvName(TenantID)).value_or("");
  if (!specific.empty()) return specific;
  return platform::get_env("VESKAR_API_KEY").value_or("");
}

}  // namespace brisvane::config
