#pragma once
// Internal: the numbers of the newer servers (128-bit integers, decimal floating point) as
// plain decimal text, exact to the last digit.

#include <cstdint>
#include <string>
#include <string_view>

namespace brisvane::firebird::detail {

// A 16-byte little-endian two's complement integer times 10^-scale.
std::string Int128Text(const unsigned char* p, int scale);

// An IEEE 754 decimal (8 bytes for 16 digits, 16 bytes for 34; little-endian, densely packed
// digits as the server keeps them). False for NaN and infinities; `out` then names which.
bool DecFloatText(const unsigned char* p, bool wide, std::string& out);

// Number text as the server writes it ("1E-30", "-12.50", "1.5E+3") in plain form. False
// for NaN, infinities and anything that is not a number; `out` then holds the text as given.
bool PlainDecimalText(std::string_view in, std::string& out);

// The plain form of sign, digits and exponent: no exponent, no leading zeros, the fraction's
// trailing zeros and then a bare point removed, zero without a sign (12.50 -> "12.5").
std::string PlainDecimal(bool negative, std::string_view digits, int64_t exponent);

}  // namespace brisvane::firebird::detail
