#pragma once
// Clock and time helpers. The clock can be replaced in tests.

#include <chrono>
#include <functional>
#include <string>

#include "core/value.hpp"

namespace brisvane {

using SysTime = std::chrono::system_clock::time_point;

SysTime Now();
// Replaces the clock until called again with an empty function.
void SetClockForTesting(std::function<SysTime()> clock);

int64_t UnixSeconds(SysTime t);

// Offset of the local zone from UTC at the given instant, in seconds.
int32_t LocalOffset(SysTime t);
// The instant as a Timestamp in the local zone.
Timestamp ToLocalTimestamp(SysTime t);

// "YYYY/MM/DD HH:MM:SS" in local time.
std::string FormatLogTime(SysTime t);
// "YYYY-MM-DDTHH:MM:SSZ" in UTC.
std::string FormatUtcSeconds(SysTime t);

// Durations as 0s, 45s, 5m0s, 1h0m0s, -30s.
std::string FormatDuration(std::chrono::seconds d);

// Days since 1970-01-01 for a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int y, int m, int d);
void CivilFromDays(int64_t z, int& y, int& m, int& d);

}  // namespace brisvane
