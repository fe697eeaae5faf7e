/*
 * Encoding turns three bytes into four symbols through one 24-bit word; decoding runs the other
 * way, gathering six bits per symbol in an accumulator and looking symbols up in a table built at
 * compile time from the same alphabet. A rejected input is reported with the offset where decoding
 * stopped.
 */
#include "core/base64.hpp"

#include <array>

namespace brisvane::base64 {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeReverse() {
  std::array<int8_t, 256> t{};
  // Symbol values run from 0 to 63, so -1 marks bytes outside the alphabet without clashing with
  // 'A', which is 0.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kReverse = makeReverse();

std::string fmtIllegal(size_t i) {
  return "illegal base64 data at input byte " + std::to_string(i);
}
}  // namespace

void AppendEncoded(std::string& out, std::string_view data) {
  size_t n = data.size();
  size_t base = out.size();
  // Sized up front, rounding up to whole groups: 4 bytes give 6 / 3 * 4 = 8 symbols.
  out.resize(base + (n + 2) / 3 * 4);
  char* o = out.data() + base;
  auto u = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    uint32_t v = u(i) << 16;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = '=';
  }
}

std::string Encode(std::string_view data) {
  std::string out;
  AppendEncoded(out, data);
  return out;
}

Result<std::string> Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  int quad = 0;  // symbols in the current group of four, padding included
  int pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding can only stand third or fourth in a group, so "A===" fails at offset 1.
      if (quad < 2) return Error(fmtIllegal(i));
      ++pad;
      ++quad;
      if (quad == 4) {
        quad = 0;
      }
      continue;
    }
    if (pad > 0) return Error(fmtIllegal(i));
    int8_t v = kReverse[static_cast<unsigned char>(c)];
    if (v < 0) return Error(fmtIllegal(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // For "TWE=", T (19) and W (22) make 12 bits; the top 8 are 77, 'M', and 4 bits wait for E.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
    quad = (quad + 1) % 4;
  }
  if (quad != 0) return Error(fmtIllegal(text.size()));
  return out;
}

}  // namespace brisvane::base64
