#pragma once
// Terminal text styling: a Style is a small value (colours, bold, italic, padding, margin,
// width, alignment) that renders text into a block of lines with escape codes. Colours are
// reduced to what the terminal can show (see profile.hpp).

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "style/profile.hpp"

namespace brisvane::style {

struct Rgb {
  uint8_t R = 0, G = 0, B = 0;
  bool operator==(const Rgb&) const = default;
};
// "#RRGGBB" (the '#' optional, case-insensitive); nullopt for anything else.
std::optional<Rgb> ParseHex(std::string_view hex);

// Horizontal positions: 0 left, 0.5 centre, 1 right. For joins, 0 top and 1 bottom.
inline constexpr double kLeft = 0.0;
inline constexpr double kCenter = 0.5;
inline constexpr double kRight = 1.0;
inline constexpr double kTop = 0.0;
inline constexpr double kBottom = 1.0;

// Every setter returns a changed copy, so styles are built as constants:
//   const Style title = Style().Foreground("#FDE047").Bold().Padding(0, 2);
// An unparsable colour leaves the colour unset.
class Style {
 public:
  Style Foreground(std::string_view hex) const;
  Style Background(std::string_view hex) const;
  Style Bold(bool on = true) const;
  Style Italic(bool on = true) const;
  // Vertical (lines above and below), horizontal (cells left and right).
  Style Padding(int vertical, int horizontal) const;
  Style Margin(int vertical, int horizontal) const;
  // Cells of the whole block, padding included (margins outside); 0 means unset.
  Style Width(int cells) const;
  Style Align(double position) const;

  // The text as a block: lines that do not fit the width wrap at spaces (words longer than
  // a line are cut); every line is filled to the block width per the alignment: the given
  // width, else the widest line. Foreground, bold and italic apply to the text, the
  // background to the text, padding and fill; margins are plain spaces.
  std::string Render(std::string_view text) const;
  std::string Render(std::string_view text, Profile profile) const;

 private:
  std::optional<Rgb> fg_, bg_;
  bool bold_ = false, italic_ = false;
  int padV_ = 0, padH_ = 0, marginV_ = 0, marginH_ = 0, width_ = 0;
  double align_ = kLeft;
};

// Blocks side by side. Shorter blocks get blank lines so that they line up at `position`
// (Bottom: along their last lines); each block's lines are filled to its widest line.
std::string JoinHorizontal(double position, std::initializer_list<std::string_view> blocks);

}  // namespace brisvane::style
