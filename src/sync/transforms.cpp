/*
 * Reshapes and filters source rows for particular backend tables, and reads the row errors that
 * the backend returns. TableStepFor picks a step by table name; the step takes one row and hands
 * none, one or several rows to `emit`, whose false result is passed back to the caller. Vessel
 * rows are split into one row per engine, time entries get their times and dates filled out, and
 * technicians and work orders pass or are dropped by the allowed sets. The steps keep pointers to
 * those sets, which must outlive them.
 */
#include "sync/transforms.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"

namespace brisvane::sync {
namespace {

// The engine data fields, in the order they are examined.
constexpr std::array<std::string_view, 9> kKeyFields = {
    "serial_number",  "engine_type", "engine_id",          "hours", "year", "product_number",
    "chassis_number", "cola_serial", "transmission_serial"};

bool isKeyField(std::string_view name) {
  for (std::string_view k : kKeyFields) {
    if (k == name) return true;
  }
  return false;
}

// The three field-name patterns, matched by hand (same meaning as the anchored expressions
// ^engine([2-4])_(.+)$, ^remotor_engine([1-4])_serial$ and ^remotor_chassis([1-4])$; '.'
// takes anything but a line feed). They run for every field of every vessel row.
int digitIn(char c, char lo, char hi) {
  // Zero stands for no match, which works because the callers' ranges start at 1 or 2.
  return c >= lo && c <= hi ? c - '0' : 0;
}

int matchRemotorSerial(std::string_view k) {
  constexpr std::string_view kPrefix = "remotor_engine", kSuffix = "_serial";
  // The exact length guarantees one character between prefix and suffix: "remotor_engine2_serial"
  // gives 2, while "remotor_engine12_serial" gives 0.
  if (k.size() != kPrefix.size() + 1 + kSuffix.size() || !k.starts_with(kPrefix) ||
      !k.ends_with(kSuffix)) {
    return 0;
  }
  return digitIn(k[kPrefix.size()], '1', '4');
}

int matchRemotorChassis(std::string_view k) {
  constexpr std::string_view kPrefix = "remotor_chassis";
  if (k.size() != kPrefix.size() + 1 || !k.starts_with(kPrefix)) return 0;
  return digitIn(k[kPrefix.size()], '1', '4');
}

int matchEnginePrefix(std::string_view k, std::string_view& rest) {
  constexpr std::string_view kPrefix = "engine";
  // The 3 covers the digit, the underscore and at least one character of `rest`. "engine2_hours"
  // gives 2 with `rest` "hours"; "engine_type" fails the underscore test, and "engine1_hours"
  // fails the digit range below, so both count as ordinary fields.
  if (k.size() < kPrefix.size() + 3 || !k.starts_with(kPrefix) || k[kPrefix.size() + 1] != '_')
    return 0;
  int n = digitIn(k[kPrefix.size()], '2', '4');
  if (n == 0) return 0;
  rest = k.substr(kPrefix.size() + 2);
  if (rest.find('\n') != std::string_view::npos) return 0;
  return n;
}

}  // namespace

std::string sanitizeString(std::string_view s) {
  std::string_view t = TrimSpace(s);
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    if (c != '\0') out.push_back(c);
  }
  return out;
}

// A missing field, a null and blank text all come back as an empty string, so callers cannot tell
// them apart. Other kinds go through ToText, so a numeric code can be looked up in a set of
// strings.
std::string stringFromRow(const Row& row, std::string_view field) {
  auto it = row.find(field);
  if (it == row.end() || it->second.IsNull()) return {};
  const Value& v = it->second;
  if (v.IsText()) return std::string(TrimSpace(v.AsText()));
  if (v.IsBytes()) return std::string(TrimSpace(v.AsBytes().data));
  return ToText(v);
}

std::string firebirdIDFromRow(const Row& row) {
  return stringFromRow(row, "firebird_id");
}

