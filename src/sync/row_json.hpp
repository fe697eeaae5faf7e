#pragma once
// Internal to the export: the column plan (which result column goes to which backend name,
// in what order) and the export's text cleaning. Every value's JSON form is core's encoder
// (core/json_encode.hpp); only text is written here, cleaned and escaped in one pass.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "core/error.hpp"
#include "core/value.hpp"
#include "firebird/connection.hpp"

namespace brisvane::sync::detail {

// A text or byte-string value as the export keeps it: decoded from Windows-1252 into
// `scratch`, trimmed of Unicode white space, NULs removed. The view points into `scratch`.
std::string_view CleanText(std::string_view raw, std::string& scratch);
// A delivered value as stored in a row: text and byte strings cleaned into text, the rest
// unchanged.
Value ConvertValue(const Value& delivered, std::string& scratch);

// A value of a row packed in `rows` as a table's step takes it: the same value, text and
// numbers alike, that the encoder of a plain table writes for it. Text is cleaned; a decimal
// float that is NaN or infinite is an error naming `column`.
Result<Value> StepValue(firebird::RowStore& rows, const firebird::PackedValue& v,
                        std::string_view column, std::string& scratch);

// The JSON string of cleanText(raw), written in one pass without the intermediate text.
void AppendCleanTextJson(std::string& out, std::string_view raw);

// Encodes the rows of a table without a table-specific step straight from the cursor's
// values: the backend names and their order are worked out once from the result columns.
class PlainRowEncoder {
 public:
  PlainRowEncoder(const std::vector<std::string>& columns,
                  const std::vector<api::SyncMappingField>& fields);
  // The row's JSON object into `out` (replacing its content).
  Status Encode(const std::vector<Value>& values, std::string& out);
  // Row i of `rows` appended to `out`, byte for byte as encode() writes the values that Scan
  // would have delivered for it.
  Status Append(firebird::RowStore& rows, size_t i, std::string& out);

 private:
  struct Slot {
    std::string Prefix;  // {"name": or ,"name":
    size_t column;
    size_t PrefixAt = 0;  // where Prefix is in prefixes_
    // The dates of a column often repeat from row to row; of several columns, rarely.
    Timestamp::DayCache Days;
  };
  // Room for any value other than text and decimals: a timestamp, a number, a literal, or
  // a timestamp's general RFC 3339 form.
  static constexpr size_t kValueBound = 64;
  // A value the reader converted before storing it (text of another set, the newer numbers).
  Status appendConverted(std::string& out, const firebird::PackedValue& v, size_t column);
  // The part of a row's longest form that does not grow with its stored bytes.
  void planBound(const firebird::RowStore& rows);

  std::vector<std::string> columns_;  // the result's, for errors
  std::string text_;
  std::vector<Slot> slots_;
  size_t prefixBytes_ = 0;
  // Every slot's prefix, padded so that each is copied in 16-byte pieces.
  std::string prefixes_;
  const firebird::RowStore* planned_ = nullptr;
  size_t plannedColumns_ = 0;
  size_t fixedBound_ = 0;
  std::string scratch_;
  std::vector<firebird::PackedValue> packed_;
};

// The backend name of each result column (empty: not copied).
std::vector<std::string> BackendNames(const std::vector<std::string>& columns,
                                      const std::vector<api::SyncMappingField>& fields);

}  // namespace brisvane::sync::detail
