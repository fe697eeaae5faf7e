#pragma once
// Internal: the server's character set numbers as the agent reads and writes their text.

#include <optional>

#include "encoding/charset.hpp"

namespace brisvane::firebird::detail {

// How text of set `id` is read and written; nullopt for a set the agent cannot read. NONE is
// the ERP's own Windows-1252.
inline std::optional<encoding::Charset> CharsetOfId(unsigned id) {
  switch (id) {
    case 0:   // NONE
    case 53:  // WIN1252
      return encoding::Charset::windows1252;
    case 2:  // ASCII
      return encoding::Charset::ascii;
    case 3:  // UNICODE_FSS
    case 4:  // UTF8
      return encoding::Charset::utf8;
    case 21:  // ISO8859_1
      return encoding::Charset::latin1;
    default:
      return std::nullopt;
  }
}

// Type codes of the newer servers, as their client library reports them.
inline constexpr unsigned kSqlTimestampTzEx = 32748;
inline constexpr unsigned kSqlTimeTzEx = 32750;
inline constexpr unsigned kSqlInt128 = 32752;
inline constexpr unsigned kSqlTimestampTz = 32754;
inline constexpr unsigned kSqlTimeTz = 32756;
inline constexpr unsigned kSqlDecFloat16 = 32760;
inline constexpr unsigned kSqlDecFloat34 = 32762;

}  // namespace brisvane::firebird::detail
