#pragma once
// Select Graphic Rendition parameters for a colour under a profile (internal to style).

#include <string>

#include "style/profile.hpp"
#include "style/style.hpp"

namespace brisvane::style::detail {

// "38;2;r;g;b", "38;5;n" or "3x"/"9x" (background: 48/4x/10x); empty for Profile::none.
std::string ColorParams(const Rgb& c, Profile p, bool background);

}  // namespace brisvane::style::detail
