/*
 * Builds the dashboard's colour theme once per colour profile and hands out the one for the active
 * profile. The bullets are stored as finished text, so they are rendered for their profile here,
 * while the styles are applied later by the code that draws.
 */
#include "tui/styles.hpp"

#include <array>

namespace brisvane::tui::detail {

namespace {

using style::Style;

Theme build(style::Profile p) {
  auto bullet = [p](const char* hex) { return Style().Foreground(hex).Render("●", p); };
  return Theme{
      .titleStyle = Style().Foreground("#FDE047").Background("#1F2937").Bold().Padding(0, 2),
      .inputStyle =
          Style().Foreground("#60A5FA").Background("#1F2937").Padding(0, 2).Margin(1, 0).Width(60),
      .hintStyle = Style().Foreground("#6B7280").Italic(),
      .statusBarStyle = Style().Foreground("#9CA3AF").Background("#111827").Padding(0, 1),
      .modeStyle = Style().Foreground("#60A5FA").Bold(),
      .modelStyle = Style().Foreground("#FDE047"),
      .keyStyle = Style().Foreground("#FDE047").Bold(),
      .descStyle = Style().Foreground("#9CA3AF"),
      .errorStyle = Style().Foreground("#EF4444"),
      .bulletBlue = bullet("#60A5FA"),
      .bulletYellow = bullet("#FDE047"),
      .bulletGreen = bullet("#22C55E"),
  };
}

}  // namespace

const Theme& theme() {
  // The order has to match the numeric values of style::Profile, because the cast enum value is
  // the index.
  static const std::array<Theme, 4> themes = {
      build(style::Profile::none), build(style::Profile::ansi16), build(style::Profile::ansi256),
      build(style::Profile::truecolor)};
  return themes[static_cast<size_t>(style::ActiveProfile())];
}

}  // namespace brisvane::tui::detail
