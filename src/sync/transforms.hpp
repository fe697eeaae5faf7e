#pragma once
// The table-specific steps of the inbound export and the helpers around them. All are pure
// functions of their rows and sets apart from the counts the filters write to the process
// log, and all keep the order of the rows. The export applies them row by row inside its
// fetch loop, through the table's step.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "core/value.hpp"

namespace brisvane::sync {

// A set of allowed codes or keys. Where a set is passed by pointer, null means "absent",
// which every step treats like an empty set.
using StringSet = std::set<std::string, std::less<>>;

// Text as the export stores it: leading and trailing Unicode white space removed, then
// every NUL removed (so a blank in front of a trailing NUL stays).
std::string sanitizeString(std::string_view s);

// ---- Field names ----

// The Firebird columns to select: each mapping field's column once, spelled as the first
// field that names it; later names equal to it after Unicode upper-casing are left out.
std::vector<std::string> collectFirebirdColumns(const std::vector<api::SyncMappingField>& fields);
// The backend name of a result column: the first field whose Firebird name equals it under
// Unicode simple case folding. Empty when none does or its backend name is empty.
std::string findPGColumn(const std::vector<api::SyncMappingField>& fields, std::string_view column);
// Export level of a backend table (1 to 5); 99 for a table not in the fixed order.
int depOrder(std::string_view postgresTable);
// Mappings in export order: by level, then by backend table name in byte order.
void SortMappings(std::vector<api::SyncMapping>& mappings);

// ---- Reading fields ----

// Missing or null: empty. Text and byte strings: trimmed of Unicode white space. Anything
// else: its text form ("%v"), so the integer 42 and the text " 42 " both give 42.
std::string stringFromRow(const Row& row, std::string_view field);
std::string firebirdIDFromRow(const Row& row);

// Positions (below n) named by the row errors' integer "row_index" values, ascending and
// each once. The client has already turned the backend's per-batch numbers into positions
// in the whole pushed list; row errors without an integer row_index name nothing.
std::vector<size_t> RowErrorPositions(const std::vector<Row>& rowErrors, size_t n);
// The backend's text for each of those positions, in the same order: the row error's
// "error" (else "message") text, else the row error as JSON.
std::vector<std::string> RowErrorTexts(const std::vector<Row>& rowErrors, size_t n);

// ---- Vessel engines ----

// One vessel row to up to four engine rows, appended to `out`. Unprefixed fields belong to
// engine 1 and to the vessel; engineN_<name> (N 2-4) to engine N; remotor_engineN_serial and
// remotor_chassisN to engine N's remotor_serial and remotor_chassis. Nulls are dropped. An
// engine is emitted only with engine data; it gets engine_number N and every vessel field it
// lacks, except that engines 2-4 never take engine 1's engine data fields.
void DecomposeEngineRow(const Row& vessel, std::vector<Row>& out);
// At least one engine data field is present, not null and, when text, not blank.
bool hasEngineData(const Row& engine);

// ---- Time entries ----

// Clock times as HH:MM:SS text: 930 -> 09:30:00, 1430 -> 14:30:00, 14:30 -> 14:30:00,
// 14:30:00 unchanged, any other length null. Null stays null; values that are neither text
// nor byte strings (timestamps, numbers) are returned unchanged.
Value formatFirebirdTime(const Value& v);
// start_time and end_time through formatFirebirdTime; start_date and end_date from a
// non-null entry_date when absent; edited false when absent.
Row TransformTimeEntry(const Row& row);

// ---- Filters ----

// Whether a technician row is pushed, for a non-empty allowed set.
bool TechnicianAllowed(const Row& row, const StringSet& allowedTechnicians);
// Whether a work order passes both the task status and the technician test.
bool WorkOrderAllowed(const Row& row, const StringSet* allowedTaskStatuses,
                      const StringSet* allowedTechnicians);
// ---- The step of a table ----

// Receives each row a step hands on for the push; false stops the step.
using EmitRow = std::function<bool(const Row&)>;
// A table's step over one converted row: hands the rows to push to `emit` (none when the
// row is filtered out) and gives false as soon as `emit` does.
using TableStep = std::function<bool(const Row&, const EmitRow&)>;
// The step of a backend table, empty for a table pushed as it is read. The sets must outlive
// the step.
TableStep TableStepFor(std::string_view backendTable, const StringSet* allowedTaskStatuses,
                       const StringSet* allowedTechnicians);

}  // namespace brisvane::sync
