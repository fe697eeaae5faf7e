/*
 * Renders text into a rectangular block for the terminal and sets such blocks side by side.
 * Setters copy the style and change one aspect; Render then cleans the text, splits or wraps it,
 * measures it in cells and builds each row from filled spaces and styled text. Each coloured run
 * closes with its own reset, so rows can be joined, and margins added, without colour leaking.
 * Results carry no final newline unless the last row itself is empty.
 */
#include "style/style.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "style/color.hpp"
#include "style/text.hpp"

namespace brisvane::style {

namespace {

// The list must not be empty: a sequence without parameters is itself a reset. "1" and "38;5;208"
// give one sequence with "1;38;5;208" between the bracket and the 'm'.
std::string sgr(const std::vector<std::string>& params) {
  std::string out = "\x1b[";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += ';';
    out += params[i];
  }
  out += 'm';
  return out;
}

constexpr std::string_view kReset = "\x1b[0m";

// Text that was styled before ends with a reset, which would also end this style; the style
// is opened again after each one, so a styled label inside a coloured bar keeps the bar's
// background around it.
std::string reapplied(std::string_view line, std::string_view on) {
  std::string out;
  out.reserve(line.size());
  size_t pos = 0;
  for (;;) {
    // Finds only this exact form of reset; a style ended in another way is not reopened.
    size_t hit = line.find(kReset, pos);
    if (hit == std::string_view::npos) break;
    out.append(line.substr(pos, hit + kReset.size() - pos));
    out.append(on);
    pos = hit + kReset.size();
  }
  out.append(line.substr(pos));
  return out;
}

}  // namespace

Style Style::Foreground(std::string_view hex) const {
  Style s = *this;
  // A failed parse also clears a colour set earlier on the copied style.
  s.fg_ = ParseHex(hex);
  return s;
}
Style Style::Background(std::string_view hex) const {
  Style s = *this;
  s.bg_ = ParseHex(hex);
  return s;
}
Style Style::Bold(bool on) const {
  Style s = *this;
  s.bold_ = on;
  return s;
}
Style Style::Italic(bool on) const {
  Style s = *this;
  s.italic_ = on;
  return s;
}
Style Style::Padding(int vertical, int horizontal) const {
  Style s = *this;
  // Negative values become 0, as Render later converts these counts to unsigned sizes.
  s.padV_ = std::max(vertical, 0);
  s.padH_ = std::max(horizontal, 0);
  return s;
}
Style Style::Margin(int vertical, int horizontal) const {
  Style s = *this;
  s.marginV_ = std::max(vertical, 0);
  s.marginH_ = std::max(horizontal, 0);
  return s;
}
Style Style::Width(int cells) const {
  Style s = *this;
  s.width_ = std::max(cells, 0);
  return s;
}
Style Style::Align(double position) const {
  Style s = *this;
  s.align_ = std::clamp(position, 0.0, 1.0);
  return s;
}

std::string Style::Render(std::string_view text) const {
  return Render(text, ActiveProfile());
}

