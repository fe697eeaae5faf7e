#pragma once
// The engine's inner steps, shared by its source files and reached by the tests. Not for
// other modules.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/value.hpp"
#include "outbound/engine.hpp"

namespace brisvane::firebird {
class Connection;
}

namespace brisvane::outbound {

using MappingTable = std::map<std::string, MappingConfig, std::less<>>;
using RefusedTable = std::map<std::string, std::string, std::less<>>;

// --- mapping files ---
// Keys the reader does not know are skipped; with `unknown`, each is described there.
Result<MappingConfig> ParseMapping(std::string_view yaml,
                                   std::vector<std::string>* unknown = nullptr);
// The mappings of a folder, as NewEngine loads them (with its log lines and errors). A
// refused file's backend table goes to `refused` with the file and the reason.
Result<MappingTable> LoadMappings(std::string_view dir, RefusedTable* refused = nullptr);

// --- applying one item ---
// The key text an insert produced, if any. When the item became an update, `updated` gets the
// number of rows it changed.
Result<std::optional<std::string>> applyItem(Engine& e, SyncItem& item, const MappingConfig& m,
                                             int64_t* updated = nullptr);
Result<std::optional<std::string>> applyInsert(Engine& e, const SyncItem& item,
                                               const MappingConfig& m);
// The number of rows changed.
Result<int64_t> applyUpdate(Engine& e, const SyncItem& item, const MappingConfig& m);
Status applyDelete(Engine& e, const SyncItem& item, const MappingConfig& m);
// The description of a batch's prepared transaction `name`: the agent (this machine and the
// journal's path, which tells apart two homes on one machine), the tenant and the queue ids.
std::string BatchDescription(std::string_view name, std::string_view tenant, const Journal& j,
                             const std::vector<std::string>& ids);
// The highest key plus 1, or 1 when the query yields null.
Result<int64_t> nextAutoIncrement(firebird::Connection& fb, std::string_view query);

struct RenderedTemplate {
  std::string Sql;
  std::vector<Value> Args;  // one per placeholder, in text order
};
// ":name" placeholders of payload keys become "?" markers. Where several keys match at one
// colon, the longest wins, so :id and :id_line are told apart.
RenderedTemplate renderTemplate(std::string_view tmpl, const Row& payload);

// --- payload readers ---
// Text form, trimmed; "" for an absent key or null.
std::string stringValue(const Row& payload, std::string_view key);
// Like stringValue, but a whole double is written as plain digits (1234567, not
// 1.234567e+06): lookups by id must find ids of seven digits and more.
std::string LookupKey(const Row& payload, std::string_view key);
// Number form: 0 for absent, null, a text without a leading number and other kinds.
double floatValue(const Row& payload, std::string_view key);
// "firebird_id" present, not null, and not blank in its text form (0 counts).
bool hasFirebirdID(const Row& payload);

double round2(double x);
double round3(double x);
double round4(double x);

// A nullable number read from a query result: null gives Valid false and 0; every numeric
// kind the database delivers (SMALLINT, INTEGER, BIGINT, scaled NUMERIC, FLOAT, DOUBLE) is
// taken. Texts and other kinds fail the read and leave Float64 unchanged.
struct SqlNullFloat64 {
  double Float64 = 0;
  bool Valid = false;
  Status ScanValue(const Value& v);
};

// A valid date written exactly as YYYY-MM-DD.
bool IsDateText(std::string_view s);

// Text of a key or code read from the database: numbers in digits, CHAR and VARCHAR bytes
// decoded from Windows-1252 so they are written back byte for byte.
std::string DbText(const Value& v);

// --- order lines ---
void enrichOrderLinePayload(Row& payload, firebird::Connection& fb);
int64_t nextOrderLinePosition(firebird::Connection& fb, std::string_view chapterID);

// --- time entries ---
// The clock time of a text in one of the accepted forms, on 0000-01-01 UTC.
std::optional<Timestamp> ParseTimeForms(std::string_view s);
std::optional<double> floatValueOrNil(const Row& payload, std::string_view key);
std::optional<Timestamp> timeValueOrNil(const Row& payload, std::string_view key);
Timestamp timeValue(const Row& payload, std::string_view key);  // 08:00:00 when none
Timestamp normalizeTime(const Timestamp& t);
std::string formatTimeHHMM(const Timestamp& t);
void enrichTimeEntryPayload(Row& payload, firebird::Connection& fb);

// --- photos ---
// An image larger than maxBytes (zero: no limit) fails, a download as soon as it goes over.
Status enrichTimeEntryPhotoPayload(Row& payload, std::string_view action,
                                   std::chrono::milliseconds imageTimeout,
                                   int64_t imageMaxBytes = http::kDefaultMaxImageBytes);
Result<std::string> resolveImageBytes(std::string_view address, std::chrono::milliseconds timeout,
                                      int64_t maxBytes = http::kDefaultMaxImageBytes);
Result<std::string> decodeDataURL(std::string_view url);

}  // namespace brisvane::outbound
