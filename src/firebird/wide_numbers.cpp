/*
 * Turns 128-bit integers, decimal floating-point values and number text into plain decimal text
 * without passing through binary floating point, so no digit is rounded. Each reader reduces its
 * input to a sign, a string of digits and a power of ten, and PlainDecimal alone decides how these
 * are laid out. Special values and unreadable text bypass that step and are reported by a false
 * return. No state is kept between calls.
 */
#include "firebird/wide_numbers.hpp"

#include <algorithm>
#include <cstring>

namespace brisvane::firebird::detail {
namespace {

// __extension__ keeps pedantic builds from complaining about this non-standard type.
__extension__ typedef unsigned __int128 U128;

U128 load128(const unsigned char* p) {
  uint64_t lo, hi;
  // memcpy because p need not be aligned. Each half is read in the machine's own byte order, so
  // the little-endian input assumes a little-endian host.
  std::memcpy(&lo, p, 8);
  std::memcpy(&hi, p + 8, 8);
  return (static_cast<U128>(hi) << 64) | lo;
}

std::string digitsOf(U128 v) {
  std::string d;
  // Testing after the first pass makes zero come out as "0" rather than an empty string. Digits
  // arrive lowest first, hence the reversal.
  do {
    d.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  std::reverse(d.begin(), d.end());
  return d;
}

// Three digits of one 10-bit group of densely packed decimal.
unsigned declet(unsigned b) {
  auto bit = [b](int i) { return (b >> i) & 1u; };
  unsigned hi, mid, lo;
  // With bit 3 clear, all three digits are 0 to 7 and sit in three bits each. Otherwise some digit
  // is 8 or 9, which needs just one bit of its own, and the other bits tell which one. For
  // example, 0x00A selects case 1 and yields 0, 8, 0, so 80.
  if (!bit(3)) {
    hi = (b >> 7) & 7;
    mid = (b >> 4) & 7;
    lo = b & 7;
  } else {
    switch ((b >> 1) & 3) {
      case 0:
        hi = (b >> 7) & 7, mid = (b >> 4) & 7, lo = 8 + bit(0);
        break;
      case 1:
        hi = (b >> 7) & 7, mid = 8 + bit(4), lo = (((b >> 5) & 3) << 1) | bit(0);
        break;
      case 2:
        hi = 8 + bit(7), mid = (b >> 4) & 7, lo = (((b >> 8) & 3) << 1) | bit(0);
        break;
      default:
        // At least two digits are 8 or 9 here, and bits 5 and 6 say which. 0x0FF reaches the
        // default branch and gives 999.
        switch ((b >> 5) & 3) {
          case 0:
            hi = 8 + bit(7), mid = 8 + bit(4), lo = (((b >> 8) & 3) << 1) | bit(0);
            break;
          case 1:
            hi = 8 + bit(7), mid = (((b >> 8) & 3) << 1) | bit(4), lo = 8 + bit(0);
            break;
          case 2:
            hi = (b >> 7) & 7, mid = 8 + bit(4), lo = 8 + bit(0);
            break;
          default:
            hi = 8 + bit(7), mid = 8 + bit(4), lo = 8 + bit(0);
            break;
        }
    }
  }
  return hi * 100 + mid * 10 + lo;
}

}  // namespace

std::string PlainDecimal(bool negative, std::string_view digits, int64_t exponent) {
  size_t first = digits.find_first_not_of('0');
  // Zero and empty input end here, which also drops the sign. From here on digits starts with a
  // non-zero digit, so back() below is valid and the trimming loop can't empty it.
  if (first == std::string_view::npos) return "0";
  digits.remove_prefix(first);
  // Zeros at the end of the coefficient move into the exponent: they would only be trimmed.
  while (exponent < 0 && digits.back() == '0') {
    digits.remove_suffix(1);
    ++exponent;
  }
  std::string out;
  if (negative) out.push_back('-');
  if (exponent >= 0) {
    out.append(digits);
    out.append(static_cast<size_t>(exponent), '0');
    return out;
  }
  const size_t frac = static_cast<size_t>(-exponent);
  // "125" with exponent -1 splits into "12" and "5". If no digit is left for the whole part, zeros
  // fill the gap: "5" with exponent -3 gives "0.005".
  if (digits.size() > frac) {
    out.append(digits.substr(0, digits.size() - frac));
    out.push_back('.');
    out.append(digits.substr(digits.size() - frac));
  } else {
    out.append("0.");
    out.append(frac - digits.size(), '0');
    out.append(digits);
  }
  return out;
}

std::string Int128Text(const unsigned char* p, int scale) {
  U128 v = load128(p);
  const bool negative = (v >> 127) != 0;
  if (negative) v = ~v + 1;  // -2^127 stays itself, read unsigned: its magnitude
  // A scale counts decimal places, so it is negated to a power of ten: -1250 with scale 2 becomes
  // "-12.5".
  return PlainDecimal(negative, digitsOf(v), -scale);
}

bool DecFloatText(const unsigned char* p, bool wide, std::string& out) {
  // Sign, a 5-bit combination field (exponent's top bits and the first digit, or a special
  // value), the rest of the exponent, then the other digits in groups of three.
  const unsigned expBits = wide ? 12 : 8;
  const unsigned declets = wide ? 11 : 5;
  // The bias treats the coefficient as a whole number, with no point after its first digit.
  const int bias = wide ? 6176 : 398;
  U128 v = 0;
  if (wide) {
    v = load128(p);
  } else {
    uint64_t x;
    std::memcpy(&x, p, 8);
    v = x;
  }
  const unsigned width = wide ? 128 : 64;
  const bool negative = ((v >> (width - 1)) & 1) != 0;
  const unsigned comb = static_cast<unsigned>((v >> (width - 6)) & 0x1F);
  if ((comb & 0x1E) == 0x1E) {
    out = (comb & 1) ? "NaN" : negative ? "-Infinity" : "Infinity";
    return false;
  }
  unsigned expTop, msd;
  // Two leading ones mark a first digit of 8 or 9, which needs only one bit; the exponent's top
  // bits then sit two places lower.
  if ((comb & 0x18) == 0x18) {
    expTop = (comb >> 1) & 3;
    msd = 8 + (comb & 1);
  } else {
    expTop = comb >> 3;
    msd = comb & 7;
  }
  const unsigned coefBits = declets * 10;
  const unsigned expCont = static_cast<unsigned>((v >> coefBits) & ((1u << expBits) - 1));
  const int64_t exponent = static_cast<int64_t>((expTop << expBits) | expCont) - bias;
  std::string digits(1, static_cast<char>('0' + msd));
  // Runs from the highest group down to group 0; the test before the decrement keeps the unsigned
  // index from wrapping. Leading zeros are left for PlainDecimal.
  for (unsigned i = declets; i-- > 0;) {
    unsigned d = declet(static_cast<unsigned>((v >> (10 * i)) & 0x3FF));
    digits.push_back(static_cast<char>('0' + d / 100));
    digits.push_back(static_cast<char>('0' + d / 10 % 10));
    digits.push_back(static_cast<char>('0' + d % 10));
  }
  out = PlainDecimal(negative, digits, exponent);
  return true;
}

bool PlainDecimalText(std::string_view in, std::string& out) {
  // Set first, so that every false return below leaves the text as given, blanks included.
  out.assign(in);
  std::string_view s = in;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string digits;
  int64_t exponent = 0;
  bool point = false, any = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      any = true;
      // Digits after the point join the coefficient and lower the exponent: "12.50" becomes 1250
      // and -2.
      if (point) --exponent;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!any) return false;
  if (i < s.size()) {
    if (s[i] != 'E' && s[i] != 'e') return false;
    ++i;
    bool expNegative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) expNegative = s[i++] == '-';
    if (i == s.size()) return false;
    int64_t e = 0;
    for (; i < s.size(); ++i) {
      // The limit is tested before the next digit is added, so e stays at or below 1000009. That
      // rules out overflow and bounds the zeros PlainDecimal may write.
      if (s[i] < '0' || s[i] > '9' || e > 100000) return false;
      e = e * 10 + (s[i] - '0');
    }
    // The written exponent adds to the one from the point: "1.5E+3" has 15 with -1 + 3 = 2, giving
    // "1500".
    exponent += expNegative ? -e : e;
  }
  out = PlainDecimal(negative, digits, exponent);
  return true;
}

}  // namespace brisvane::firebird::detail
