#pragma once
// Internal: the server's DATE, TIME and TIMESTAMP values as timestamps of the local zone.
// The zone's offset is looked up once per day of data and kept for the last days seen, so
// reading a large table with several date columns does not pay a zone lookup per value.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/value.hpp"

namespace brisvane::firebird::detail {

class LocalClock {
 public:
  LocalClock();  // takes the zone's current offset for time-of-day values

  // Days since 1858-11-17: midnight of that date in the local zone.
  Timestamp Date(int32_t iscDate);
  // Date plus time in 1/10,000 s since midnight, as a local wall time.
  Timestamp timestamp(int32_t iscDate, uint32_t iscTime);
  // A time of day on 0000-01-01, with the zone's current offset.
  Timestamp TimeOfDay(uint32_t iscTime) const;

  // Values with a time zone, whose date and time are kept in UTC: the same instant at
  // offset 0 (a time of day on 0000-01-01).
  static Timestamp UtcTimestamp(int32_t iscDate, uint32_t iscTime);
  static Timestamp UtcTimeOfDay(uint32_t iscTime);

  // The encodings back, for parameters: fields of a timestamp in its own zone.
  static int32_t IscDate(int year, int month, int day);
  static uint32_t IscTime(int hour, int minute, int second, int32_t nanos);

 private:
  int32_t offsetOfLocal(int64_t localSeconds);

  struct Day {
    int64_t day;
    int32_t Offset = 0;
    bool Uniform = false;  // one offset for the whole day
  };
  // Indexed by the day number's low bits: eleven years of distinct days before two share a
  // slot, so a table's dates are looked up about once each.
  static constexpr size_t kDays = 4096;

  int32_t nowOffset_;
  std::vector<Day> days_;
};

}  // namespace brisvane::firebird::detail
