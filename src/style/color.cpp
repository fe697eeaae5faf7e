/*
 * Parses hex colours and turns an RGB value into the parameters of a terminal colour code.
 * Truecolor passes the three channels through unchanged; the two smaller palettes get an index
 * picked by squared RGB distance. The results are bare parameters, which the caller wraps in an
 * escape sequence.
 */
#include "style/color.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <limits>

namespace brisvane::style {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// No square root is needed just to compare. The largest result, 3 * 255 * 255 = 195075, fits an
// int.
int distance2(const Rgb& a, const Rgb& b) {
  int dr = a.R - b.R, dg = a.G - b.G, db = a.B - b.B;
  return dr * dr + dg * dg + db * db;
}

// xterm's default palette for the 16 basic colours.
constexpr std::array<Rgb, 16> kAnsi16 = {{
    {0, 0, 0},
    {205, 0, 0},
    {0, 205, 0},
    {205, 205, 0},
    {0, 0, 238},
    {205, 0, 205},
    {0, 205, 205},
    {229, 229, 229},
    {127, 127, 127},
    {255, 0, 0},
    {0, 255, 0},
    {255, 255, 0},
    {92, 92, 255},
    {255, 0, 255},
    {0, 255, 255},
    {255, 255, 255},
}};

constexpr std::array<int, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};

// Picks the nearest cube level. The limits 48 and 115 are the midpoints of 0 to 95 and 95 to 135;
// above that the levels are 40 apart, so 154 gives 2 (135) and 155 gives 3 (175).
int cubeIndex(int v) {
  if (v < 48) return 0;
  if (v < 115) return 1;
  return (v - 35) / 40;
}

// The nearer of the 6x6x6 cube colour and the grey ramp entry.
int ansi256(const Rgb& c) {
  int ri = cubeIndex(c.R), gi = cubeIndex(c.G), bi = cubeIndex(c.B);
  Rgb cube{static_cast<uint8_t>(kCubeLevels[ri]), static_cast<uint8_t>(kCubeLevels[gi]),
           static_cast<uint8_t>(kCubeLevels[bi])};
  int avg = (c.R + c.G + c.B) / 3;
  // The ramp has 24 greys, from 8 to 238 in steps of 10. An average of 128 gives index 12, which
  // is level 128.
  int greyIndex = avg > 238 ? 23 : (avg < 8 ? 0 : (avg - 3) / 10);
  auto level = static_cast<uint8_t>(8 + greyIndex * 10);
  Rgb grey{level, level, level};
  // A tie goes to the cube. For 128, 128, 128 the cube offers 135 and the ramp an exact match, so
  // the result is 232 + 12 = 244.
  if (distance2(c, grey) < distance2(c, cube)) return 232 + greyIndex;
  // For 255, 136, 0 the indices are 5, 2 and 0, giving 16 + 180 + 12 = 208.
  return 16 + 36 * ri + 6 * gi + bi;
}

int ansi16(const Rgb& c) {
  int best = 0, bestD = std::numeric_limits<int>::max();
  for (int i = 0; i < 16; ++i) {
    int d = distance2(c, kAnsi16[static_cast<size_t>(i)]);
    // Strictly less, so the lowest index wins a tie.
    if (d < bestD) best = i, bestD = d;
  }
  return best;
}

}  // namespace

std::optional<Rgb> ParseHex(std::string_view hex) {
  if (!hex.empty() && hex[0] == '#') hex.remove_prefix(1);
  if (hex.size() != 6) return std::nullopt;
  std::array<int, 6> d{};
  for (size_t i = 0; i < 6; ++i) {
    d[i] = hexDigit(hex[i]);
    if (d[i] < 0) return std::nullopt;
  }
  // Each digit is now known to be 0 to 15, so a pair fits a byte: "1A" is 1 * 16 + 10 = 26.
  return Rgb{static_cast<uint8_t>(d[0] * 16 + d[1]), static_cast<uint8_t>(d[2] * 16 + d[3]),
             static_cast<uint8_t>(d[4] * 16 + d[5])};
}

namespace detail {

std::string ColorParams(const Rgb& c, Profile p, bool background) {
  switch (p) {
    case Profile::none:
      return {};
    case Profile::truecolor:
      return fmt::format("{};2;{};{};{}", background ? 48 : 38, c.R, c.G, c.B);
    case Profile::ansi256:
      return fmt::format("{};5;{}", background ? 48 : 38, ansi256(c));
    case Profile::ansi16: {
      int i = ansi16(c);
      // Colours 8 to 15 have their own code range: index 9 gives 91 as foreground and 101 as
      // background, index 3 gives 33 and 43.
      int base = i < 8 ? (background ? 40 : 30) : (background ? 100 : 90);
      return fmt::format("{}", base + i % 8);
    }
  }
  return {};
}

}  // namespace detail

}  // namespace brisvane::style
