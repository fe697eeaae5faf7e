#pragma once
// The ERP schema fixture (erp_schema.sql): the company tables the agent reads and writes, for
// tests and demos that need a realistic company database.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace brisvane::firebird {
class Connection;
}

namespace brisvane::testsupport {

// Path of erp_schema.sql in the source tree.
std::string ErpSchemaPath();
// The statements of a script whose statements are separated by lines holding only ';'.
// Lines that hold only a "--" comment are dropped; blank statements are skipped.
std::vector<std::string> SplitSqlScript(std::string_view script);
// Runs every statement of the fixture (each committed on its own). Fails with the first
// statement's error, naming the statement's first line.
Status ApplyErpSchema(firebird::Connection& fb);
// Deletes every row of the fixture's tables, so each test starts from empty tables.
Status ClearErpTables(firebird::Connection& fb);
// A connection to the test database `dsn` (file `path`) holding the fixture's tables: they are
// created the first time this process meets that file, and emptied when `clear` is set.
Result<std::unique_ptr<firebird::Connection>> OpenErpDatabase(const std::string& dsn,
                                                              const std::string& path, bool clear);

}  // namespace brisvane::testsupport
