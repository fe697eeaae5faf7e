#pragma once
// The ERP schema fixture (erp_schema.sql): the company tables the agent reads and writes, for
// tests and demos that need a realistic company database.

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

}  // namespace brisvane::testsupport
