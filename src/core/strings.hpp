#pragma once
// Small text helpers shared by modules.

#include <span>
#include <string>
#include <string_view>

namespace brisvane {

// Removes leading and trailing Unicode white space (ASCII white space, U+0085, U+00A0 and
// the other Unicode space characters) from UTF-8 text.
std::string_view TrimSpace(std::string_view s);
// ASCII-only lower/upper case.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
// A plain SQL identifier: a letter followed by letters, digits, '_' or '$'.
bool IsPlainIdentifier(std::string_view s);
// Parses the decimal number at the start of s (leading blanks, sign, digits, point,
// exponent), as strtod reads it; false when s does not start with a number.
bool ParseLeadingNumber(std::string_view s, double& out);
// The candidate a mistyped word most likely meant: the closest by edit distance (at most
// about half the word), or one that holds the word as an "_"-separated part ("host" for
// "firebird_host"). Empty when none is close.
std::string_view NearestWord(std::string_view word, std::span<const std::string_view> candidates);

}  // namespace brisvane
