// Reading the outbound mapping files.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include "config/yaml_reader.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "outbound/internal.hpp"
#include "platform/platform.hpp"

namespace brisvane::outbound {
namespace {

using config::yaml::Kind;
using config::yaml::Node;

std::string_view nodeKind(const Node& n) {
  switch (n.kind()) {
    case Kind::sequence:
      return "sequence";
    case Kind::mapping:
      return "mapping";
    case Kind::null:
      return "null";
    case Kind::scalar:
      return "scalar";
  }
  return "undefined value";
}

Error shapeError(const Node& n, std::string_view key, std::string_view want) {
  return Error(fmt::format("line {}: {} must be {}, not a {}", n.Line(), key, want, nodeKind(n)),
               ErrorKind::parse);
}

// A text field: any scalar as written; null leaves it empty.
Status readText(const Node& n, std::string_view key, std::string& out) {
  // `out` is not touched, so a null gives an empty text only where the caller passed an empty one.
  if (n.IsNull()) return ok();
  if (!n.IsScalar()) return shapeError(n, key, "text");
  out = n.Scalar();
  return ok();
}

// Checks the whole text up front because from_chars stops at the first character that does not fit
// and would read "12ab" as 12. An empty text is no number, which also turns away a lone sign.
bool isDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 8    ? (c >= '0' && c <= '7')
              : base == 10 ? (c >= '0' && c <= '9')
                           : std::isxdigit(static_cast<unsigned char>(c)) != 0;
    if (!ok) return false;
  }
  return true;
}

// Nothing returned means the text does not have the form of an integer, and scalarValue goes on to
// try parseFloat. Leading zeros do not change the base: "010" is 10, while "0o17" is 15 and "0x1F"
// is 31.
std::optional<Value> parseInt(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  // `s == body` holds only when no sign was removed, so the prefixes work on unsigned numbers
  // alone: "-0x10" fails the decimal check below, then fails parseFloat, and stays text. The
  // length check does the same for a bare "0x".
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'x') && s == body) {
    base = body[1] == 'o' ? 8 : 16;
    body.remove_prefix(2);
  }
  if (!isDigits(body, base)) return std::nullopt;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), mag, base);
  // The negative side reaches one further: -9223372036854775808 is still an integer, while
  // 9223372036854775808 is over the limit and becomes a float.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec != std::errc() || mag > limit) {
    // Too large for an integer: keep the number as a float, as a YAML reader would.
    double d = std::strtod(std::string(s).c_str(), nullptr);
    return Value(d);
  }
  // The negation is done on the unsigned number, where wrapping is defined. Negating after the
  // cast would overflow for a magnitude of 2^63, the lowest integer.
  int64_t v = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return Value(v);
}

// Checks the form by hand and leaves only the conversion to strtod, which by itself would also
// accept "inf", "nan", hexadecimal, leading blanks and trailing text.
std::optional<Value> parseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return Value(neg ? -std::numeric_limits<double>::infinity()
                     : std::numeric_limits<double>::infinity());
  }
  // Compared with the sign still on, unlike infinity above: "-.nan" is not a number and stays
  // text.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return Value(std::numeric_limits<double>::quiet_NaN());
  }
  // [0-9]+(\.[0-9]*)? or \.[0-9]+, then an optional exponent.
  size_t i = 0, digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    size_t frac = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++frac;
    // A digit is needed on at least one side of the point: "5." and ".5" are numbers, "." is not.
    if (digits == 0 && frac == 0) return std::nullopt;
  } else if (digits == 0) {
    return std::nullopt;
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp;
    // An exponent mark without digits, as in "1e" or "1e+", makes the whole scalar text.
    if (exp == 0) return std::nullopt;
  }
  // Anything left over means the text only began like a number, as "1.2.3" or "2024-01-05" do.
  if (i != body.size()) return std::nullopt;
  return Value(std::strtod(std::string(s).c_str(), nullptr));
}

// A plain scalar resolved as the YAML 1.2 core schema does; quoted scalars stay text.
Value scalarValue(const Node& n) {
  const std::string_view s = n.Scalar();
  // A quoted "123" stays text and a plain 123 becomes an integer. Quotes count only when there is
  // no tag: a quoted scalar with a tag other than the two named here is resolved as if it were
  // plain.
  if ((n.NonPlain() && n.Tag().empty()) || n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") {
    return Value(std::string(s));
  }
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  // Integers must be tried first, since parseFloat also accepts plain digits and would turn 42
  // into a float.
  if (auto v = parseInt(s)) return *v;
  if (auto v = parseFloat(s)) return *v;
  return Value(std::string(s));
}

