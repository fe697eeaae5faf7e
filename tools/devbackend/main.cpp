// brisvane-devbackend: a small local backend for trying the agent without the real service.
// Every endpoint the agent calls is here; what it receives is kept in memory, written to an
// output folder, and each request is printed as one line.
#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "backend.hpp"
#include "core/time.hpp"

namespace {

using brisvane::devbackend::Backend;
using brisvane::devbackend::Options;

constexpr const char* kUsage = R"(usage: brisvane-devbackend [options]

  --host H             address to listen on (127.0.0.1)
  --port N             port to listen on (8080; 0 picks a free one)
  --fixtures DIR       fixtures folder (the one shipped with the sources)
  --out DIR            output folder (devbackend-out)
  --token-lifetime S   seconds an access token is valid, sent as expires_in (3600). The agent
                       refreshes a minute early, so below 60 every request refreshes first.

Fixtures (JSON):
  sync_config.json          the mappings of GET /api/v1/sync/config (required)
  task_statuses.json        GET /api/v1/sync/task-statuses ([] when missing)
  allowed_technicians.json  GET /api/v1/sync/allowed-technicians ([] when missing)
  queue.json                outbound queue items; every tenant gets its own copy
  queue_<tenant>.json       a tenant's own queue instead (tenant name with every byte other
                            than A-Z, a-z, 0-9, '-', '_' as '_')
  required_fields.json      the push rule: {"clients": ["name"], ...} rejects a pushed row
                            whose listed field is missing, null or blank
  api_keys.json             {"<tenant>": "<key>"}: keys login demands (any non-empty key
                            is accepted for tenants not listed)

The first line printed is "brisvane-devbackend listening on <url>"; then one line per
request: time, method, path, status, tenant and a short summary. Ctrl+C or SIGTERM stops it.
)";

bool parseInt(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Flags as "--name value" or "--name=value". Returns false (after a message) on a bad one.
bool parseArgs(int argc, char** argv, Options& o, bool& help) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      help = true;
      return true;
    }
    std::string name(arg), value;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      fmt::print(stderr, "brisvane-devbackend: {} needs a value\n", arg);
      return false;
    }
    int64_t n = 0;
    if (name == "--host") {
      o.Host = value;
    } else if (name == "--port" && parseInt(value, n) && n >= 0 && n <= 65535) {
      o.Port = static_cast<int>(n);
    } else if (name == "--fixtures") {
      o.fixtures = value;
    } else if (name == "--out") {
      o.Out = value;
    } else if (name == "--token-lifetime" && parseInt(value, n)) {
      o.TokenLifetime = n;
    } else {
      fmt::print(stderr, "brisvane-devbackend: bad option {} {}\n\n{}", name, value, kUsage);
      return false;
    }
  }
  return true;
}

std::string headerOf(const httplib::Request& req, const char* name) {
  return req.has_header(name) ? req.get_header_value(name) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  opts.fixtures = BRISVANE_DEVBACKEND_FIXTURES;
  bool help = false;
  if (!parseArgs(argc, argv, opts, help)) return 2;
  if (help) {
    fmt::print("{}", kUsage);
    return 0;
  }
  auto fixtures = brisvane::devbackend::LoadFixtures(opts.fixtures);
  if (!fixtures) {
    fmt::print(stderr, "brisvane-devbackend: fixtures: {}\n", fixtures.error().message());
    return 1;
  }

  // Stop requests are taken by one thread with sigwait, so the server stops cleanly and the
  // output folder is complete when the process ends.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  Backend backend(opts, std::move(*fixtures));
  httplib::Server server;
  auto handle = [&](const httplib::Request& req, httplib::Response& res) {
    auto r =
        backend.Handle(req.method, req.path, req.target, headerOf(req, "Authorization"), req.body);
    res.status = r.status;
    res.set_content(r.Body, "application/json");
    fmt::print("{} {} {} {}{}{}\n", brisvane::FormatLogTime(brisvane::Now()), req.method,
               req.target, r.status, r.tenant.empty() ? "" : " [" + r.tenant + "]",
               r.Summary.empty() ? "" : " " + r.Summary);
    std::fflush(stdout);
  };
  server.Get(".*", handle);
  server.Post(".*", handle);
  server.set_keep_alive_timeout(2);
  // An answer on a kept-alive connection would otherwise wait for the client's delayed
  // acknowledgement of its headers (about 40 ms) before its body goes out.
  server.set_tcp_nodelay(true);

  int port = opts.Port == 0 ? server.bind_to_any_port(opts.Host)
                            : (server.bind_to_port(opts.Host, opts.Port) ? opts.Port : -1);
  if (port <= 0) {
    fmt::print(stderr, "brisvane-devbackend: cannot listen on {}:{}\n", opts.Host, opts.Port);
    return 1;
  }
  fmt::print(
      "brisvane-devbackend listening on http://{}:{} (fixtures {}, output {}, token "
      "lifetime {}s)\n",
      opts.Host, port, opts.fixtures, opts.Out, opts.TokenLifetime);
  std::fflush(stdout);

  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stops, &sig);
    server.stop();
  });
  server.listen_after_bind();
  // listen ends only through the stopper (or a failure); make sure it is not left waiting.
  if (stopper.joinable()) {
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
  }
  fmt::print("brisvane-devbackend stopped; output in {}\n", opts.Out);
  return 0;
}
