// Completing time entries: times of day, HHMM texts, non-productive hours, hour-type price.
#include <fmt/format.h>

#include <cmath>

#include "core/strings.hpp"
#include "core/time.hpp"
#include "encoding/windows1252.hpp"
#include "firebird/connection.hpp"
#include "outbound/internal.hpp"

namespace brisvane::outbound {
namespace {

// Normalizes a time entry's payload so that times are pure times of day, each with an HHMM text
// beside it. enrichTimeEntryPayload reads hours, start and end through the "OrNil" helpers, fills
// a missing start or end when the hours are positive, writes both forms back and finally looks up
// the hour-type price. Text times go through ParseTimeForms, which drives the small Reader. Most
// arithmetic is in whole seconds of the day, wrapped at midnight.
constexpr int64_t kDaySeconds = 86400;

// Expects 0 to 86399, since the hour is not wrapped here: 3725 gives 01:02:05. The date part is
// the same fixed day for each result.
Timestamp timeOfDay(int64_t secondsOfDay) {
  return Timestamp::FromFields(
      {0, 1, 1, static_cast<int>(secondsOfDay / 3600), static_cast<int>(secondsOfDay / 60 % 60),
       static_cast<int>(secondsOfDay % 60)},
      0, 0);
}

int64_t secondsOfDay(const Timestamp& t) {
  Timestamp::Fields f = t.fields();
  return f.Hour * 3600 + f.Minute * 60 + f.Second;
}

// Reads the fixed forms left to right; every step needs its characters to be there.
struct Reader {
  std::string_view S;
  size_t I = 0;

