// loading_bench [sizes...]: for each size N (default 10000 100000), a configuration of N
// companies and a mapping file of N columns, each loaded 5 times; prints the median time,
// the median of a bare YAML parse of the same text (the floor) and their ratio. Linear
// loading keeps the ratio about the same for every N. CPU times are given beside wall times.
#include <fmt/format.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/yaml_reader.hpp"
#include "outbound/internal.hpp"
#include "state/state_dir.hpp"

namespace {

using namespace brisvane;
namespace fs = std::filesystem;

struct Times {
  double Wall = 0;  // ms, median
  double Cpu = 0;   // ms of this process's CPU time, median: what a busy machine disturbs least
};

double cpuNowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

Times medianMs(const std::function<void()>& f, int runs = 5) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    const double cpu0 = cpuNowMs();
    auto start = std::chrono::steady_clock::now();
    f();
    wall.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    cpu.push_back(cpuNowMs() - cpu0);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

std::string configText(int n) {
  std::string s = "api_url: http://127.0.0.1:8080\nfirebird:\n  firebird_host: db\ncompanies:\n";
  for (int i = 0; i < n; ++i) {
    s += fmt::format(
        "  - name: Company {0}\n    tenant_id: tenant-{0}\n    database: /db/c{0}.fdb\n", i);
  }
  return s;
}

std::string mappingText(int n) {
  std::string s = "postgres_table: wide\nfirebird_table: WIDE\noperation: upsert\ncolumns:\n";
  for (int i = 0; i < n; ++i) s += fmt::format("  COL{0}: field_{0}\n", i);
  return s;
}

void report(const char* what, int n, Times floor, Times t) {
  fmt::print(
      "{:<8} n={:<7} yaml parse {:9.1f} ms (cpu {:8.1f})  load {:9.1f} ms (cpu {:8.1f})  "
      "ratio {:5.2f} (cpu {:5.2f})\n",
      what, n, floor.Wall, floor.Cpu, t.Wall, t.Cpu, t.Wall / floor.Wall, t.Cpu / floor.Cpu);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000};

  const fs::path home = fs::temp_directory_path() / fmt::format("loading-bench-{}", ::getpid());
  fs::create_directories(home);
  const state::StateDir dir(home.string());
  int status = 0;
  for (int n : sizes) {
    const std::string cfg = configText(n);
    std::ofstream(home / ".brisvane.yaml") << cfg;
    const Times floor = medianMs([&] { (void)config::yaml::Parse(cfg); });
    size_t companies = 0;
    const Times ms = medianMs([&] {
      auto c = config::Load(dir);
      companies = c ? c->Companies.size() : 0;
    });
    if (companies != static_cast<size_t>(n)) status = 1;
    report("config", n, floor, ms);

    const std::string map = mappingText(n);
    const Times mfloor = medianMs([&] { (void)config::yaml::Parse(map); });
    size_t columns = 0;
    const Times mms = medianMs([&] {
      auto m = outbound::ParseMapping(map);
      columns = m ? m->Columns.size() : 0;
    });
    if (columns != static_cast<size_t>(n)) status = 1;
    report("mapping", n, mfloor, mms);
  }
  fs::remove_all(home);
  if (status != 0) std::fprintf(stderr, "a load gave the wrong number of entries\n");
  return status;
}
