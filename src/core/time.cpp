#include "core/time.hpp"

#include <fmt/format.h>

#include <ctime>
#include <mutex>

namespace brisvane {

namespace {
std::function<SysTime()>& clockOverride() {
  static std::function<SysTime()> fn;
  return fn;
}
}  // namespace

SysTime Now() {
  auto& fn = clockOverride();
  return fn ? fn() : std::chrono::system_clock::now();
}

void SetClockForTesting(std::function<SysTime()> clock) {
  clockOverride() = std::move(clock);
}

int64_t UnixSeconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

int32_t LocalOffset(SysTime t) {
  time_t tt = static_cast<time_t>(UnixSeconds(t));
  struct tm lt;
#if defined(_WIN32)
  // The Windows C runtime has neither localtime_r nor tm_gmtoff: the offset is the local
  // clock reading minus the instant.
  if (localtime_s(&lt, &tt) != 0) return 0;
  int64_t local = DaysFromCivil(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday) * 86400 +
                  lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec;
  return static_cast<int32_t>(local - static_cast<int64_t>(tt));
#else
  localtime_r(&tt, &lt);
  return static_cast<int32_t>(lt.tm_gmtoff);
#endif
}

Timestamp ToLocalTimestamp(SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  int32_t nanos = static_cast<int32_t>(ns - secs * 1000000000);
  return Timestamp{secs, nanos, LocalOffset(t)};
}

std::string FormatLogTime(SysTime t) {
  Timestamp ts = ToLocalTimestamp(t);
  auto f = ts.fields();
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", f.Year, f.Month, f.day, f.Hour,
                     f.Minute, f.Second);
}

std::string FormatUtcSeconds(SysTime t) {
  Timestamp ts{UnixSeconds(t), 0, 0};
  auto f = ts.fields();
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", f.Year, f.Month, f.day, f.Hour,
                     f.Minute, f.Second);
}

std::string FormatDuration(std::chrono::seconds d) {
  int64_t s = d.count();
  if (s == 0) return "0s";
  std::string sign = s < 0 ? "-" : "";
  uint64_t u = s < 0 ? 0 - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
  uint64_t h = u / 3600, m = u / 60 % 60, sec = u % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, sec);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, sec);
  return fmt::format("{}{}s", sign, sec);
}

// Howard Hinnant's civil-date algorithms.
int64_t DaysFromCivil(int y, int m, int d) {
  int64_t yy = static_cast<int64_t>(y) - (m <= 2);
  int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  int64_t yoe = yy - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t yy = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

}  // namespace brisvane