  bool Done() const { return I == S.size(); }
  // Moves on only when the character matches, so a caller can try another one at the same place.
  bool Lit(char c) {
    if (I < S.size() && S[I] == c) return ++I, true;
    return false;
  }
  bool Digit(int& out) {
    // Appends to the number already in out, so callers must clear it first.
    if (I < S.size() && S[I] >= '0' && S[I] <= '9') return out = out * 10 + (S[I++] - '0'), true;
    return false;
  }
  bool Fixed(int n, int& out) {
    out = 0;
    for (int k = 0; k < n; ++k) {
      // Digits read before a failure stay consumed; callers give up on the Reader instead of
      // retrying.
      if (!Digit(out)) return false;
    }
    return true;
  }
  // HH:MM:SS with a one- or two-digit hour and an optional fraction (dropped).
  bool clock(int& h, int& m, int& sec) {
    h = 0;
    if (!Digit(h)) return false;
    // The result is ignored because the second digit is optional: "8:05:00" and "08:05:00" read
    // the same.
    Digit(h);
    if (!Lit(':') || !Fixed(2, m) || !Lit(':') || !Fixed(2, sec)) return false;
    if (h > 23 || m > 59 || sec > 59) return false;
    // A separator counts only with a digit after it. In "10:00:00." the dot is left over, and the
    // Done check then rejects the text.
    if (I + 1 < S.size() && (S[I] == '.' || S[I] == ',') && S[I + 1] >= '0' && S[I + 1] <= '9') {
      ++I;
      while (I < S.size() && S[I] >= '0' && S[I] <= '9') ++I;
    }
    return true;
  }
  bool Date() {
    int y = 0, mo = 0, d = 0;
    if (!Fixed(4, y) || !Lit('-') || !Fixed(2, mo) || !Lit('-') || !Fixed(2, d)) return false;
    if (mo < 1 || mo > 12 || d < 1) return false;
    int yy = 0, mm = 0, dd = 0;
    // Converting to a day number and back exposes days the month lacks: 2023-02-30 returns as 2
    // March and is refused.
    CivilFromDays(DaysFromCivil(y, mo, d), yy, mm, dd);
    return yy == y && mm == mo && dd == d;
  }
};

}  // namespace

std::optional<Timestamp> ParseTimeForms(std::string_view s) {
  int h = 0, m = 0, sec = 0;
  {
    // The bare clock gets its own Reader, because a failed attempt has already moved its position;
    // the dated forms start afresh.
    Reader r{s};
    if (r.clock(h, m, sec) && r.Done()) return timeOfDay(h * 3600 + m * 60 + sec);
  }
  Reader r{s};
  if (!r.Date()) return std::nullopt;
  if (r.Lit(' ')) {
    if (r.clock(h, m, sec) && r.Done()) return timeOfDay(h * 3600 + m * 60 + sec);
    return std::nullopt;
  }
  if (!r.Lit('T') || !r.clock(h, m, sec)) return std::nullopt;
  if (r.Lit('Z')) {
    if (!r.Done()) return std::nullopt;
  } else {
    if (!r.Lit('+') && !r.Lit('-')) return std::nullopt;
    int oh = 0, om = 0;
    if (!r.Fixed(2, oh) || !r.Lit(':') || !r.Fixed(2, om) || !r.Done()) return std::nullopt;
    // The offset is checked for range only: "2024-05-01T09:30:00+02:00" yields 09:30:00.
    if (oh > 24 || om > 59) return std::nullopt;
  }
  // The clock as written: the offset moves nothing.
  return timeOfDay(h * 3600 + m * 60 + sec);
}

std::optional<double> floatValueOrNil(const Row& payload, std::string_view key) {
  auto it = payload.find(key);
  if (it == payload.end()) return std::nullopt;
  const Value& v = it->second;
  double d = 0;
  switch (v.kind()) {
    case Value::Kind::float64:
      d = v.AsFloat64();
      break;
    case Value::Kind::float32:
      d = v.AsFloat32();
      break;
    case Value::Kind::integer:
      d = static_cast<double>(v.AsInt().V);
      break;
    case Value::Kind::text:
      if (!ParseLeadingNumber(v.AsText(), d)) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  // Infinity and NaN count as no value, so callers can calculate with the result.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<Timestamp> timeValueOrNil(const Row& payload, std::string_view key) {
  auto it = payload.find(key);
  if (it == payload.end()) return std::nullopt;
  const Value& v = it->second;
  // A timestamp is returned with its date; normalizeTime removes that later.
  if (v.kind() == Value::Kind::timestamp) return v.AsTimestamp();
  if (v.IsText() && !v.AsText().empty()) return ParseTimeForms(v.AsText());
  return std::nullopt;
}

Timestamp timeValue(const Row& payload, std::string_view key) {
  if (auto t = timeValueOrNil(payload, key)) return *t;
  return timeOfDay(8 * 3600);
}

Timestamp normalizeTime(const Timestamp& t) {
  return timeOfDay(secondsOfDay(t));
}

std::string formatTimeHHMM(const Timestamp& t) {
  Timestamp::Fields f = t.fields();
  return fmt::format("{:02d}{:02d}", f.Hour, f.Minute);
}

void enrichTimeEntryPayload(Row& p, firebird::Connection& fb) {
  // Plain variables rather than an optional: GCC's -O3 flow analysis reports the optional's
  // payload as maybe uninitialized where it is stored into a Value.
  bool haveHours = false;
  double hours = 0;
  if (std::optional<double> h = floatValueOrNil(p, "hours")) {
    haveHours = true;
    hours = *h;
  }
  // Hours are split from the rounded total of seconds: 1.2 h is 01:12:00, where cutting the
  // parts of 1.2 (a double just below) would give 01:11:59.
  int64_t totalSeconds = 0;
  if (haveHours) {
    const double total = std::round(hours * 3600);
    // Finite hours can still overflow to infinity when multiplied by 3600; they are then treated
    // as missing.
    if (std::isfinite(total)) {
      // Reducing to one day before the cast keeps the value within int64_t. The sign survives: 25
      // hours leave 3600 and minus 1.5 hours leave -5400.
      totalSeconds = static_cast<int64_t>(std::fmod(total, static_cast<double>(kDaySeconds)));
    } else {
      haveHours = false;
    }
  }
  // Zero or negative hours never supply a default start or a computed end.
  const bool positive = haveHours && hours > 0;

  if (stringValue(p, "notes").empty()) p["notes"] = "";
  if (std::string d = stringValue(p, "entry_date"); !d.empty() && IsDateText(d)) {
    p["entry_date"] = d;
  }
  if (stringValue(p, "technician_firebird_id").empty()) p["technician_firebird_id"] = nullptr;

  std::optional<Timestamp> start = timeValueOrNil(p, "start_time");
  if (!start && positive) start = timeOfDay(8 * 3600);
  std::optional<Timestamp> end = timeValueOrNil(p, "end_time");
  if (!end && start && positive) {
    // The end wraps past midnight: 22:00 plus 3 hours is 79200 + 10800 = 90000 seconds, which
    // leaves 3600, or 01:00.
    end = timeOfDay((secondsOfDay(*start) + totalSeconds) % kDaySeconds);
  }

  if (start) {
    p["start_time"] = normalizeTime(*start);
    p["start_time_hhmm"] = formatTimeHHMM(*start);
  } else {
    p["start_time"] = nullptr;
    p["start_time_hhmm"] = nullptr;
  }
  if (end) {
    p["end_time"] = normalizeTime(*end);
    p["end_time_hhmm"] = formatTimeHHMM(*end);
  } else {
    p["end_time"] = nullptr;
    p["end_time_hhmm"] = nullptr;
  }

  if (haveHours) {
    // Only the time of day counts: 25 hours is 01:00:00, minus 1.5 hours 22:30:00.
    const Timestamp t = timeOfDay(((totalSeconds % kDaySeconds) + kDaySeconds) % kDaySeconds);
    p["hours"] = t;
    p["hours_hhmm"] = formatTimeHHMM(t);
    // Keeps the hours unwrapped, so 25 stays 25 here while the time of day shows 01:00:00.
    p["hours_decimal"] = hours;
  } else {
    p["hours"] = nullptr;
    p["hours_hhmm"] = nullptr;
    p["hours_decimal"] = nullptr;
  }

  auto nonProductive = p.find("hrnoprod");
  if (nonProductive != p.end() && !nonProductive->second.IsNull() &&
      !(nonProductive->second.IsText() && nonProductive->second.AsText().empty())) {
    nonProductive->second = formatTimeHHMM(normalizeTime(timeValue(p, "hrnoprod")));
  } else {
    p["hrnoprod"] = "0000";
  }

  if (auto it = p.find("thrnoprod"); it == p.end() || it->second.IsNull()) {
    p["thrnoprod"] = int64_t{0};
  }

  // The technician's hour type takes precedence; tipohhora is used only when that is empty.
  std::string hourType = LookupKey(p, "technician_hour_type");
  if (hourType.empty()) hourType = LookupKey(p, "tipohhora");
  // Set before the lookup, so the price stays 0 without an hour type, without a matching row or
  // with a NULL price.
  p["hour_type_price"] = int64_t{0};
  if (!hourType.empty()) {
    const Value args[] = {Value(Bytes{encoding::EncodeWindows1252(hourType)})};
    std::optional<double> price;
    if (fb.QueryRow("SELECT FIRST 1 PRECIOVENTA FROM Y0003 WHERE CODIGO = ?", args).Scan(price) &&
        price) {
      p["hour_type_price"] = *price;
    }
  }
}

}  // namespace brisvane::outbound
