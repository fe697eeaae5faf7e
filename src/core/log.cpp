#include "core/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/time.hpp"

namespace brisvane {

namespace {
std::mutex g_mu;
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> fn;
  return fn;
}
}  // namespace

void set_log_sink(std::function<void(std::string_view)> s) {
  std::lock_guard lock(g_mu);
  sink() = std::move(s);
}

void plog_line(std::string_view text) {
  std::lock_guard lock(g_mu);
  if (sink()) {
    sink()(text);
    return;
  }
  std::string line = format_log_time(now());
  line.push_back(' ');
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void plog_fatal_line(std::string_view text) {
  plog_line(text);
  std::fflush(stdout);
  std::exit(1);
}

}  // namespace brisvane
