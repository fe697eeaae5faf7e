#pragma once
// Internal: the server's character set numbers as the agent reads and writes their text.

#include <optional>
#include <utility>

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
      break;
  }
  using C = encoding::Charset;
  // The server's numbers of the single-byte sets (RDB$CHARACTER_SETS).
  static constexpr std::pair<unsigned, C> kTabled[] = {
      {9, C::dos737},     {10, C::dos437},    {11, C::dos850},     {12, C::dos865},
      {13, C::dos860},    {14, C::dos863},    {15, C::dos775},     {16, C::dos858},
      {17, C::dos862},    {18, C::dos864},    {22, C::iso8859_2},  {23, C::iso8859_3},
      {34, C::iso8859_4}, {35, C::iso8859_5}, {36, C::iso8859_6},  {37, C::iso8859_7},
      {38, C::iso8859_8}, {39, C::iso8859_9}, {40, C::iso8859_13}, {45, C::dos852},
      {46, C::dos857},    {47, C::dos861},    {48, C::dos866},     {49, C::dos869},
      {51, C::win1250},   {52, C::win1251},   {54, C::win1253},    {55, C::win1254},
      {58, C::win1255},   {59, C::win1256},   {60, C::win1257},    {63, C::koi8r},
      {64, C::koi8u},     {65, C::win1258},   {66, C::tis620}};
  for (const auto& [n, cs] : kTabled) {
    if (n == id) return cs;
  }
  return std::nullopt;
}

// The name of a set the agent cannot read, for the message that says so.
inline const char* UnreadableCharsetName(unsigned id) {
  switch (id) {
    case 5:
      return "SJIS_0208";
    case 6:
      return "EUCJ_0208";
    case 19:
      return "NEXT";
    case 44:
      return "KSC_5601";
    case 50:
      return "CYRL";
    case 56:
      return "BIG_5";
    case 57:
      return "GB_2312";
    case 67:
      return "GBK";
    case 68:
      return "CP943C";
    case 69:
      return "GB18030";
    default:
      return nullptr;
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
