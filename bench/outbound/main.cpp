// outbound_bench: time to apply one queue batch of order lines (the run's maximum of 100)
// with every enrichment lookup: article, client exemption, client, VAT rate, exempt code,
// position in the chapter, key query and insert.
//
//   outbound_bench [--items 100] [--runs 5]
//
// The server comes from the BRISVANE_TEST_FB_* variables (scripts/firebird env); a fresh
// database with the ERP schema is created for the run and dropped afterwards.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "erp_schema.hpp"
#include "firebird/connection.hpp"
#include "outbound/engine.hpp"
#include "outbound/internal.hpp"
#include "support/fbtest.hpp"

namespace {

using brisvane::Row;
using brisvane::Value;
namespace fb = brisvane::firebird;
namespace outbound = brisvane::outbound;

// Marked noreturn because callers use a Result right after testing it with this; control doesn't
// come back past a failure.
[[noreturn]] void die(const std::string& msg) {
  fmt::print(stderr, "outbound_bench: {}\n", msg);
  std::exit(1);
}

// Puts the failing SQL ahead of the driver's message, so a seeding error names the statement that
// caused it.
void exec(fb::Connection& c, const std::string& sql) {
  if (auto st = c.Exec(sql); !st) die(fmt::format("{}: {}", sql, st.error().message()));
}

// batch() takes its ids modulo these counts and seed() inserts articles and work orders up to
// them, so both have to keep using the same constants or lines would refer to rows that don't
// exist. No chapter rows are inserted; kChapters just spreads the lines.
constexpr int kArticles = 50;
constexpr int kWorkOrders = 20;
constexpr int kChapters = 10;

void seed(fb::Connection& c) {
  exec(c, "INSERT INTO Y00IV (CODIGO, PORIVA, IVACOMUNITARIO) VALUES (21, 21, 'F')");
  exec(c, "INSERT INTO Y00IV (CODIGO, PORIVA, IVACOMUNITARIO) VALUES (10, 10, 'F')");
  // Code 3 carries rate 0 and is the code that the Y0008 row below names in IVAEXENTO.
  exec(c, "INSERT INTO Y00IV (CODIGO, PORIVA, IVACOMUNITARIO) VALUES (3, 0, 'F')");
  exec(c, "INSERT INTO Y0008 (EMPRESA, IVAEXENTO) VALUES ('Taller', 3)");
  exec(c, "INSERT INTO Y0001 (CODIGO, NOMBRE, SINIVA) VALUES ('C1', 'Cliente', 'N')");
  exec(c, "INSERT INTO Y0001 (CODIGO, NOMBRE, SINIVA) VALUES ('C2', 'Exento', 'S')");
  // For i = 7 this gives ART007, supplier P0, price 7.25 and VAT code 10, since odd articles take
  // 10 and even ones 21. The three-digit padding must match the codes batch() formats.
  for (int i = 1; i <= kArticles; ++i) {
    exec(c, fmt::format("INSERT INTO Y0003 (CODIGO, ALMACEN, PROVEEDOR, PULTCOMPRA, IVA, RAEE, "
                        "SIGAUS) VALUES ('ART{:03d}', '01', 'P{}', {}.25, {}, 'N', 'S')",
                        i, i % 7, i, i % 2 == 0 ? 21 : 10));
  }
  // Numbers run from 1001 to 1020, and every fourth one (1004, 1008, up to 1020) belongs to the
  // exempt client C2. That quarter is what the 8.5 statements per line at the end of main rest on.
  for (int i = 1; i <= kWorkOrders; ++i) {
    exec(c, fmt::format("INSERT INTO Y000O (AUTOI, CLIENTE) VALUES ({}, '{}')", 1000 + i,
                        i % 4 == 0 ? "C2" : "C1"));
  }
}

// The lines depend on nothing but n and run, so the runs do comparable work. The run number goes
// into the queue id and the description, while the record id "r0", "r1" and so on repeats in each
// batch.
std::vector<outbound::SyncItem> batch(int n, int run) {
  std::vector<outbound::SyncItem> items;
  items.reserve(n);
  for (int i = 0; i < n; ++i) {
    // Line i = 57 gets work order 1018, chapter 8, article ART008, quantity 3 and price 69.345.
    Row p = {
        {"work_order_firebird_id", static_cast<double>(1001 + i % kWorkOrders)},
        {"chapter_firebird_id", static_cast<double>(1 + i % kChapters)},
        {"article_firebird_id", Value(fmt::format("ART{:03d}", 1 + i % kArticles))},
        {"warehouse", Value("01")},
        {"quantity", 1.0 + i % 5},
        {"unit_price", 12.345 + i},
        {"description", Value(fmt::format("Línea {} de la tanda {}", i, run))},
    };
    items.push_back({fmt::format("q{}-{}", run, i), "order_lines", fmt::format("r{}", i), "upsert",
                     std::move(p), 0});
  }
  return items;
}

}  // namespace

