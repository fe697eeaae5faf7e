#include "term/screen.hpp"

#include <fmt/format.h>

#include <vector>

#include "style/text.hpp"

namespace brisvane::term {

namespace {
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kEraseLine = "\x1b[K";
constexpr std::string_view kEraseBelow = "\x1b[J";
}  // namespace

std::string Screen::EnterSequence() const {
  // Alternate screen, cleared, cursor home and hidden.
  return alt_ ? "\x1b[?1049h\x1b[2J\x1b[H\x1b[?25l" : "\x1b[?25l";
}

std::string Screen::LeaveSequence() const {
  // Inline drawings stay on screen: the prompt goes below them.
  return alt_ ? "\x1b[0m\x1b[?25h\x1b[?1049l" : "\x1b[0m\r\n\x1b[?25h";
}

std::string Screen::Frame(std::string_view view, WindowSizeMsg size) {
  std::string text;
  text.reserve(view.size());
  for (char c : view) {
    if (c != '\r') text += c;
  }
  auto lines = style::SplitLines(text);
  if (size.height > 0 && lines.size() > static_cast<size_t>(size.height)) {
    lines.erase(lines.begin(), lines.end() - size.height);
  }

  std::string out;
  out.reserve(text.size() + lines.size() * 16 + 16);
  if (alt_) {
    out += "\x1b[H";
  } else {
    out += '\r';
    if (drawnLines_ > 1) out += fmt::format("\x1b[{}A", drawnLines_ - 1);
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\r\n";
    if (size.width > 0) {
      std::string cut = style::Truncate(lines[i], size.width);
      bool narrower = style::Width(cut) < size.width;
      out += cut;
      out += kReset;
      // At the last column the cursor waits to wrap; erasing there would take the last
      // character, and there is nothing left to erase anyway.
      if (narrower) out += kEraseLine;
    } else {
      out += lines[i];
      out += kReset;
      out += kEraseLine;
    }
  }
  if (size.height <= 0 || lines.size() < static_cast<size_t>(size.height)) {
    // Whatever the previous frame left below.
    out += "\r\n";
    out += kEraseBelow;
    if (!alt_ || size.height <= 0) {
      // Back onto the last line, so the next frame starts where this one did.
      out += "\x1b[A";
    }
  }
  drawnLines_ = static_cast<int>(lines.size());
  return out;
}

}  // namespace brisvane::term
