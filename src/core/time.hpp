#pragma once
// Clock and time helpers. The clock can be replaced in tests.

#include <chrono>
#include <functional>
#include <string>

#include "core/value.hpp"

namespace brisvane {

using SysTime = std::chrono::system_clock::time_point;

SysTime now();
// Replaces the clock until called again with an empty function.
void set_clock_for_testing(std::function<SysTime()> clock);

int64_t unix_seconds(SysTime t);

// Offset of the local zone from UTC at the given instant, in seconds.
int32_t local_offset(SysTime t);
// The instant as a Timestamp in the local zone.
Timestamp to_local_timestamp(SysTime t);

// "YYYY/MM/DD HH:MM:SS" in local time.
std::string format_log_time(SysTime t);
// "YYYY-MM-DDTHH:MM:SSZ" in UTC.
std::string format_utc_seconds(SysTime t);

// Durations as 0s, 45s, 5m0s, 1h0m0s, -30s.
std::string format_duration(std::chrono::seconds d);

// Days since 1970-01-01 for a civil date, and back (proleptic Gregorian).
int64_t days_from_civil(int y, int m, int d);
void civil_from_days(int64_t z, int& y, int& m, int& d);

}  // namespace brisvane
