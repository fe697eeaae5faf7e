#pragma once
// Internal: the server's DATE, TIME and TIMESTAMP values as timestamps of the local zone.
// The zone's offset is looked up once per day of data, so reading a large table does not pay
// a zone lookup per value.

#include <cstdint>

#include "core/value.hpp"

namespace brisvane::firebird::detail {

class LocalClock {
 public:
  LocalClock();  // takes the zone's current offset for time-of-day values

  // Days since 1858-11-17: midnight of that date in the local zone.
  Timestamp date(int32_t iscDate);
  // Date plus time in 1/10,000 s since midnight, as a local wall time.
  Timestamp timestamp(int32_t iscDate, uint32_t iscTime);
  // A time of day on 0000-01-01, with the zone's current offset.
  Timestamp timeOfDay(uint32_t iscTime) const;

  // The encodings back, for parameters: fields of a timestamp in its own zone.
  static int32_t iscDate(int year, int month, int day);
  static uint32_t iscTime(int hour, int minute, int second, int32_t nanos);

 private:
  int32_t offsetOfLocal(int64_t localSeconds);

  int32_t nowOffset_;
  int64_t cachedDay_;
  int32_t dayOffset_ = 0;
  bool dayUniform_ = false;
};

}  // namespace brisvane::firebird::detail