// Calls itself for lists and maps, so a default may be nested to any depth. Scalars cannot fail;
// the errors come from map keys that are themselves a list or a map, and one such key fails the
// whole value.
Result<Value> nodeValue(const Node& n) {
  switch (n.kind()) {
    case Kind::scalar:
      return scalarValue(n);
    case Kind::sequence: {
      List l;
      l.reserve(n.size());
      for (size_t i = 0; i < n.size(); ++i) {
        BV_TRY_ASSIGN(Value v, nodeValue(n.Item(i)), "");
        l.push_back(std::move(v));
      }
      return Value(std::move(l));
    }
    case Kind::mapping: {
      Row r;
      for (size_t i = 0; i < n.size(); ++i) {
        const Node k = n.key(i);
        if (!k.IsScalar() && !k.IsNull()) return shapeError(k, "a key in defaults", "text");
        BV_TRY_ASSIGN(Value v, nodeValue(n.value(i)), "");
        // The key is taken as written, so 1 becomes "1" and a null key becomes "null". When a key
        // is repeated the last value wins.
        r[std::string(k.IsNull() ? "null" : k.Scalar())] = std::move(v);
      }
      return Value(std::move(r));
    }
    case Kind::null:
      break;
  }
  return Value();
}

constexpr std::string_view kKeys[] = {
    "postgres_table", "firebird_table", "operation", "primary_key", "auto_increment_query",
    "returning",      "where",          "columns",   "defaults"};

// Walks the keys in file order and fills `m` as it goes, so `m` may be half filled when an error
// is returned. An unknown key is only described; it then matches none of the branches below. A new
// key must be added to kKeys as well as here, or it is read and still reported as unknown.
Status readMapping(const Node& root, MappingConfig& m, std::vector<std::string>* unknown) {
  for (size_t i = 0; i < root.size(); ++i) {
    const Node k = root.key(i);
    // A key that is not a scalar is passed over without an entry in `unknown`.
    if (!k.IsScalar()) continue;
    const std::string_view key = k.Scalar();
    const Node n = root.value(i);
    if (unknown != nullptr &&
        std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
      std::string text = fmt::format("unknown key '{}' on line {}", key, k.Line());
      if (auto near = NearestWord(key, kKeys); !near.empty()) {
        text += fmt::format("; did you mean '{}'?", near);
      }
      unknown->push_back(std::move(text));
    }
    if (key == "postgres_table") {
      BV_TRY(readText(n, key, m.PostgresTable), "");
    } else if (key == "firebird_table") {
      BV_TRY(readText(n, key, m.FirebirdTable), "");
    } else if (key == "operation") {
      BV_TRY(readText(n, key, m.Operation), "");
    } else if (key == "primary_key") {
      BV_TRY(readText(n, key, m.PrimaryKey), "");
    } else if (key == "auto_increment_query") {
      BV_TRY(readText(n, key, m.AutoIncrementQuery), "");
    } else if (key == "where") {
      BV_TRY(readText(n, key, m.Where), "");
    } else if (key == "returning") {
      if (n.IsNull()) continue;
      if (!n.IsSequence()) return shapeError(n, key, "a list of column names");
      // Clearing first means that a repeated key replaces the earlier list instead of adding to
      // it.
      m.Returning.clear();
      for (size_t e = 0; e < n.size(); ++e) {
        std::string col;
        BV_TRY(readText(n.Item(e), key, col), "");
        m.Returning.push_back(std::move(col));
      }
    } else if (key == "columns") {
      if (n.IsNull()) continue;
      if (!n.IsMap()) return shapeError(n, key, "a map of column to payload key");
      m.Columns.clear();
      // Position of each column already read: a repeated column replaces the earlier value.
      std::unordered_map<std::string, size_t> at;
      m.Columns.reserve(n.size());
      at.reserve(n.size());
      for (size_t c = 0; c < n.size(); ++c) {
        std::string col, payloadKey;
        BV_TRY(readText(n.key(c), key, col), "");
        BV_TRY(readText(n.value(c), key, payloadKey), "");
        // try_emplace copies the name, so `col` can still be moved below. The size before the
        // append is the index the new column will get. For a: x, b: y, a: z the result is (a, z),
        // (b, y): the first position with the last value.
        auto [it, fresh] = at.try_emplace(col, m.Columns.size());
        if (!fresh) {
          m.Columns[it->second].second = std::move(payloadKey);
        } else {
          m.Columns.emplace_back(std::move(col), std::move(payloadKey));
        }
      }
    } else if (key == "defaults") {
      if (n.IsNull()) continue;
      if (!n.IsMap()) return shapeError(n, key, "a map of payload key to value");
      m.Defaults.clear();
      for (size_t d = 0; d < n.size(); ++d) {
        std::string payloadKey;
        BV_TRY(readText(n.key(d), key, payloadKey), "");
        // Default values keep the type they resolve to, unlike the text fields above.
        BV_TRY_ASSIGN(m.Defaults[payloadKey], nodeValue(n.value(d)), "");
      }
    }
  }
  return ok();
}

}  // namespace

