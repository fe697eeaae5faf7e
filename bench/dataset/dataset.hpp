#pragma once
// The benchmark dataset: a wide, order-line-shaped table (26 columns) filled on the server
// side, so a million rows take seconds rather than a million round trips.

#include <string>
#include <vector>

#include "firebird/connection.hpp"

namespace brisvane::bench {

// Column name, SQL type, and the value expression of row :i for the fill.
struct Column {
  const char* name;
  const char* Type;
  const char* value;
};

// An order line as the workshop databases hold it: keys, positions, article text with
// Windows-1252 accents, quantities and amounts as NUMERIC, dates, a few NULLs.
extern const std::vector<Column> kOrderLineColumns;

// SELECT of every column of the table.
std::string SelectSql(const std::string& table);
// Rows in the table, or -1 when it cannot be counted (no such table).
int64_t CountRows(firebird::Connection& c, const std::string& table);
// Reads every row of `sql` with the client library alone, converting nothing: the yardstick
// of every reading of a table. The rows read, or the client's error.
Result<int64_t> BareFetch(const firebird::DsnParts& p, const std::string& sql);
// Drops and re-creates the table with `rows` rows; an error names the failing statement.
Status Fill(firebird::Connection& c, const std::string& table, long rows);

}  // namespace brisvane::bench