int main(int argc, char** argv) {
  int items = 100, runs = 5;
  // Options are read as name and value pairs, so a last word without a value is not looked at.
  // Text that is no number becomes 0 through atoi and is refused by the check below.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--items") {
      items = std::atoi(argv[i + 1]);
    } else if (a == "--runs") {
      runs = std::atoi(argv[i + 1]);
    } else {
      die("unknown option " + a);
    }
  }
  // Zero runs would leave no median to index, and zero items would make the per-line figures
  // divide by zero.
  if (items <= 0 || runs <= 0) die("--items and --runs must be positive");

  auto server = brisvane::testsupport::FbServer::FromEnv();
  if (!server) die("no Firebird test server: eval \"$(scripts/firebird env)\" first");
  auto database = brisvane::testsupport::FbDatabase::Create(*server, "outbound_bench");
  if (!database) die(database.error().message());
  {
    // Connection, engine and journal live in this inner block, so they are gone before `database`,
    // declared outside it, is destroyed.
    auto conn = fb::NewConnection((*database)->Dsn());
    if (!conn) die(conn.error().message());
    fb::Connection& c = **conn;
    if (auto st = brisvane::testsupport::ApplyErpSchema(c); !st) die(st.error().message());
    seed(c);

    brisvane::SetLogSink([](std::string_view) {});  // the engine's lines are not timed
    auto engine = outbound::NewEngine(c, BRISVANE_EXAMPLE_MAPPINGS);
    if (!engine) die(engine.error().message());
    // A run always records outcomes in the tenant's journal file: its writes are timed too.
    const std::filesystem::path journalPath =
        std::filesystem::temp_directory_path() / fmt::format("outbound_bench_{}.json", ::getpid());
    // The process id in the file name keeps two benches running at the same time from sharing a
    // journal.
    auto journal = outbound::Journal::Open(journalPath.string(), 0);
    if (!journal) die(journal.error().message());
    // Just the address is handed over, so the journal must stay alive and in place through the
    // Apply calls below.
    engine->journal = &*journal;

    std::vector<double> ms;
    for (int run = 0; run < runs; ++run) {
      // Built before the clock starts, so formatting the payloads is not part of the measured
      // time.
      auto work = batch(items, run);
      const auto start = std::chrono::steady_clock::now();
      outbound::ApplyResult r = engine->Apply(work);
      const auto end = std::chrono::steady_clock::now();
      // A batch that was only partly applied would give a misleadingly short time, so anything but
      // all items done and none to retry ends the bench.
      if (static_cast<int>(r.Done.size()) != items || !r.Retry.empty()) {
        die(fmt::format("run {}: {} done, {} retry", run, r.Done.size(), r.Retry.size()));
      }
      ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
      // Comes after `end` was taken, so acknowledging is outside the printed time.
      if (auto st = journal->Acknowledged(r.Done); !st) die(st.error().message());
      fmt::print("run {}: {} order lines in {:.1f} ms ({:.2f} ms per line)\n", run + 1, items,
                 ms.back(), ms.back() / items);
    }
    // With 5 runs the median is index 2, the third fastest; with an even count, such as 4, it is
    // the slower of the middle two.
    std::sort(ms.begin(), ms.end());
    fmt::print("median: {:.1f} ms per batch of {} ({:.0f} lines/s)\n", ms[ms.size() / 2], items,
               items * 1000.0 / ms[ms.size() / 2]);

    // Where the time goes: the lookups of the enrichment and the position alone.
    {
      // `runs` is one past the last run number used above, so these queue ids differ from those of
      // the timed batches.
      auto work = batch(items, runs);
      const auto t0 = std::chrono::steady_clock::now();
      for (auto& item : work) outbound::enrichOrderLinePayload(item.Payload, c);
      const auto t1 = std::chrono::steady_clock::now();
      // Asks with the same fixed "1" once per item and drops the answer, since only the time of
      // the call matters here.
      for (size_t i = 0; i < work.size(); ++i) (void)outbound::nextOrderLinePosition(c, "1");
      const auto t2 = std::chrono::steady_clock::now();
      // Dividing by `items` is right for both spans, as each loop makes one call per item.
      auto per = [&](auto a, auto b) {
        return std::chrono::duration<double, std::milli>(b - a).count() / items;
      };
      fmt::print("enrichment lookups: {:.2f} ms per line, position: {:.2f} ms per line\n",
                 per(t0, t1), per(t1, t2));
    }

    // The yardstick: a line costs about 8.5 statements (8, and 2 more for the quarter of the
    // lines whose client is exempt), each in its own transaction.
    constexpr int kProbes = 200;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kProbes; ++i) {
      int64_t one = 0;
      // RDB$DATABASE is Firebird's one-row system table, so this measures little beyond the cost
      // of a statement's round trip.
      if (!c.QueryRow("SELECT 1 FROM RDB$DATABASE").Scan(one)) die("probe query failed");
    }
    const double probe =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count() /
        kProbes;
    // 8.5 is 8 statements for three quarters of the lines and 10 for the rest: 6 + 2.5. A probe of
    // 0.40 ms thus predicts 3.4 ms per line, to be held against the per-line times above.
    fmt::print("one bare single-row query: {:.2f} ms (x 8.5 = {:.1f} ms per line)\n", probe,
               probe * 8.5);
    brisvane::SetLogSink({});
    std::filesystem::remove(journalPath);
    (void)c.Close();
  }
  return 0;
}
