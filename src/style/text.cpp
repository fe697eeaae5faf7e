#include "style/text.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace brisvane::style {

namespace {

constexpr char kEsc = '\x1b';

// Length of the escape sequence at s[0] == ESC: CSI up to its final byte, OSC/DCS-like
// strings up to BEL or ST, otherwise ESC with its intermediates and final byte.
size_t escapeLength(std::string_view s) {
  if (s.size() < 2) return s.size();
  char kind = s[1];
  if (kind == '[') {
    size_t i = 2;
    while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) ++i;
    return std::min(i + 1, s.size());
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    for (size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\a') return i + 1;
      if (s[i] == kEsc && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    return s.size();
  }
  size_t i = 1;
  while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2f) ++i;
  return std::min(i + 1, s.size());
}

struct Segment {
  std::string_view Text;
  int width = 0;
  bool Escape = false;
  bool Space = false;
};

// The next escape sequence or code point of s (s not empty). Invalid UTF-8 bytes count as
// one cell each, as terminals show them as a replacement character.
Segment nextSegment(std::string_view s) {
  if (s[0] == kEsc) return {s.substr(0, escapeLength(s)), 0, true, false};
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                            static_cast<utf8proc_ssize_t>(s.size()), &cp);
  if (n <= 0) return {s.substr(0, 1), 1, false, false};
  return {s.substr(0, static_cast<size_t>(n)), RuneWidth(static_cast<char32_t>(cp)), false,
          cp == ' '};
}

template <class F>
void forEachSegment(std::string_view s, F&& f) {
  while (!s.empty()) {
    Segment seg = nextSegment(s);
    f(seg);
    s.remove_prefix(seg.Text.size());
  }
}

int lineWidth(std::string_view line) {
  int w = 0;
  forEachSegment(line, [&](const Segment& seg) { w += seg.width; });
  return w;
}

}  // namespace

int RuneWidth(char32_t cp) {
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w < 0 ? 0 : w;
}

int Width(std::string_view text) {
  int widest = 0;
  for (auto line : SplitLines(text)) widest = std::max(widest, lineWidth(line));
  return widest;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      return lines;
    }
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
}

std::string Truncate(std::string_view line, int cells) {
  std::string out;
  int used = 0;
  bool full = false;
  forEachSegment(line, [&](const Segment& seg) {
    if (seg.Escape) {
      out.append(seg.Text);
      return;
    }
    if (full || used + seg.width > cells) {
      full = true;
      return;
    }
    out.append(seg.Text);
    used += seg.width;
  });
  return out;
}

std::vector<std::string> Wrap(std::string_view line, int cells) {
  cells = std::max(cells, 1);
  std::vector<std::string> lines;
  std::string cur;
  int curW = 0;
  std::string spaces;  // spaces waiting to be placed before the next word
  int spacesW = 0;
  std::string word;
  int wordW = 0;

  auto breakLine = [&] {
    lines.push_back(std::move(cur));
    cur.clear();
    curW = 0;
  };
  auto placeWord = [&] {
    if (word.empty()) return;
    if (curW + spacesW + wordW <= cells) {
      cur += spaces;
      cur += word;
      curW += spacesW + wordW;
    } else {
      if (curW > 0) breakLine();
      if (wordW <= cells) {
        cur += word;
        curW = wordW;
      } else {
        // Longer than a line: cut it, character by character.
        forEachSegment(word, [&](const Segment& seg) {
          if (!seg.Escape && curW + seg.width > cells && curW > 0) breakLine();
          cur.append(seg.Text);
          curW += seg.width;
        });
      }
    }
    spaces.clear();
    spacesW = 0;
    word.clear();
    wordW = 0;
  };

  forEachSegment(line, [&](const Segment& seg) {
    if (seg.Space) {
      placeWord();
      spaces.append(seg.Text);
      spacesW += seg.width;
    } else {
      word.append(seg.Text);
      wordW += seg.width;
    }
  });
  placeWord();
  // Trailing spaces stay when they fit; at a break they are dropped like any other.
  if (spacesW > 0 && curW + spacesW <= cells) cur += spaces;
  lines.push_back(std::move(cur));
  return lines;
}

}  // namespace brisvane::style
