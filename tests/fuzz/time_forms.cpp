// The time forms of time entries: any text parses or not; a parsed one is a clock time of
// one day, written back as HHMM.
#include "core/time.hpp"
#include "outbound/internal.hpp"
#include "targets.hpp"

namespace brisvane::fuzz {

void TimeForms(std::string_view data) {
  auto t = outbound::parseTimeForms(data);
  if (!t) return;
  const Timestamp::Fields f = t->fields();
  Check(f.hour >= 0 && f.hour < 24 && f.minute >= 0 && f.minute < 60 && f.second >= 0 &&
            f.second < 60,
        "clock time out of range");
  const std::string hhmm = outbound::formatTimeHHMM(*t);
  Check(hhmm.size() == 4 && hhmm.find_first_not_of("0123456789") == std::string::npos,
        "clock time not written as HHMM");
  Check(outbound::formatTimeHHMM(outbound::normalizeTime(*t)) == hhmm, "normalizing moved it");
}

}  // namespace brisvane::fuzz
