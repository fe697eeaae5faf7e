/*
 * Turns the SQL fixture into tables in a test database. The script is read from disk and split
 * into statements, which are either all run to create the tables or searched for the names of the
 * tables to empty. OpenErpDatabase ties the two together and remembers in a static which path last
 * received the schema.
 */
#include "erp_schema.hpp"

#include <fmt/format.h>

#include "core/strings.hpp"
#include "firebird/connection.hpp"
#include "platform/platform.hpp"

namespace brisvane::testsupport {
namespace {

Result<std::vector<std::string>> fixtureStatements() {
  BV_TRY_ASSIGN(std::string script, platform::read_file(ErpSchemaPath()),
                "reading the ERP schema fixture");
  return SplitSqlScript(script);
}

std::string_view firstLine(std::string_view s) {
  return s.substr(0, s.find('\n'));
}

}  // namespace

std::string ErpSchemaPath() {
  return BRISVANE_ERP_SCHEMA_PATH;
}

std::vector<std::string> SplitSqlScript(std::string_view script) {
  std::vector<std::string> out;
  std::string current;
  // Keeps the gathered text unless it is blank. The call after the loop catches a last statement
  // with no ';' line behind it.
  auto flush = [&] {
    if (!TrimSpace(current).empty()) out.emplace_back(TrimSpace(current));
    current.clear();
  };
  while (!script.empty()) {
    size_t nl = script.find('\n');
    std::string_view line = script.substr(0, nl);
    script.remove_prefix(nl == std::string_view::npos ? script.size() : nl + 1);
    std::string_view t = TrimSpace(line);
    if (t == ";") {
      flush();
    } else if (!t.starts_with("--")) {
      current.append(line);
      current.push_back('\n');
    }
  }
  flush();
  return out;
}

Status ApplyErpSchema(firebird::Connection& fb) {
  BV_TRY_ASSIGN(std::vector<std::string> statements, fixtureStatements(), "");
  for (const std::string& sql : statements) {
    BV_TRY(fb.Exec(sql), fmt::format("ERP schema statement {}", firstLine(sql)));
  }
  return ok();
}

Status ClearErpTables(firebird::Connection& fb) {
  BV_TRY_ASSIGN(std::vector<std::string> statements, fixtureStatements(), "");
  for (const std::string& sql : statements) {
    constexpr std::string_view kCreate = "CREATE TABLE ";
    if (!sql.starts_with(kCreate)) continue;
    std::string_view rest = std::string_view(sql).substr(kCreate.size());
    // The name ends at the first space, bracket or line break: "CREATE TABLE T1 (ID" gives "T1".
    std::string table(rest.substr(0, rest.find_first_of(" (\n")));
    BV_TRY(fb.Exec(fmt::format("DELETE FROM {}", table)), "");
  }
  return ok();
}

Result<std::unique_ptr<firebird::Connection>> OpenErpDatabase(const std::string& dsn,
                                                              const std::string& path, bool clear) {
  BV_TRY_ASSIGN(std::unique_ptr<firebird::Connection> fb, firebird::NewConnection(dsn), "");
  // Set only after the whole schema has run, so a failed attempt is repeated on the next call.
  static std::string schemaFor;
  if (schemaFor != path) {
    BV_TRY(ApplyErpSchema(*fb), "");
    schemaFor = path;
  }
  if (clear) BV_TRY(ClearErpTables(*fb), "");
  return fb;
}

}  // namespace brisvane::testsupport
