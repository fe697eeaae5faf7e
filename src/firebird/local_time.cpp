#include "firebird/local_time.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/time.hpp"

namespace brisvane::firebird::detail {
namespace {

constexpr int64_t kDay = 86400;
// 1858-11-17, day 0 of the server's dates, counted from 1970-01-01.
constexpr int64_t kIscEpochDays = -40587;
// Offsets are looked up inside the clock's range (about 1685..2255): zone rules outside it
// are the rules at its ends anyway.
constexpr int64_t kLookupLimit = 9'000'000'000;

int32_t offsetAt(int64_t unixSeconds) {
  unixSeconds = std::clamp(unixSeconds, -kLookupLimit, kLookupLimit);
  return LocalOffset(SysTime{std::chrono::seconds{unixSeconds}});
}

}  // namespace

LocalClock::LocalClock() : nowOffset_(LocalOffset(Now())) {}

// The offset in force at a local wall time. Times skipped by a change to summer time take the
// offset before the change.
int32_t LocalClock::offsetOfLocal(int64_t localSeconds) {
  int32_t guess = offsetAt(localSeconds);
  int32_t o = offsetAt(localSeconds - guess);
  if (o == guess) return o;
  return offsetAt(localSeconds - o) == o ? o : guess;
}

Timestamp LocalClock::Date(int32_t iscDate) {
  return timestamp(iscDate, 0);
}

Timestamp LocalClock::timestamp(int32_t iscDate, uint32_t iscTime) {
  int64_t day = kIscEpochDays + iscDate;
  int64_t local = day * kDay + iscTime / 10000;
  // Made on the first date: most single-row statements read none.
  if (days_.empty()) days_.assign(kDays, Day{std::numeric_limits<int64_t>::min()});
  Day& d = days_[static_cast<uint64_t>(day) % kDays];
  if (d.day != day) {
    d.day = day;
    d.Offset = offsetOfLocal(day * kDay);
    d.Uniform = offsetOfLocal(day * kDay + kDay - 1) == d.Offset;
  }
  int32_t off = d.Uniform ? d.Offset : offsetOfLocal(local);
  return Timestamp{local - off, static_cast<int32_t>(iscTime % 10000) * 100000, off};
}

Timestamp LocalClock::TimeOfDay(uint32_t iscTime) const {
  int64_t local = DaysFromCivil(0, 1, 1) * kDay + iscTime / 10000;
  return Timestamp{local - nowOffset_, static_cast<int32_t>(iscTime % 10000) * 100000, nowOffset_};
}

Timestamp LocalClock::UtcTimestamp(int32_t iscDate, uint32_t iscTime) {
  int64_t seconds = (kIscEpochDays + iscDate) * kDay + iscTime / 10000;
  return Timestamp{seconds, static_cast<int32_t>(iscTime % 10000) * 100000, 0};
}

Timestamp LocalClock::UtcTimeOfDay(uint32_t iscTime) {
  int64_t seconds = DaysFromCivil(0, 1, 1) * kDay + iscTime / 10000;
  return Timestamp{seconds, static_cast<int32_t>(iscTime % 10000) * 100000, 0};
}

int32_t LocalClock::IscDate(int year, int month, int day) {
  return static_cast<int32_t>(DaysFromCivil(year, month, day) - kIscEpochDays);
}

uint32_t LocalClock::IscTime(int hour, int minute, int second, int32_t nanos) {
  return static_cast<uint32_t>(((hour * 60 + minute) * 60 + second) * 10000 + nanos / 100000);
}

}  // namespace brisvane::firebird::detail
