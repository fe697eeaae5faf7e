// fbfetch: rows per second of "SELECT * FROM <table>" read two ways, the bare client loop
// (fetch only, no conversion: the yardstick of the inbound export) and Query+Scan of our
// connection layer.
//
//   fbfetch --dsn user:password@host:port/database [--table BENCH_WIDE] [--runs 3]
//           [--generate ROWS]
//
// --generate (re)creates the table as a wide one (20 columns of the usual kinds) and fills
// it on the server side.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "dataset/dataset.hpp"
#include "firebird/connection.hpp"

namespace {

using brisvane::Value;
namespace fb = brisvane::firebird;

// Ends the process at once with status 1, for wrong arguments as well as database errors, so
// callers can use a result right after testing it. Being [[noreturn]], it also lets a lambda with
// a return value end in it. Destructors of local objects, such as the open connection, do not run.
[[noreturn]] void die(const std::string& msg) {
  fmt::print(stderr, "fbfetch: {}\n", msg);
  std::exit(1);
}

// Reads the whole result through the connection layer and returns the row count. Every row is
// converted into Values by Scan, which is the work the bare loop leaves out.
int64_t layerFetch(fb::Connection& c, const std::string& sql) {
  auto rows = c.Query(sql);
  if (!rows) die(rows.error().message());
  // Kept outside the loop, so one vector serves all the rows.
  std::vector<Value> row;
  int64_t n = 0;
  while ((*rows)->Next()) {
    if (auto st = (*rows)->Scan(row); !st) die(st.error().message());
    ++n;
  }
  // Next returning false does not say whether the rows ran out or reading failed, so Err is asked
  // before the count is believed.
  if (auto st = (*rows)->Err(); !st) die(st.error().message());
  if (auto st = (*rows)->Close(); !st) die(st.error().message());
  return n;
}

// Replaces the table and fills it with IDs 0 to rows - 1 in a single block on the server. The
// failure of the drop is ignored, as the table may not exist. The INSERT names no columns, so its
// values must follow the order of the CREATE TABLE. The literal is split after \xF1 because the
// next letter, a, is a hexadecimal digit and would otherwise be read as part of the escape.
void generate(fb::Connection& c, const std::string& table, long rows) {
  (void)c.Exec(fmt::format("DROP TABLE {}", table));
  auto st = c.Exec(fmt::format(
      "CREATE TABLE {} (ID INTEGER NOT NULL PRIMARY KEY, CODE CHAR(10), NAME VARCHAR(60), "
      "ADDRESS VARCHAR(100), CITY VARCHAR(40), PHONE VARCHAR(20), EMAIL VARCHAR(60), "
      "NOTES VARCHAR(200), QTY SMALLINT, AMOUNT NUMERIC(15,2), PRICE NUMERIC(18,4), "
      "RATE DOUBLE PRECISION, WEIGHT FLOAT, CREATED DATE, UPDATED TIMESTAMP, START_TIME TIME, "
      "ACTIVE BOOLEAN, BIGVAL BIGINT, STATUS CHAR(1), REF VARCHAR(30))",
      table));
  if (!st) die(st.error().message());
  // Text holds Windows-1252 letters (0xF1) as the company databases do.
  st = c.Exec(fmt::format(
      "EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < {}) DO BEGIN "
      "INSERT INTO {} VALUES (:i, 'C' || MOD(:i, 100000), 'Cliente n\xFAmero ' || :i, "
      "'Calle Mayor ' || MOD(:i, 300) || ', Espa\xF1"
      "a', 'Palma', '+34 971 ' || MOD(:i, 999999), "
      "'cliente' || :i || '@example.com', IIF(MOD(:i, 3) = 0, NULL, 'Nota sobre el barco ' || :i), "
      "MOD(:i, 1000), :i * 1.25, :i / 7.0, :i * 0.001, :i * 0.5, DATEADD(MOD(:i, 3650) DAY TO "
      "DATE '2015-01-01'), DATEADD(:i SECOND TO TIMESTAMP '2020-01-01 08:00:00'), "
      "TIME '08:30:00', MOD(:i, 2) = 0, :i * 1000003, IIF(MOD(:i, 2) = 0, 'A', 'B'), "
      "'REF-' || :i); i = i + 1; END END",
      rows, table));
  if (!st) die(st.error().message());
}

}  // namespace

// Optionally builds the table, then times both ways of reading it in each run and prints them side
// by side. The options are read in full before anything connects, so their order does not matter.
int main(int argc, char** argv) {
  std::string dsn, table = "BENCH_WIDE";
  int runs = 3;
  // A negative number leaves the table alone; 0 recreates it without rows.
  long generateRows = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--dsn")
      dsn = next();
    else if (a == "--table")
      table = next();
    else if (a == "--runs")
      runs = std::atoi(next().c_str());
    else if (a == "--generate")
      generateRows = std::atol(next().c_str());
    else
      die("unknown option " + a);
  }
  if (dsn.empty()) die("usage: fbfetch --dsn DSN [--table T] [--runs N] [--generate ROWS]");
  // The bare fetch opens a connection of its own from these parts, while the layer uses the one
  // opened below.
  auto parts = fb::ParseDsn(dsn);
  if (!parts) die(parts.error().message());
  auto conn = fb::NewConnection(dsn);
  if (!conn) die(conn.error().message());
  if (generateRows >= 0) {
    auto t0 = std::chrono::steady_clock::now();
    generate(**conn, table, generateRows);
    fmt::print("generated {} rows in {:.1f} s\n", generateRows,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  const std::string sql = "SELECT * FROM " + table;
  for (int r = 0; r < runs; ++r) {
    // The bare time covers attaching and detaching as well as fetching, whereas the layer's
    // connection is already open when its turn comes.
    auto t0 = std::chrono::steady_clock::now();
    std::clock_t c0 = std::clock();
    auto fetched = brisvane::bench::BareFetch(*parts, sql);
    if (!fetched) die(fetched.error().message());
    const int64_t bare = *fetched;
    // This one reading ends the bare fetch and starts the layer's turn, so the two spans meet
    // without a gap.
    auto t1 = std::chrono::steady_clock::now();
    std::clock_t c1 = std::clock();
    int64_t ours = layerFetch(**conn, sql);
    auto t2 = std::chrono::steady_clock::now();
    std::clock_t c2 = std::clock();
    double sb = std::chrono::duration<double>(t1 - t0).count();
    double so = std::chrono::duration<double>(t2 - t1).count();
    // Client CPU shows the cost of our conversion apart from the server's share.
    double cb = double(c1 - c0) / CLOCKS_PER_SEC;
    // std::clock counts processor time of this process, so time spent waiting for a separate
    // server process is not in it.
    double co = double(c2 - c1) / CLOCKS_PER_SEC;
    // The ratio is bare time over layer time, so below 1 the layer is slower. For 1,000,000 rows
    // in 2.0 s bare and 2.5 s through the layer, it prints 500,000 and 400,000 rows/s and a ratio
    // of 0.80.
    fmt::print(
        "run {}: bare fetch {} rows in {:.2f} s = {:.0f} rows/s (client CPU {:.2f} s); "
        "Query+Scan {} rows in {:.2f} s = {:.0f} rows/s (client CPU {:.2f} s); "
        "speed ratio {:.2f}\n",
        r + 1, bare, sb, bare / sb, cb, ours, so, ours / so, co, sb / so);
  }
  return 0;
}
