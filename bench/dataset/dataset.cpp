/*
 * Describes the benchmark table once, as a list of columns, and derives the SQL about it from that
 * list. The table's definition, the values inserted and the columns selected therefore follow the
 * same order, and a column added to the list reaches all three. Fill replaces the table and lets
 * the server compute its rows; CountRows lets a caller see whether that is needed.
 */
#include "dataset/dataset.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace brisvane::bench {

// The expressions run on the server with i counting from 0, so a given row number yields the same
// row in each fill. Row 25 gets ORDER_ID 2 (integer division by 12), CHAPTER 4 and POS 2. BIGREF
// outgrows 32 bits from row 2148 on, where it is 2,148,006,444. Accented letters are written as
// single bytes, not UTF-8.
const std::vector<Column> kOrderLineColumns = {
    {"ID", "INTEGER NOT NULL PRIMARY KEY", ":i"},
    {"ORDER_ID", "INTEGER", ":i / 12"},
    {"CHAPTER", "SMALLINT", "MOD(:i, 7)"},
    {"POS", "SMALLINT", "MOD(:i, 12) + 1"},
    {"ARTICLE", "CHAR(15)", "'ART-' || MOD(:i, 5000)"},
    {"DESCRIPTION", "VARCHAR(80)", "'Revisi\xF3n motor y cambio de filtro n\xBA ' || MOD(:i, 977)"},
    {"LONG_DESC", "VARCHAR(200)",
     "IIF(MOD(:i, 3) = 0, NULL, 'Sustituci\xF3n de impulsor de la bomba de agua salada, "
     "comprobaci\xF3n de correas y revisi\xF3n general ' || :i)"},
    {"QTY", "NUMERIC(15,4)", "MOD(:i, 40) / 4.0"},
    {"PRICE", "NUMERIC(15,4)", "MOD(:i, 99991) / 7.0"},
    {"DISCOUNT", "NUMERIC(15,2)", "MOD(:i, 5) * 2.5"},
    {"AMOUNT", "NUMERIC(15,2)", ":i * 1.37"},
    {"VAT_CODE", "CHAR(2)", "IIF(MOD(:i, 10) = 0, 'R', 'G')"},
    {"VAT_RATE", "NUMERIC(15,2)", "IIF(MOD(:i, 10) = 0, 10, 21)"},
    {"COST", "NUMERIC(15,4)", "MOD(:i, 99991) / 11.0"},
    {"WAREHOUSE", "CHAR(4)", "'A' || MOD(:i, 3)"},
    {"TECHNICIAN", "VARCHAR(10)", "IIF(MOD(:i, 4) = 0, NULL, 'T' || MOD(:i, 25))"},
    {"LINE_DATE", "DATE", "DATEADD(MOD(:i, 3650) DAY TO DATE '2015-01-01')"},
    {"CREATED", "TIMESTAMP", "DATEADD(:i SECOND TO TIMESTAMP '2020-01-01 08:00:00')"},
    {"UPDATED", "TIMESTAMP",
     "IIF(MOD(:i, 2) = 0, NULL, DATEADD(:i * 3 SECOND TO TIMESTAMP '2021-06-01 09:30:00.5'))"},
    {"UNIT", "CHAR(3)", "IIF(MOD(:i, 2) = 0, 'UD', 'H')"},
    {"WEIGHT", "DOUBLE PRECISION", ":i * 0.001"},
    {"SERIAL", "VARCHAR(30)", "IIF(MOD(:i, 9) = 0, 'SN-' || :i, NULL)"},
    {"SUPPLIER", "INTEGER", "MOD(:i, 300)"},
    {"BIGREF", "BIGINT", ":i * 1000003"},
    {"STATUS", "CHAR(1)", "IIF(MOD(:i, 2) = 0, 'A', 'B')"},
    {"NOTES", "VARCHAR(100)", "'Embarcaci\xF3n \xAB' || MOD(:i, 500) || '\xBB  a\xF1o 2024  '"},
};

// The table name goes into the SQL unquoted, so it must be a plain identifier.
std::string SelectSql(const std::string& table) {
  std::string sql = "SELECT ";
  for (size_t i = 0; i < kOrderLineColumns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += kOrderLineColumns[i].name;
  }
  return sql + " FROM " + table;
}

int64_t CountRows(firebird::Connection& c, const std::string& table) {
  int64_t n = -1;
  auto st = c.QueryRow("SELECT COUNT(*) FROM " + table).Scan(n);
  return st ? n : -1;
}

// The result of the drop is ignored, because the table may not exist yet; a table that could not
// be dropped makes the CREATE below fail, and that is reported. With 0 rows the table is left
// empty.
Status Fill(firebird::Connection& c, const std::string& table, long rows) {
  (void)c.Exec("DROP TABLE " + table);
  std::string ddl = "CREATE TABLE " + table + " (";
  std::string vals;
  for (size_t i = 0; i < kOrderLineColumns.size(); ++i) {
    if (i > 0) {
      ddl += ", ";
      vals += ", ";
    }
    ddl += fmt::format("{} {}", kOrderLineColumns[i].name, kOrderLineColumns[i].Type);
    // The INSERT names no columns, so the values must stay in the order of the definition built
    // beside them.
    vals += kOrderLineColumns[i].value;
  }
  ddl += ")";
  BV_TRY(c.Exec(ddl), ddl);
  // In slices, so one statement's undo log stays small.
  const long slice = 100000;
  // Each slice excludes its upper end, so no ID is repeated or missed: 250,000 rows run as 0 to
  // 100,000, 100,000 to 200,000 and 200,000 to 250,000.
  for (long from = 0; from < rows; from += slice) {
    long to = std::min(rows, from + slice);
    BV_TRY(c.Exec(fmt::format("EXECUTE BLOCK AS DECLARE i INTEGER = {}; BEGIN WHILE (i < {}) DO "
                              "BEGIN INSERT INTO {} VALUES ({}); i = i + 1; END END",
                              from, to, table, vals)),
           fmt::format("filling rows {} to {}", from, to));
  }
  return ok();
}

}  // namespace brisvane::bench