// An empty document is not an error: it gives a mapping with empty fields, which ReadMappingFiles
// then skips.
Result<MappingConfig> ParseMapping(std::string_view yaml, std::vector<std::string>* unknown) {
  MappingConfig m;
  BV_TRY_ASSIGN(config::yaml::Document doc, config::yaml::Parse(yaml), "");
  const Node root = doc.Root();
  if (root.IsNull()) return m;
  if (!root.IsMap()) {
    return Error(fmt::format("the document is a {}, not a mapping", nodeKind(root)),
                 ErrorKind::parse);
  }
  BV_TRY(readMapping(root, m, unknown), "");
  return m;
}

// Separates two kinds of failure. A folder or file that cannot be read, or a file that cannot be
// parsed, ends the whole call with an error. A file that parses but cannot be used is returned
// with its Problem text, and LoadMappings decides what that means.
Result<std::vector<MappingFile>> ReadMappingFiles(std::string_view dirView) {
  const std::string dir(dirView);
  auto entries = platform::list_dir(dir);
  if (!entries) {
    if (entries.error().Is(ErrorKind::not_found)) {
      return Error(fmt::format("outbound mappings directory not found: {}", dir),
                   ErrorKind::not_found);
    }
    return std::move(entries.error()).wrap("error reading outbound mappings dir");
  }
  std::vector<MappingFile> files;
  for (const platform::DirEntry& entry : *entries) {
    if (entry.is_dir || !EndsWith(entry.name, ".yaml")) continue;
    MappingFile f;
    f.Path = platform::join_path(dir, entry.name);
    BV_TRY_ASSIGN(std::string data, platform::read_file(f.Path),
                  fmt::format("error reading outbound mapping {}", f.Path));
    std::vector<std::string> problems;
    BV_TRY_ASSIGN(f.Mapping, ParseMapping(data, &problems),
                  fmt::format("error parsing outbound mapping {}", f.Path));
    // Tested before the checks below add their own problems, so a file with neither a
    // postgres_table nor an unknown key is skipped quietly. If the key was misspelt as
    // "postgres_tabel", the unknown key keeps the file in the list with its problem.
    if (f.Mapping.PostgresTable.empty() && problems.empty()) continue;
    if (f.Mapping.FirebirdTable.empty()) problems.push_back("no firebird_table");
    // Lower case serves the check only: "INSERT" is accepted, and the mapping keeps the spelling
    // of the file.
    const std::string op = AsciiLower(f.Mapping.Operation);
    if (op.empty()) {
      problems.push_back("no operation (insert, update or upsert)");
    } else if (op != "insert" && op != "update" && op != "upsert") {
      problems.push_back(
          fmt::format("unknown operation '{}' (insert, update or upsert)", f.Mapping.Operation));
    }
    for (const std::string& p : problems) {
      if (!f.Problem.empty()) f.Problem += "; ";
      f.Problem += p;
    }
    files.push_back(std::move(f));
  }
  return files;
}

// Files are taken in the order ReadMappingFiles returns them, and the last one for a backend table
// decides. Each branch removes the name from the other table, so a name is either loaded or
// refused and cannot be both.
Result<MappingTable> LoadMappings(std::string_view dir, RefusedTable* refused) {
  BV_TRY_ASSIGN(std::vector<MappingFile> files, ReadMappingFiles(dir), "");
  MappingTable table;
  RefusedTable bad;
  for (MappingFile& f : files) {
    // A copy, because the mapping it comes from is moved into the table further down while the
    // name is still needed.
    const std::string name = f.Mapping.PostgresTable;
    if (!f.Problem.empty()) {
      // Without its backend table, nothing tells which queue items the file was meant for.
      if (name.empty()) {
        return Error(fmt::format("error in outbound mapping {}: {}", f.Path, f.Problem));
      }
      Plog("✗ Outbound mapping {} refused: {}; items of {} are kept for retry until it is fixed",
           f.Path, f.Problem, name);
      // An earlier good file for the same table is dropped too, so its items are not applied with
      // a mapping that a later file meant to replace.
      table.erase(name);
      bad.insert_or_assign(name, fmt::format("{}: {}", f.Path, f.Problem));
      continue;
    }
    Plog("Loaded outbound mapping: {} -> {} ({})", name, f.Mapping.FirebirdTable,
         f.Mapping.Operation);
    bad.erase(name);
    table.insert_or_assign(name, std::move(f.Mapping));
  }
  // A folder in which every file was refused still succeeds, with an empty table, and the reasons
  // are handed over in `refused`. Only a folder that yields neither kind is an error.
  if (table.empty() && bad.empty()) {
    return Error(fmt::format("no outbound mappings in {}", std::string(dir)));
  }
  if (refused != nullptr) *refused = std::move(bad);
  return table;
}

}  // namespace brisvane::outbound
