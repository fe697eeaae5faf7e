// inbound: the inbound export of one wide, order-line-shaped table (26 columns), measured in
// one run against two yardsticks on the same table:
//   (a) the bare client fetch loop, converting nothing;
//   (b) a straightforward program: every row fetched into memory as the client delivers it,
//       then each batch of 1,000 turned into values, encoded and posted in turn;
//   (c) the real agent, `brisvane-cli --sync-once`, with this table as its only mapping and
//       an empty outbound queue.
// Each is a process of its own, timed whole, with its CPU time and peak resident memory; (b)
// and (c) push to a local sink backend that accepts every row. Runs interleave a, b, c.
//
//   inbound --dsn user:password@host:port/database [--rows N] [--table BENCH_ORDER_LINES]
//           [--runs 3] [--keep] [--cli path/to/brisvane-cli] [--wrap "perf record -g -o f --"]
//           [--compare path/to/another/brisvane-cli]
//
// --rows (re)creates and fills the table on the server side with bench/dataset (unless --keep
// finds it already holding N rows). --cli defaults to the binary of the same build tree.
// --compare also runs another agent binary (an earlier build) in every run, as (d).
// --wrap runs the agent under another program (a profiler); its figures are then not the
// agent's alone. "{}" in it stands for the cycle's letter ("-o /tmp/{}.data").
// --changed also runs the agent in changed-rows mode after (c) in every run, from no index:
//   (e) first cycle (no index: full read, every row pushed), (f) steady cycle (nothing
//   changed), (g) 10,000 rows updated between cycles, (h) full read with a valid index and
//   nothing changed; each against (a)'s wall time of the same run.
// --dump FILE writes the bodies (c) pushed in the first run to FILE, in order: two builds'
// files compare byte for byte.
#include <firebird/Interface.h>
#include <fmt/format.h>
// The sink reads bodies in large pieces; the library's default is 4 KiB per read.
#define CPPHTTPLIB_RECV_BUFSIZ size_t(1 << 18)
#include <httplib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/client.hpp"
#include "auth/token.hpp"
#include "core/time.hpp"
#include "dataset/dataset.hpp"
#include "firebird/connection.hpp"
#include "state/pushed_index.hpp"
#include "sync/row_json.hpp"

extern char** environ;

namespace {

using namespace brisvane;
namespace fb = brisvane::firebird;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kCompany = "bench";

[[noreturn]] void die(const std::string& msg) {
  fmt::print(stderr, "inbound: {}\n", msg);
  std::exit(1);
}

api::SyncMapping benchMapping(const std::string& table) {
  api::SyncMapping m{"order_lines", table, {}};
  for (const bench::Column& c : bench::kOrderLineColumns) {
    std::string pg = c.name;
    for (char& ch : pg) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    m.Fields.push_back({pg, c.name, std::string_view(c.name) == "ID"});
  }
  return m;
}

// The mapping as the backend's sync configuration sends it.
std::string configJson(const api::SyncMapping& m) {
  std::string fields;
  for (const auto& f : m.Fields) {
    if (!fields.empty()) fields += ",";
    fields += fmt::format(R"({{"postgres_field":"{}","firebird_field":"{}","is_primary_key":{}}})",
                          f.PostgresField, f.FirebirdField, f.IsPrimaryKey);
  }
  return fmt::format(
      R"({{"status":"success","data":[{{"postgres_table":"{}","firebird_table":"{}","fields":[{}]}}]}})",
      m.PostgresTable, m.FirebirdTable, fields);
}

// (a), in its own process.
int childBare(const std::string& dsn, const std::string& table) {
  auto parts = fb::ParseDsn(dsn);
  if (!parts) die(parts.error().message());
  auto rows = bench::BareFetch(*parts, bench::SelectSql(table));
  if (!rows) die(rows.error().message());
  fmt::print("{}\n", *rows);
  return 0;
}

// (b), in its own process: what one would write first with the client library. Every
// message is kept as the client delivers it, then each batch is turned into values and
// encoded just before it is posted. The token is in $HOME.
int childBaseline(const std::string& dsn, const std::string& url, const std::string& table) {
  using namespace Firebird;
  auto parts = fb::ParseDsn(dsn);
  if (!parts) die(parts.error().message());
  IMaster* master = fb_get_master_interface();
  CheckStatusWrapper st(master->getStatus());
  auto check = [&](const char* what) {
    if (!(st.getState() & IStatus::STATE_ERRORS)) return;
    char buf[1024];
    master->getUtilInterface()->formatStatus(buf, sizeof buf, &st);
    die(fmt::format("{}: {}", what, buf));
  };
  IXpbBuilder* dpb = master->getUtilInterface()->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0);
  dpb->insertString(&st, isc_dpb_user_name, parts->User.c_str());
  dpb->insertString(&st, isc_dpb_password, parts->Password.c_str());
  dpb->insertString(&st, isc_dpb_lc_ctype, "NONE");
  const std::string path = fb::ClientPath(*parts);
  IAttachment* att = master->getDispatcher()->attachDatabase(
      &st, path.c_str(), dpb->getBufferLength(&st), dpb->getBuffer(&st));
  check("attach");
  ITransaction* tra = att->startTransaction(&st, 0, nullptr);
  IStatement* stmt = att->prepare(&st, tra, 0, bench::SelectSql(table).c_str(), 3,
                                  IStatement::PREPARE_PREFETCH_METADATA);
  check("prepare");
  IMessageMetadata* meta = stmt->getOutputMetadata(&st);
  struct Col {
    unsigned Type, Offset, NullOffset, Length;
    int Scale;
  };
  std::vector<Col> cols;
  std::vector<std::string> names;
  for (unsigned i = 0; i < meta->getCount(&st); ++i) {
    cols.push_back({meta->getType(&st, i), meta->getOffset(&st, i), meta->getNullOffset(&st, i),
                    meta->getLength(&st, i), -meta->getScale(&st, i)});
    names.push_back(meta->getAlias(&st, i));
  }
  const unsigned len = meta->getMessageLength(&st);
  std::vector<unsigned char> buf(len);
  std::vector<std::vector<unsigned char>> all;
  IResultSet* rs = stmt->openCursor(&st, tra, nullptr, nullptr, meta, 0);
  check("open cursor");
  while (rs->fetchNext(&st, buf.data()) == IStatus::RESULT_OK) all.push_back(buf);
  check("fetch");
  rs->close(&st);
  tra->commit(&st);
  att->detach(&st);
  check("finish");