std::string Style::Render(std::string_view text, Profile profile) const {
  // Escape codes for the text itself and for the blank cells around it.
  std::string textOn, spaceOn;
  // Without a profile both codes stay empty, so the layout is the same but made of plain
  // characters.
  if (profile != Profile::none) {
    std::vector<std::string> params, spaceParams;
    if (bold_) params.emplace_back("1");
    if (italic_) params.emplace_back("3");
    if (fg_) params.push_back(detail::ColorParams(*fg_, profile, false));
    if (bg_) {
      auto bg = detail::ColorParams(*bg_, profile, true);
      params.push_back(bg);
      // Blank cells take only the background.
      spaceParams.push_back(bg);
    }
    if (!params.empty()) textOn = sgr(params);
    if (!spaceParams.empty()) spaceOn = sgr(spaceParams);
  }
  auto spaces = [&](int n) {
    if (n <= 0) return std::string();
    std::string s(static_cast<size_t>(n), ' ');
    return spaceOn.empty() ? s : spaceOn + s + std::string(kReset);
  };

  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    // A carriage return would send the cursor back over the row, and a tab's width depends on its
    // column. Dropping the one and using four spaces for the other keeps the measured widths true.
    if (c == '\r') continue;
    if (c == '\t') {
      clean += "    ";
    } else {
      clean += c;
    }
  }

  std::vector<std::string> lines;
  for (auto line : SplitLines(clean)) {
    if (width_ > 0) {
      for (auto& part : Wrap(line, width_ - 2 * padH_)) lines.push_back(std::move(part));
    } else {
      lines.emplace_back(line);
    }
  }

  int widest = 0;
  // The qualified name is needed, as plain Width here would mean the setter.
  for (const auto& l : lines) widest = std::max(widest, style::Width(l));
  int block = width_ > 0 ? width_ : widest + 2 * padH_;
  int inner = std::max(block - 2 * padH_, 0);

  std::vector<std::string> out;
  out.reserve(lines.size() + 2 * static_cast<size_t>(padV_ + marginV_));
  for (int i = 0; i < padV_; ++i) out.push_back(spaces(block));
  for (const auto& l : lines) {
    // With width 20, side padding 2 and a centred text of 6 cells, inner is 16 and fill 10, so 7 +
    // 6 + 7 cells make up the row. A line wider than inner gets no fill and makes its row longer
    // than the block.
    int fill = std::max(inner - style::Width(l), 0);
    // Rounds down, so an odd spare cell goes to the right: a fill of 5, centred, splits into 2 and
    // 3.
    int left = static_cast<int>(std::floor(fill * align_));
    std::string row = spaces(padH_ + left);
    // An empty line needs no text codes; the two runs of spaces already fill the row.
    if (!l.empty()) {
      if (textOn.empty()) {
        row += l;
      } else {
        row += textOn;
        row += reapplied(l, textOn);
        row += kReset;
      }
    }
    row += spaces(fill - left + padH_);
    out.push_back(std::move(row));
  }
  for (int i = 0; i < padV_; ++i) out.push_back(spaces(block));

  std::string side(static_cast<size_t>(marginH_), ' ');
  std::string blank(static_cast<size_t>(block + 2 * marginH_), ' ');
  std::string result;
  // Newlines follow the margin lines above but precede those below, so none is left over at the
  // end.
  for (int i = 0; i < marginV_; ++i) result += blank + "\n";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '\n';
    result += side + out[i] + side;
  }
  for (int i = 0; i < marginV_; ++i) result += "\n" + blank;
  return result;
}

std::string JoinHorizontal(double position, std::initializer_list<std::string_view> blocks) {
  if (blocks.size() == 0) return {};
  std::vector<std::vector<std::string_view>> split;
  std::vector<int> widths;
  size_t tallest = 0;
  for (auto b : blocks) {
    // These are views into the caller's blocks, which must outlive the call.
    split.push_back(SplitLines(b));
    widths.push_back(Width(b));
    tallest = std::max(tallest, split.back().size());
  }
  position = std::clamp(position, 0.0, 1.0);
  std::vector<std::string> rows(tallest);
  for (size_t k = 0; k < split.size(); ++k) {
    size_t extra = tallest - split[k].size();
    // Halves round away from zero: a block 3 lines short, centred, gets 2 blank lines above and 1
    // below.
    auto top = static_cast<size_t>(std::lround(static_cast<double>(extra) * position));
    for (size_t r = 0; r < tallest; ++r) {
      std::string_view line;
      // Outside the block's own lines the view stays empty and the row gets only padding, which
      // keeps the next block in its column.
      if (r >= top && r - top < split[k].size()) line = split[k][r - top];
      rows[r] += line;
      rows[r].append(static_cast<size_t>(widths[k] - Width(line)), ' ');
    }
  }
  std::string result;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) result += '\n';
    result += rows[r];
  }
  return result;
}

}  // namespace brisvane::style
