// inbound: rows per second of the inbound export of one wide, order-line-shaped table
// (26 columns) against the bare client fetch of the same statement, and the export's peak
// memory against the JSON it pushes.
//
//   inbound --dsn user:password@host:port/database [--rows N] [--table BENCH_ORDER_LINES]
//           [--runs 1] [--keep] [--malloc-keep]
//
// --rows (re)creates and fills the table on the server side with bench/dataset (unless --keep
// finds it already holding N rows). Each run measures (a) the bare fetch loop (no
// conversion) and (b) the export (syncTable) pushing to a local sink backend in batches of
// 1,000; (b) runs in a fresh child process, so its peak resident memory is its own. --malloc-keep
// makes that child keep freed memory instead of handing it back to the system (glibc's trim and
// mmap thresholds raised), which shows what page faults on reused buffers cost on this machine.
#include <firebird/Interface.h>
#include <fmt/format.h>
// The sink reads bodies in large pieces; the library's default is 4 KiB per read.
#define CPPHTTPLIB_RECV_BUFSIZ size_t(1 << 18)
#include <httplib.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/client.hpp"
#include "auth/token.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "dataset/dataset.hpp"
#include "firebird/connection.hpp"
#include "sync/engine.hpp"

extern char** environ;

namespace {

using namespace Firebird;
using namespace brisvane;
namespace fb = brisvane::firebird;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& msg) {
  fmt::print(stderr, "inbound: {}\n", msg);
  std::exit(1);
}

api::SyncMapping benchMapping(const std::string& table) {
  api::SyncMapping m{"order_lines", table, {}};
  for (const bench::Column& c : bench::kOrderLineColumns) {
    std::string pg = c.name;
    for (char& ch : pg) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    m.Fields.push_back({pg, c.name, false});
  }
  return m;
}

void check(CheckStatusWrapper& st, const char* what) {
  if (!(st.getState() & IStatus::STATE_ERRORS)) return;
  char buf[1024];
  fb_get_master_interface()->getUtilInterface()->formatStatus(buf, sizeof buf, &st);
  die(fmt::format("{}: {}", what, buf));
}

// The yardstick: the client library's fetch loop into one message buffer, nothing else.
int64_t bareFetch(const fb::DsnParts& p, const std::string& sql) {
  IMaster* master = fb_get_master_interface();
  IStatus* raw = master->getStatus();
  CheckStatusWrapper st(raw);
  IProvider* prov = master->getDispatcher();
  IXpbBuilder* dpb = master->getUtilInterface()->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0);
  dpb->insertString(&st, isc_dpb_user_name, p.user.c_str());
  dpb->insertString(&st, isc_dpb_password, p.password.c_str());
  dpb->insertString(&st, isc_dpb_lc_ctype, "NONE");
  std::string path = fb::ClientPath(p);
  IAttachment* att =
      prov->attachDatabase(&st, path.c_str(), dpb->getBufferLength(&st), dpb->getBuffer(&st));
  check(st, "attach");
  dpb->dispose();
  static const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                      isc_tpb_rec_version, isc_tpb_wait};
  ITransaction* tra = att->startTransaction(&st, sizeof tpb, tpb);
  check(st, "start transaction");
  IStatement* stmt =
      att->prepare(&st, tra, 0, sql.c_str(), 3, IStatement::PREPARE_PREFETCH_METADATA);
  check(st, "prepare");
  IMessageMetadata* meta = stmt->getOutputMetadata(&st);
  std::vector<unsigned char> buf(meta->getMessageLength(&st));
  IResultSet* rs = stmt->openCursor(&st, tra, nullptr, nullptr, meta, 0);
  check(st, "open cursor");
  int64_t rows = 0;
  while (rs->fetchNext(&st, buf.data()) == IStatus::RESULT_OK) ++rows;
  check(st, "fetch");
  rs->close(&st);
  stmt->free(&st);
  meta->release();
  tra->commit(&st);
  att->detach(&st);
  check(st, "finish");
  prov->release();
  raw->dispose();
  return rows;
}

// Rows in a push body as it streams in: one '{' for the body and one per row, since no value
// of the bench table holds a brace and no row holds an object. A vectorised count keeps the
// sink's share of the machine small; the export's own count is checked against it.
int64_t braces(const char* p, size_t n) {
  return std::count(p, p + n, '{');
}