  // Dates are local wall times; the zone's offset is looked up once per day seen.
  std::unordered_map<int64_t, int32_t> offsets;
  auto local = [&](int32_t iscDate, uint32_t iscTime) {
    const int64_t day = iscDate - 40587;
    auto [it, fresh] = offsets.try_emplace(day, 0);
    if (fresh) {
      const int64_t midnight = day * 86400;
      const int32_t guess = LocalOffset(SysTime{std::chrono::seconds{midnight}});
      it->second = LocalOffset(SysTime{std::chrono::seconds{midnight - guess}});
    }
    return Timestamp{day * 86400 + iscTime / 10000 - it->second,
                     static_cast<int32_t>(iscTime % 10000) * 100000, it->second};
  };
  auto load = [](const unsigned char* p, auto v) {
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  auto toValues = [&](const unsigned char* msg, std::vector<Value>& out) {
    out.resize(cols.size());
    for (size_t i = 0; i < cols.size(); ++i) {
      const Col& c = cols[i];
      const unsigned char* p = msg + c.Offset;
      if (load(msg + c.NullOffset, int16_t{}) != 0) {
        out[i] = Value();
        continue;
      }
      switch (c.Type) {
        case SQL_TEXT: {
          size_t n = c.Length;
          while (n > 0 && p[n - 1] == ' ') --n;
          out[i] = Value(std::string(reinterpret_cast<const char*>(p), n));
          break;
        }
        case SQL_VARYING:
          out[i] =
              Value(Bytes{std::string(reinterpret_cast<const char*>(p + 2), load(p, uint16_t{}))});
          break;
        case SQL_SHORT:
        case SQL_LONG:
        case SQL_INT64: {
          const int64_t v = c.Type == SQL_SHORT  ? load(p, int16_t{})
                            : c.Type == SQL_LONG ? load(p, int32_t{})
                                                 : load(p, int64_t{});
          out[i] = c.Scale > 0 ? Value(Decimal{v, c.Scale}) : Value(v);
          break;
        }
        case SQL_DOUBLE:
          out[i] = Value(load(p, double{}));
          break;
        case SQL_TYPE_DATE:
          out[i] = Value(local(load(p, int32_t{}), 0));
          break;
        case SQL_TIMESTAMP:
          out[i] = Value(local(load(p, int32_t{}), load(p + 4, uint32_t{})));
          break;
        default:
          die(fmt::format("column {}: type {} is not in the bench table", names[i], c.Type));
      }
    }
  };

  sync::detail::PlainRowEncoder encoder(names, benchMapping(table).Fields);
  api::Client client(url, kCompany, *state::StateDir::AtHome());
  std::vector<Value> values;
  std::string json;
  api::PushBody encodeBatch = [&](size_t b, size_t e, std::string& body) -> Status {
    api::AppendPushBodyStart(body, "order_lines");
    for (size_t i = b; i < e; ++i) {
      toValues(all[i].data(), values);
      BV_TRY(encoder.Encode(values, json), "");
      if (i > b) body.push_back(',');
      body += json;
    }
    api::AppendPushBodyEnd(body);
    return ok();
  };
  auto [result, pushed] = client.PushData("order_lines", all.size(), encodeBatch);
  if (!pushed) die(pushed.error().message());
  fmt::print("{}\n", result.Upserted);
  return 0;
}

struct Measure {
  Clock::time_point Start;
  double Wall = 0;  // seconds
  double Cpu = 0;   // user + system seconds of the process
  double User = 0;
  double PeakMb = 0;
  std::string Out;
};

Measure spawn(const std::string& exe, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, const std::string& cwd) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  // The agent's process log goes to stderr; only its failures matter here.
  posix_spawn_file_actions_addopen(&fa, 2, (cwd + "/stderr.log").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> argv{const_cast<char*>(exe.c_str())}, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string here = fs::current_path();
  fs::current_path(cwd);
  const auto t0 = Clock::now();
  Measure m;
  m.Start = t0;
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  fs::current_path(here);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) die("cannot start " + exe);
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    m.Out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  m.Wall = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die(fmt::format("{} failed; its log is in {}/stderr.log", exe, cwd));
  }
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  m.User = secs(ru.ru_utime);
  m.Cpu = m.User + secs(ru.ru_stime);
  m.PeakMb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  return m;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string spread(const std::vector<double>& v, const char* fmtSpec) {
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return fmt::format(
      fmt::runtime(std::string("{:") + fmtSpec + "} ({:" + fmtSpec + "}–{:" + fmtSpec + "})"),
      median(v), *lo, *hi);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dsn, table = "BENCH_ORDER_LINES", childUrl, cli, child, compare, dump;
  std::vector<std::string> wrap;
  long rows = -1;
  int runs = 3;
  bool keep = false, changed = false;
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
      runs = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--changed") {
      changed = true;
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--cli") {
      cli = next();
    } else if (a == "--compare") {
      compare = fs::absolute(next());
    } else if (a == "--dump") {
      dump = next();
    } else if (a == "--wrap") {
      std::istringstream words(next());
      for (std::string w; words >> w;) wrap.push_back(w);
    } else if (a == "--child-bare") {
      child = a;
    } else if (a == "--child-baseline") {
      child = a;
      childUrl = next();
    } else {
      die("unknown option " + a);
    }
  }
  if (dsn.empty()) {
    die("usage: inbound --dsn DSN [--rows N] [--table T] [--runs R] [--keep] [--cli PATH]");
  }
  if (child == "--child-bare") return childBare(dsn, table);
  if (child == "--child-baseline") return childBaseline(dsn, childUrl, table);

  const std::string self = fs::canonical("/proc/self/exe");
  if (cli.empty()) {
    cli = (fs::path(self).parent_path().parent_path().parent_path() / "apps/cli/brisvane-cli");
  }
  if (!fs::exists(cli)) die("no agent binary at " + cli + " (use --cli)");
  cli = fs::absolute(cli);  // it runs in a working folder of its own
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
    (void)(*conn)->Close();
  }

  // The sink backend: the mapping, empty lists and queue, and every pushed row accepted.
  std::atomic<int64_t> pushedBytes{0}, pushedRows{0}, pushes{0};
  // When the first push of a run arrived: it splits a program's time into its fetch (and
  // start) and its push.
  std::atomic<Clock::rep> firstPush{0};
  std::atomic<bool> dumping{false};
  std::ofstream dumpFile;
  if (!dump.empty()) dumpFile.open(dump, std::ios::binary | std::ios::trunc);
  httplib::Server sink;
  const std::string config = configJson(benchMapping(table));
  sink.Get("/api/v1/sync/config", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(config, "application/json");
  });
  for (const char* path : {"/api/v1/sync/task-statuses", "/api/v1/sync/allowed-technicians",
                           "/api/v1/sync/outbound"}) {
    sink.Get(path, [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status":"success","data":[]})", "application/json");
    });
  }
  sink.Post("/api/v1/sync/heartbeat", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  sink.Post("/api/v1/sync/push", [&](const httplib::Request&, httplib::Response& res,
                                     const httplib::ContentReader& read) {
    Clock::rep none = 0;
    firstPush.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
    // One '{' for the body and one per row: no value of the bench table holds a brace. Found
    // with memchr, which skips the bytes between braces many at a time: a byte-by-byte count
    // cost the sink about 0.17 s of the two cores the programs it measures share with it.
    int64_t bytes = 0, n = -1;
    read([&](const char* data, size_t len) {
      const char* end = data + len;
      for (const char* p = data;
           (p = static_cast<const char*>(std::memchr(p, '{', static_cast<size_t>(end - p)))); ++p) {
        ++n;
      }
      bytes += static_cast<int64_t>(len);
      if (dumping) dumpFile.write(data, static_cast<std::streamsize>(len));
      return true;
    });
    pushedBytes += bytes;
    pushedRows += n;
    ++pushes;
    res.set_content(fmt::format(R"({{"status":"success","upserted":{},"failed":0}})", n),
                    "application/json");
  });
  // As a web server in front of a backend would: many requests per kept-alive connection (the
  // library's default is 5), and no Nagle delay, which on a reused connection would hold each
  // answer's body for the client's delayed acknowledgement of its headers (about 40 ms).
  sink.set_keep_alive_max_count(100);
  sink.set_tcp_nodelay(true);
  const int port = sink.bind_to_any_port("127.0.0.1");
  std::thread sinkThread([&] { sink.listen_after_bind(); });
  const std::string url = fmt::format("http://127.0.0.1:{}", port);

  // A home folder with the configuration and a token the sink never checks, and a working
  // folder with the outbound mapping files.
  const fs::path root = fs::temp_directory_path() / fmt::format("inbound-bench-{}", getpid());
  const fs::path home = root / "home", work = root / "work";
  fs::create_directories(home);
  fs::create_directories(work / "mappings");
  fs::copy(BRISVANE_EXAMPLE_MAPPINGS, work / "mappings" / "outbound", fs::copy_options::recursive);
  auto writeConfig = [&](bool changedRows) {
    std::ofstream(home / ".brisvane.yaml")
        << "api_url: " << url << "\nfirebird:\n  firebird_host: " << parts->Host
        << "\n  firebird_port: " << parts->Port << "\n  firebird_user: " << parts->User
        << "\ncompanies:\n  - name: \"" << kCompany << "\"\n    tenant_id: \"bench-01\"\n"
        << "    database: \"" << parts->database << "\"\n"
        << (changedRows ? "inbound:\n  changed_rows_only: true\n  full_push_hours: 1\n" : "");
  };
  writeConfig(false);
  setenv("HOME", home.c_str(), 1);
  if (auto st = auth::SaveToken(
          state::StateDir(home.string()),
          {"bench-token", "bench-refresh", UnixSeconds(Now()) + 86400, url, kCompany});
      !st) {
    die(st.error().message());
  }
  const std::map<std::string, std::string> env = {{"HOME", home.string()},
                                                  {"FB_PASSWORD", parts->Password}};

  struct Series {
    const char* name;
    std::vector<double> Wall, Rate, Ratio, Cpu, User, Peak;
    std::vector<double> Fetch, Push;  // until the first push arrived, and from then on
  };
  Series bare{"(a) bare fetch", {}, {}, {}, {}, {}, {}, {}, {}};
  Series base{"(b) straightforward", {}, {}, {}, {}, {}, {}, {}, {}};
  Series agent{"(c) brisvane-cli --sync-once", {}, {}, {}, {}, {}, {}, {}, {}};
  Series other{"(d) --compare binary", {}, {}, {}, {}, {}, {}, {}, {}};
  Series first{"(e) changed rows, no index", {}, {}, {}, {}, {}, {}, {}, {}};
  Series steady{"(f) changed rows, steady", {}, {}, {}, {}, {}, {}, {}, {}};
  Series updated{"(g) changed rows, 10k updated", {}, {}, {}, {}, {}, {}, {}, {}};
  Series full{"(h) changed rows, full read", {}, {}, {}, {}, {}, {}, {}, {}};
  std::vector<double> overBase, json, memLimit, cpuOverBare;
  auto add = [&](Series& s, const Measure& m, double bareWall) {
    s.Wall.push_back(m.Wall);
    s.Rate.push_back(static_cast<double>(rows) / m.Wall);
    s.Ratio.push_back(bareWall / m.Wall);
    s.Cpu.push_back(m.Cpu);
    s.User.push_back(m.User);
    s.Peak.push_back(m.PeakMb);
    if (const Clock::rep first = firstPush.load(); first != 0) {
      const double f =
          std::chrono::duration<double>(Clock::time_point(Clock::duration(first)) - m.Start)
              .count();
      s.Fetch.push_back(f);
      s.Push.push_back(m.Wall - f);
    }
  };
  auto phases = [](const Series& s) {
    return fmt::format("fetch {:5.2f} s + push {:5.2f} s", s.Fetch.back(), s.Push.back());
  };
  auto pushedAll = [&](const char* who) {
    if (pushedRows != rows) {
      die(fmt::format("{} pushed {} rows, the table has {}", who, pushedRows.load(), rows));
    }
  };

  for (int r = 0; r < runs; ++r) {
    firstPush = 0;
    Measure a = spawn(self, {"--dsn", dsn, "--table", table, "--child-bare"}, env, work);
    if (std::atoll(a.Out.c_str()) != rows) die("the bare fetch read " + a.Out);
    add(bare, a, a.Wall);

    pushedRows = pushedBytes = pushes = firstPush = 0;
    Measure b = spawn(self, {"--dsn", dsn, "--table", table, "--child-baseline", url}, env, work);
    pushedAll("the straightforward program");
    add(base, b, a.Wall);

    pushedRows = pushedBytes = pushes = firstPush = 0;
    fs::remove_all(home / ".brisvane" / "sync.log");
    // The agent, under --wrap when given, with "{}" in its words standing for the cycle.
    auto runAgent = [&](const std::string& tag) {
      if (wrap.empty()) return spawn(cli, {"--sync-once"}, env, work);
      std::vector<std::string> words = wrap;
      for (std::string& w : words) {
        if (auto at = w.find("{}"); at != std::string::npos) w.replace(at, 2, tag);
      }
      std::vector<std::string> args(words.begin() + 1, words.end());
      args.insert(args.end(), {cli, "--sync-once"});
      return spawn(words[0], args, env, work);
    };
    dumping = dumpFile.is_open() && r == 0;
    Measure c = runAgent("c");
    dumping = false;
    pushedAll("the agent");
    add(agent, c, a.Wall);
    overBase.push_back(b.Wall / c.Wall);
    cpuOverBare.push_back(c.Cpu / a.Cpu);
    json.push_back(static_cast<double>(pushedBytes.load()) / (1 << 20));
    memLimit.push_back(0.6 * json.back() + 30);

    fmt::print(
        "run {}: {} rows x {} columns, {} pushes, {:.1f} MiB of JSON\n"
        "  (a) bare fetch           {:6.2f} s  {:7.0f} rows/s  CPU {:5.2f} s  peak {:6.1f} MiB\n"
        "  (b) straightforward      {:6.2f} s  {:7.0f} rows/s  CPU {:5.2f} s  peak {:6.1f} MiB"
        "  = {:.2f} x (a)\n"
        "      {}\n"
        "  (c) agent --sync-once    {:6.2f} s  {:7.0f} rows/s  CPU {:5.2f} s  peak {:6.1f} MiB"
        "  = {:.2f} x (a), {:.2f} x (b); peak limit {:.1f} MiB\n"
        "      {}; CPU {:.2f} x (a)'s\n",
        r + 1, rows, bench::kOrderLineColumns.size(), pushes.load(), json.back(), a.Wall,
        bare.Rate.back(), a.Cpu, a.PeakMb, b.Wall, base.Rate.back(), b.Cpu, b.PeakMb,
        base.Ratio.back(), phases(base), c.Wall, agent.Rate.back(), c.Cpu, c.PeakMb,
        agent.Ratio.back(), overBase.back(), memLimit.back(), phases(agent), cpuOverBare.back());
    if (!compare.empty()) {
      pushedRows = pushedBytes = pushes = firstPush = 0;
      fs::remove_all(home / ".brisvane" / "sync.log");
      Measure d = spawn(compare, {"--sync-once"}, env, work);
      pushedAll("the compared agent");
      add(other, d, a.Wall);
      fmt::print(
          "  (d) compared binary      {:6.2f} s  {:7.0f} rows/s  CPU {:5.2f} s  peak {:6.1f} MiB"
          "  = {:.2f} x (a), {:.2f} x (b)\n      {}\n",
          d.Wall, other.Rate.back(), d.Cpu, d.PeakMb, other.Ratio.back(), b.Wall / d.Wall,
          phases(other));
    }
    if (changed) {
      const fs::path indexDir = home / ".brisvane" / "pushed_rows";
      fs::remove_all(indexDir);
      writeConfig(true);
      auto cycle = [&](Series& s, int64_t want, const char* what) {
        pushedRows = pushedBytes = pushes = firstPush = 0;
        fs::remove_all(home / ".brisvane" / "sync.log");
        Measure m = runAgent(std::string(1, s.name[1]));
        if (pushedRows != want) {
          die(fmt::format("{}: pushed {} rows, expected {}", what, pushedRows.load(), want));
        }
        add(s, m, a.Wall);
        fmt::print(
            "  {:<30} {:6.2f} s  CPU {:5.2f} s  peak {:6.1f} MiB  = {:.2f} x (a) wall, "
            "{} rows pushed\n",
            s.name, m.Wall, m.Cpu, m.PeakMb, m.Wall / a.Wall, pushedRows.load());
      };
      cycle(first, rows, "the first changed-rows cycle");
      cycle(steady, 0, "the steady cycle");
      {
        auto conn = fb::NewConnection(dsn);
        if (!conn) die(conn.error().message());
        // Spread over the table, a different value each run.
        const std::string sql = fmt::format(
            "UPDATE {} SET QTY = QTY + 1 WHERE MOD(ID, {}) = 0 AND ID < {}", table,
            std::max<int64_t>(1, rows / 10000), std::max<int64_t>(1, rows / 10000) * 10000);
        auto n = (*conn)->ExecCount(sql);
        if (!n) die(n.error().message());
        if (*n != std::min<int64_t>(10000, rows)) die(fmt::format("updated {} rows", *n));
        (void)(*conn)->Close();
      }
      cycle(updated, std::min<int64_t>(10000, rows), "the cycle after the update");
      {
        // The last full read an hour and more ago: the next cycle reads every row.
        const std::string path =
            (indexDir / "default" / state::PushedIndexFileName("order_lines")).string();
        auto idx = state::PushedIndex::Load(path);
        if (!idx || !*idx) die("no pushed-row index at " + path);
        (*idx)->Header.LastFullRead = 0;
        if (auto st = (*idx)->Save(path); !st) die(st.error().message());
      }
      cycle(full, 0, "the full read");
      writeConfig(false);
    }
    std::fflush(stdout);
  }

  fmt::print("\nmedians of {} interleaved runs (min–max):\n", runs);
  for (const Series* s : {&bare, &base, &agent, &other, &first, &steady, &updated, &full}) {
    if (s->Wall.empty()) continue;
    fmt::print(
        "  {:<30} wall {} s, {} rows/s, ratio to (a) {}, user CPU {} s, CPU {} s, peak {} "
        "MiB\n",
        s->name, spread(s->Wall, ".2f"), spread(s->Rate, ".0f"), spread(s->Ratio, ".2f"),
        spread(s->User, ".2f"), spread(s->Cpu, ".2f"), spread(s->Peak, ".1f"));
    if (!s->Fetch.empty()) {
      fmt::print("  {:<30} until the first push {} s, then pushing {} s\n", "",
                 spread(s->Fetch, ".2f"), spread(s->Push, ".2f"));
    }
  }
  fmt::print("  agent / straightforward: {}\n", spread(overBase, ".2f"));
  // The agent's own work beside the client library's: what it adds per row.
  fmt::print("  agent CPU / bare fetch CPU: {} (target <= 1.15)\n", spread(cpuOverBare, ".2f"));
  if (changed) {
    auto wallOver = [&](const Series& s) {
      std::vector<double> v;
      for (size_t i = 0; i < s.Wall.size(); ++i) v.push_back(s.Wall[i] / bare.Wall[i]);
      return spread(v, ".3f");
    };
    fmt::print("  steady wall / (a) wall: {} (target <= 0.25)\n", wallOver(steady));
    fmt::print("  10k updated wall / (a) wall: {} (target <= 0.35)\n", wallOver(updated));
    fmt::print("  full read rows/s / (a) rows/s: {} (target >= 0.87)\n", spread(full.Ratio, ".3f"));
    fmt::print("  full read peak / (c) peak: {:.2f}\n", median(full.Peak) / median(agent.Peak));
  }
  fmt::print("  agent peak / (0.6 x JSON + 30 MiB): {:.2f} (JSON {:.1f} MiB)\n",
             median(agent.Peak) / median(memLimit), median(json));

  sink.stop();
  sinkThread.join();
  fs::remove_all(root);
  return 0;
}
