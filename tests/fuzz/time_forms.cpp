// The time forms of time entries: any text parses or not; a parsed one is a clock time of
// one day, written back as HHMM.
#include "core/time.hpp"
#include "outbound/internal.hpp"
#include "targets.hpp"

namespace brisvane::fuzz {

void TimeForms(std::string_view data) {
  auto t = outbound::ParseTimeForms(data);
  if (!t) return;
  const Timestamp::Fields f = t->fields();
  Check(f.Hour >= 0 && f.Hour < 24 && f.Minute >= 0 && f.Minute < 60 && f.Second >= 0 &&
            f.Second < 60,
        "clock time out of range");
  const std::string hhmm = outbound::formatTimeHHMM(*t);
  Check(hhmm.size() == 4 && hhmm.find_first_not_of("0123456789") == std::string::npos,
        "clock time not written as HHMM");
  Check(outbound::formatTimeHHMM(outbound::normalizeTime(*t)) == hhmm, "normalizing moved it");
}

}  // namespace brisvane::fuzz
