#pragma once
// Measuring and cutting text that holds terminal escape codes. Cell widths come from the
// Unicode tables (utf8proc): wide characters take two cells, combining marks and escape
// sequences none.

#include <string>
#include <string_view>
#include <vector>

namespace brisvane::style {

// Cells of the widest line.
int Width(std::string_view text);
// Cells of one code point (0 for controls and combining marks).
int RuneWidth(char32_t cp);
// The longest prefix of one line that fits in `cells`, escape sequences kept; a wide
// character that would straddle the edge is left out.
std::string Truncate(std::string_view line, int cells);
// Splits at '\n'; "a\n" gives {"a", ""}.
std::vector<std::string_view> SplitLines(std::string_view text);
// Word wrap of one line to `cells` (at least 1): breaks at spaces, which are dropped at the
// break; a word longer than a line is cut. Escape sequences stay with their neighbours.
std::vector<std::string> Wrap(std::string_view line, int cells);

}  // namespace brisvane::style
