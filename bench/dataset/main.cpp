// dataset: fills the benchmark table on a server.
//
//   dataset --dsn user:password@host:port/database --rows N [--table BENCH_ORDER_LINES] [--keep]
//
// --keep leaves a table that already holds N rows as it is.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "dataset/dataset.hpp"

// Reads the options, connects, and then either keeps the table or refills it. The exit status is 2
// for a mistake in the arguments, 1 when the connection or the fill fails and 0 otherwise.
int main(int argc, char** argv) {
  namespace bench = brisvane::bench;
  std::string dsn, table = "BENCH_ORDER_LINES";
  // Stands for "not given", which is refused below; 0 is accepted and gives an empty table.
  long rows = -1;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i on to the value, so the loop does not take it for an option.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        fmt::print(stderr, "dataset: missing value for {}\n", a);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--dsn") {
      dsn = next();
    } else if (a == "--rows") {
      rows = std::atol(next().c_str());
    } else if (a == "--table") {
      table = next();
    } else if (a == "--keep") {
      keep = true;
    } else {
      fmt::print(stderr, "dataset: unknown option {}\n", a);
      return 2;
    }
  }
  if (dsn.empty() || rows < 0) {
    fmt::print(stderr, "usage: dataset --dsn DSN --rows N [--table T] [--keep]\n");
    return 2;
  }
  auto conn = brisvane::firebird::NewConnection(dsn);
  if (!conn) {
    fmt::print(stderr, "dataset: {}\n", conn.error().message());
    return 1;
  }
  // A missing table counts as -1, which never equals the requested number, so it is filled as is
  // one with another row count.
  if (keep && bench::CountRows(**conn, table) == rows) {
    fmt::print("{} already holds {} rows\n", table, rows);
    return 0;
  }
  const auto t0 = std::chrono::steady_clock::now();
  if (auto st = bench::Fill(**conn, table, rows); !st) {
    fmt::print(stderr, "dataset: {}\n", st.error().message());
    return 1;
  }
  fmt::print("filled {} with {} rows in {:.1f} s\n", table, rows,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return 0;
}