// Errors without an integer row_index inside 0 to n - 1 are ignored. Indexes 4, 2, 4 and -1 with n
// = 5 give {2, 4}; the order lets callers use a binary search.
std::vector<size_t> RowErrorPositions(const std::vector<Row>& rowErrors, size_t n) {
  std::vector<size_t> out;
  for (const Row& re : rowErrors) {
    auto it = re.find("row_index");
    if (it == re.end() || it->second.kind() != Value::Kind::integer) continue;
    int64_t i = it->second.AsInt().V;
    if (i >= 0 && static_cast<uint64_t>(i) < n) out.push_back(static_cast<size_t>(i));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Gives one text per position that RowErrorPositions returns, in the same order. The two must keep
// the same filter, or texts would be paired with the wrong rows.
std::vector<std::string> RowErrorTexts(const std::vector<Row>& rowErrors, size_t n) {
  std::map<size_t, std::string> byPosition;
  for (const Row& re : rowErrors) {
    auto it = re.find("row_index");
    if (it == re.end() || it->second.kind() != Value::Kind::integer) continue;
    int64_t i = it->second.AsInt().V;
    if (i < 0 || static_cast<uint64_t>(i) >= n) continue;
    std::string text = stringFromRow(re, "error");
    if (text.empty()) text = stringFromRow(re, "message");
    if (text.empty()) {
      Row rest = re;
      rest.erase("row_index");
      // If encoding fails the text stays empty, but the position is still entered below, so the
      // alignment holds.
      if (auto j = json::Encode(Value(std::move(rest)))) text = std::move(*j);
    }
    // The first error of a row wins, as its position is listed once.
    byPosition.try_emplace(static_cast<size_t>(i), std::move(text));
  }
  std::vector<std::string> out;
  out.reserve(byPosition.size());
  for (auto& [pos, text] : byPosition) out.push_back(std::move(text));
  return out;
}

// Blank text does not count as data, but a number does even when it is zero: hours of 0 alone make
// an engine.
bool hasEngineData(const Row& engine) {
  for (std::string_view k : kKeyFields) {
    auto it = engine.find(k);
    if (it == engine.end() || it->second.IsNull()) continue;
    if (it->second.IsText() && TrimSpace(it->second.AsText()).empty()) continue;
    return true;
  }
  return false;
}

// Fields named for an engine go to that engine, the others to engine 1 and to `shared`. With
// serial_number A, engine2_serial_number B and name X, engine 1 gets A and X, engine 2 gets B and
// X. Results are appended, so the caller clears `out`.
void DecomposeEngineRow(const Row& vessel, std::vector<Row>& out) {
  Row shared;
  std::array<Row, 4> engines;
  for (const auto& [k, v] : vessel) {
    // Without this, a null in an engine's own field would block the shared value that try_emplace
    // fills in below.
    if (v.IsNull()) continue;
    std::string_view rest;
    if (int n = matchRemotorSerial(k)) {
      engines[n - 1].insert_or_assign("remotor_serial", v);
    } else if (int n = matchRemotorChassis(k)) {
      engines[n - 1].insert_or_assign("remotor_chassis", v);
    } else if (int n = matchEnginePrefix(k, rest)) {
      engines[n - 1].insert_or_assign(std::string(rest), v);
    } else {
      shared.insert_or_assign(k, v);
      engines[0].insert_or_assign(k, v);
    }
  }
  for (int n = 1; n <= 4; ++n) {
    Row& e = engines[n - 1];
    // Remotor serials and chassis are not among the key fields, so a slot holding only those
    // yields no row.
    if (!hasEngineData(e)) continue;
    // Set before the shared fields are merged, so a source column called engine_number cannot
    // replace it.
    e.insert_or_assign("engine_number", Value(Int{n, 64}));
    for (const auto& [k, v] : shared) {
      // Engine 1's serial number, hours and the like describe engine 1 only: another engine
      // lacking them must not be pushed with engine 1's values.
      if (n > 1 && isKeyField(k)) continue;
      e.try_emplace(k, v);
    }
    out.push_back(std::move(e));
  }
}

// The trimmed length alone picks the form: "930" becomes "09:30:00", "1430" and "14:30" become
// "14:30:00", and eight characters are kept as they are. Text of another length, empty included,
// becomes null.
Value formatFirebirdTime(const Value& v) {
  std::string_view s;
  if (v.IsText()) {
    s = v.AsText();
  } else if (v.IsBytes()) {
    s = v.AsBytes().data;
  } else {
    return v;  // null, timestamps and numbers as they are
  }
  s = TrimSpace(s);
  std::string out;
  switch (s.size()) {
    case 3:
      out = "0";
      out += s.substr(0, 1);
      out += ':';
      out += s.substr(1, 2);
      out += ":00";
      return Value(std::move(out));
    case 4:
      out = s.substr(0, 2);
      out += ':';
      out += s.substr(2, 2);
      out += ":00";
      return Value(std::move(out));
    case 5:
      out = s;
      out += ":00";
      return Value(std::move(out));
    case 8:
      return Value(std::string(s));
    default:
      return Value();
  }
}

Row TransformTimeEntry(const Row& row) {
  Row out = row;
  for (const char* f : {"start_time", "end_time"}) {
    auto it = out.find(f);
    if (it != out.end()) it->second = formatFirebirdTime(it->second);
  }
  auto date = out.find("entry_date");
  if (date != out.end() && !date->second.IsNull()) {
    Value d = date->second;
    // try_emplace keeps a start_date or end_date the row already has, even a null one.
    out.try_emplace("start_date", d);
    out.try_emplace("end_date", std::move(d));
  }
  out.try_emplace("edited", Value(false));
  return out;
}

bool TechnicianAllowed(const Row& row, const StringSet& allowedTechnicians) {
  return allowedTechnicians.contains(firebirdIDFromRow(row));
}

// A row lacking a status or technician passes that check. The sets differ when absent: no status
// set rejects rows with a status, while a null or empty technician set lets all technicians
// through.
bool WorkOrderAllowed(const Row& row, const StringSet* allowedTaskStatuses,
                      const StringSet* allowedTechnicians) {
  std::string status = stringFromRow(row, "task_status_code");
  if (!status.empty() &&
      (allowedTaskStatuses == nullptr || !allowedTaskStatuses->contains(status))) {
    return false;
  }
  std::string tech = stringFromRow(row, "technician_firebird_id");
  if (!tech.empty() && allowedTechnicians != nullptr && !allowedTechnicians->empty() &&
      !allowedTechnicians->contains(tech)) {
    return false;
  }
  return true;
}

TableStep TableStepFor(std::string_view backendTable, const StringSet* allowedTaskStatuses,
                       const StringSet* allowedTechnicians) {
  if (backendTable == "vessel_engines") {
    // `produced` lives in the step so that its storage is reused from row to row.
    return [produced = std::vector<Row>()](const Row& row, const EmitRow& emit) mutable {
      produced.clear();
      DecomposeEngineRow(row, produced);
      for (const Row& r : produced) {
        if (!emit(r)) return false;
      }
      return true;
    };
  }
  if (backendTable == "time_entries") {
    return [](const Row& row, const EmitRow& emit) { return emit(TransformTimeEntry(row)); };
  }
  if (backendTable == "technicians") {
    // Settled once, when the step is made; it also keeps the lambda from dereferencing a null set.
    const bool all = allowedTechnicians == nullptr || allowedTechnicians->empty();
    return [all, allowedTechnicians](const Row& row, const EmitRow& emit) {
      // A dropped row returns true, because false would mean that `emit` had refused a row.
      return all || TechnicianAllowed(row, *allowedTechnicians) ? emit(row) : true;
    };
  }
  if (backendTable == "work_orders") {
    return [allowedTaskStatuses, allowedTechnicians](const Row& row, const EmitRow& emit) {
      return WorkOrderAllowed(row, allowedTaskStatuses, allowedTechnicians) ? emit(row) : true;
    };
  }
  // Other tables get an empty step, not one that passes rows through.
  return {};
}

}  // namespace brisvane::sync
