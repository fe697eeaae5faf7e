#pragma once
// The dashboard's fixed styles and pre-rendered bullets (internal to tui).

#include <string>

#include "style/style.hpp"

namespace brisvane::tui::detail {

struct Theme {
  style::Style titleStyle;      // sub-screen titles
  style::Style inputStyle;      // the prompt bar of the main screen
  style::Style hintStyle;       // the hint at the foot of every sub-screen
  style::Style statusBarStyle;  // the two labels of the status bar
  style::Style modeStyle;       // "Menu"
  style::Style modelStyle;      // the version beside it
  style::Style keyStyle;        // key names in the shortcuts bar
  style::Style descStyle;       // key descriptions
  style::Style errorStyle;      // error lines
  std::string bulletBlue;
  std::string bulletYellow;
  std::string bulletGreen;
};

// Built once on first use, for each colour profile (the bullets are rendered text), and
// never changed; the one for the active profile.
const Theme& theme();

}  // namespace brisvane::tui::detail