std::string procStatus(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) {
      std::string v = line.substr(std::string(key).size());
      return std::to_string(std::strtoll(v.c_str(), nullptr, 10));
    }
  }
  return "0";
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// (b), in its own process: prints "<rows pushed> <seconds> <of which pushing> <cpu seconds>
// <baseline kB> <peak kB>".
int runExport(const std::string& dsn, const std::string& url, const std::string& table,
              bool mallocKeep) {
  if (mallocKeep) {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  long baseline = std::atol(procStatus("VmRSS:").c_str());
  auto conn = fb::NewConnection(dsn);
  if (!conn) die(conn.error().message());
  api::Client client(url, "bench");
  sync::Engine e = sync::NewEngine(client, **conn, nullptr, nullptr, "bench", "Bench");
  int64_t pushed = -1;
  Clock::time_point pushStart;
  set_log_sink([&](std::string_view line) {
    if (!line.starts_with("Pushing ")) return;
    pushed = std::atoll(std::string(line.substr(8)).c_str());
    pushStart = Clock::now();
  });
  auto t0 = Clock::now();
  const double c0 = cpuSeconds();
  auto st = e.syncTable(benchMapping(table), nullptr, nullptr);
  const auto t1 = Clock::now();
  double secs = std::chrono::duration<double>(t1 - t0).count();
  double pushSecs = std::chrono::duration<double>(t1 - pushStart).count();
  const double cpu = cpuSeconds() - c0;
  set_log_sink({});
  if (!st) die(st.error().message());
  (void)(*conn)->Close();
  fmt::print("{} {:.6f} {:.6f} {:.6f} {} {}\n", pushed, secs, pushSecs, cpu, baseline,
             procStatus("VmHWM:"));
  return 0;
}

std::string runChild(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ) != 0) die("spawn");
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the export child failed");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dsn, table = "BENCH_ORDER_LINES", childUrl;
  long rows = -1;
  int runs = 1;
  bool keep = false, child = false, mallocKeep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--dsn") {
      dsn = next();
    } else if (a == "--table") {
      table = next();
    } else if (a == "--rows") {
      rows = std::atol(next().c_str());
    } else if (a == "--runs") {
      runs = std::atoi(next().c_str());
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--malloc-keep") {
      mallocKeep = true;
    } else if (a == "--child-export") {
      child = true;
      childUrl = next();
    } else {
      die("unknown option " + a);
    }
  }
  if (dsn.empty()) die("usage: inbound --dsn DSN [--rows N] [--table T] [--runs R] [--keep]");
  if (child) return runExport(dsn, childUrl, table, mallocKeep);

  auto parts = fb::ParseDsn(dsn);
  if (!parts) die(parts.error().message());
  {
    auto conn = fb::NewConnection(dsn);
    if (!conn) die(conn.error().message());
    if (rows >= 0 && !(keep && bench::CountRows(**conn, table) == rows)) {
      auto t0 = Clock::now();
      if (auto st = bench::Fill(**conn, table, rows); !st) die(st.error().message());
      fmt::print("filled {} with {} rows in {:.1f} s\n", table, rows,
                 std::chrono::duration<double>(Clock::now() - t0).count());
    }
    rows = bench::CountRows(**conn, table);
    if (rows < 0) die("no table " + table + " (use --rows N)");
  }

  // The sink backend: accepts every row of every push.
  std::atomic<int64_t> pushedBytes{0}, pushedRows{0}, pushes{0};
  httplib::Server sink;
  sink.Post("/api/v1/sync/push", [&](const httplib::Request&, httplib::Response& res,
                                     const httplib::ContentReader& read) {
    int64_t bytes = 0, n = -1;
    read([&](const char* data, size_t len) {
      n += braces(data, len);
      bytes += static_cast<int64_t>(len);
      return true;
    });
    pushedBytes += bytes;
    pushedRows += n;
    ++pushes;
    res.set_content(fmt::format(R"({{"status":"success","upserted":{},"failed":0}})", n),
                    "application/json");
  });
  int port = sink.bind_to_any_port("127.0.0.1");
  std::thread sinkThread([&] { sink.listen_after_bind(); });
  const std::string url = fmt::format("http://127.0.0.1:{}", port);

  // A home folder with a token the sink never checks.
  auto home = std::filesystem::temp_directory_path() / fmt::format("inbound-bench-{}", getpid());
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  if (auto st = auth::SaveToken(
          {"bench-token", "bench-refresh", unix_seconds(now()) + 86400, url, "bench"});
      !st) {
    die(st.error().message());
  }

  const std::string sql = bench::SelectSql(table);
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    const double c0 = cpuSeconds();
    int64_t bare = bareFetch(*parts, sql);
    double bareSecs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double bareCpu = cpuSeconds() - c0;

    pushedBytes = 0;
    pushedRows = 0;
    pushes = 0;
    std::vector<std::string> childArgs = {argv[0], "--dsn",          dsn, "--table",
                                          table,   "--child-export", url};
    if (mallocKeep) childArgs.push_back("--malloc-keep");
    std::istringstream out(runChild(childArgs));
    int64_t exported = 0;
    double secs = 0, pushSecs = 0, cpu = 0;
    long baselineKb = 0, peakKb = 0;
    out >> exported >> secs >> pushSecs >> cpu >> baselineKb >> peakKb;
    if (pushedRows != bare || exported != bare) {
      die(fmt::format("pushed {} rows (the sink counted {}), the table has {}", exported,
                      pushedRows.load(), bare));
    }
    double json = static_cast<double>(pushedBytes.load());
    fmt::print(
        "run {}: {} rows x {} columns\n"
        "  (a) bare fetch:  {:.2f} s = {:.0f} rows/s (client CPU {:.2f} s)\n"
        "  (b) export:      {:.2f} s = {:.0f} rows/s (reading {:.2f} s, pushing {:.2f} s; client "
        "CPU "
        "{:.2f} s; {} pushes, {:.1f} MB of JSON)\n"
        "  ratio (b)/(a):   {:.2f}\n"
        "  (b) peak RSS:    {:.1f} MB (process start {:.1f} MB); peak / JSON = {:.2f}, "
        "(peak - start) / JSON = {:.2f}\n",
        r + 1, bare, bench::kOrderLineColumns.size(), bareSecs, bare / bareSecs, bareCpu, secs,
        pushedRows.load() / secs, secs - pushSecs, pushSecs, cpu, pushes.load(), json / 1e6,
        bareSecs / secs, peakKb / 1024.0, baselineKb / 1024.0, peakKb * 1024.0 / json,
        (peakKb - baselineKb) * 1024.0 / json);
  }
  sink.stop();
  sinkThread.join();
  std::filesystem::remove_all(home);
  return 0;
}
