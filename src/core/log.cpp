#include "core/log.hpp"

#include <cstdio>
#include <mutex>

#include "core/time.hpp"

namespace brisvane {

namespace {
std::mutex gMu;
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> fn;
  return fn;
}
}  // namespace

void SetLogSink(std::function<void(std::string_view)> s) {
  std::lock_guard lock(gMu);
  sink() = std::move(s);
}

void PlogLine(std::string_view text) {
  std::lock_guard lock(gMu);
  if (sink()) {
    sink()(text);
    return;
  }
  std::string line = FormatLogTime(Now());
  line.push_back(' ');
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace brisvane
