/*
 * Checks the terminal text functions against literal strings: measuring and cutting text by
 * display cells, laying it out with padding and alignment, writing colour codes, joining blocks
 * side by side and picking a colour profile from environment values. Most tests walk a table of
 * cases in one loop. Render gets its profile as an argument except at the very end, where the
 * shared active profile is set and stays set, so a later test that calls Render without a profile
 * has to set its own first.
 */
#include <gtest/gtest.h>

#include <string>

#include "style/profile.hpp"
#include "style/style.hpp"
#include "style/text.hpp"

namespace brisvane::style {
namespace {

// With this profile Render writes no codes, so the layout tests can compare bare text and spaces.
constexpr Profile kPlain = Profile::none;
constexpr Profile kTrue = Profile::truecolor;

// Width is that of the widest line, not the sum: "ab\nabcd\n" gives 4.
TEST(Width, CountsCellsAndIgnoresEscapeCodes) {
  struct Case {
    std::string Text;
    int Want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"●", 1},
      // The file cabinet has text presentation by default: one cell, as terminals draw it.
      {"🗄", 1},
      {"😀", 2},
      {"日本", 4},
      {"e\u0301", 1},  // e with a combining acute accent
      {"Configuración", 13},
      {"\x1b[1;38;2;253;224;71mab\x1b[0m", 2},
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", 4},
      {"ab\nabcd\n", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(Width(c.Text), c.Want) << c.Text;
}

TEST(Truncate, KeepsEscapesAndNeverSplitsAWideCharacter) {
  EXPECT_EQ(Truncate("abcdef", 4), "abcd");
  // "ab" fills two of three cells and the wide character needs two more, so the cut comes one cell
  // early and the "c" behind it is not pulled forward.
  EXPECT_EQ(Truncate("ab日c", 3), "ab");
  // Codes cost no cells: a, b and c use up the three, and the reset between them is kept.
  EXPECT_EQ(Truncate("\x1b[1mab\x1b[0mcd", 3), "\x1b[1mab\x1b[0mc");
  EXPECT_EQ(Truncate("ab", 10), "ab");
}

// Spare cells are split by alignment: in ten cells "world" leaves five, so centring puts two on
// the left and three on the right. Padding is taken out of the width first: ten cells with two on
// each side leave six for text.
TEST(Render, WrapsAtWordsAndFillsToTheWidthPerAlignment) {
  struct Case {
    const char* name;
    Style style;
    std::string Text;
    std::string Want;
  };
  const Case cases[] = {
      {"left", Style().Width(10), "hello big world", "hello big \nworld     "},
      {"centre: the odd cell goes right", Style().Width(10).Align(kCenter), "hello big world",
       "hello big \n  world   "},
      {"right", Style().Width(10).Align(kRight), "hello big world", " hello big\n     world"},
      {"a word longer than a line is cut", Style().Width(4), "abcdefghij", "abcd\nefgh\nij  "},
      {"spaces at a break are dropped", Style().Width(5), "ab    cd", "ab   \ncd   "},
      {"leading and trailing spaces stay when they fit", Style().Width(8), " ab ", " ab     "},
      {"the width includes the padding", Style().Width(10).Padding(0, 2), "hello world",
       "  hello   \n  world   "},
      {"wide characters count two cells", Style().Width(5), "日本 語", "日本 \n語   "},
      {"existing line breaks stay", Style().Width(6).Align(kCenter), "ab\n\ncd",
       "  ab  \n      \n  cd  "},
      {"no width: lines filled to the widest", Style(), "a\nabc\n", "a  \nabc\n   "},
      {"no width, centred", Style().Align(kCenter), "a\nabc", " a \nabc"},
      {"a single line is left as it is", Style(), "abc", "abc"},
      {"padding", Style().Padding(1, 2), "ab\nabcd", "        \n  ab    \n  abcd  \n        "},
      {"margin", Style().Margin(1, 1), "ab", "    \n ab \n    "},
      {"tabs become spaces", Style(), "a\tb", "a    b"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.style.Render(c.Text, kPlain), c.Want) << c.name;
}

// One sequence holds the attributes first, then foreground, then background. Hex pairs become
// decimals: FD, E0, 47 give 253, 224, 71.
TEST(Render, TwentyFourBitEscapeCodes) {
  EXPECT_EQ(Style().Foreground("#FDE047").Bold().Render("x", kTrue),
            "\x1b[1;38;2;253;224;71mx\x1b[0m");
  EXPECT_EQ(Style().Foreground("#6B7280").Italic().Render("x", kTrue),
            "\x1b[3;38;2;107;114;128mx\x1b[0m");
  // Padding and fill take the background only.
  EXPECT_EQ(Style().Foreground("#9CA3AF").Background("#111827").Padding(0, 1).Render("v", kTrue),
            "\x1b[48;2;17;24;39m \x1b[0m"
            "\x1b[38;2;156;163;175;48;2;17;24;39mv\x1b[0m"
            "\x1b[48;2;17;24;39m \x1b[0m");
  // Without a background, blank cells carry no codes.
  EXPECT_EQ(Style().Foreground("#22C55E").Width(3).Render("●", kTrue),
            "\x1b[38;2;34;197;94m●\x1b[0m  ");
  // Styled text inside a styled line: the outer style opens again after the inner reset.
  std::string inner = Style().Bold().Render("a", kTrue);
  // The inner reset also ends the outer background, so without the second opening code " b" would
  // lose it.
  EXPECT_EQ(Style().Background("#111827").Render(inner + " b", kTrue),
            "\x1b[48;2;17;24;39m\x1b[1ma\x1b[0m\x1b[48;2;17;24;39m b\x1b[0m");
  // Colours off: no codes at all, bold and italic included.
  EXPECT_EQ(Style().Foreground("#FDE047").Background("#000000").Bold().Italic().Render("x", kPlain),
            "x");
}

// In the 256-colour palette 221 is (255, 215, 95), close to #FDE047 at (253, 224, 71), while
// greyish colours land on the grey ramp, such as 234 and 248.
TEST(Render, ColoursAreReducedToTheProfile) {
  struct Case {
    Profile P;
    const char* Hex;
    bool Background;
    std::string Want;
  };
  const Case cases[] = {
      {Profile::ansi256, "#FDE047", false, "\x1b[38;5;221mx\x1b[0m"},
      {Profile::ansi256, "#111827", true, "\x1b[48;5;234mx\x1b[0m"},
      {Profile::ansi256, "#9CA3AF", false, "\x1b[38;5;248mx\x1b[0m"},
      {Profile::ansi16, "#FDE047", false, "\x1b[93mx\x1b[0m"},
      {Profile::ansi16, "#EF4444", false, "\x1b[91mx\x1b[0m"},
      {Profile::ansi16, "#1F2937", true, "\x1b[40mx\x1b[0m"},
      {Profile::ansi16, "#60A5FA", false, "\x1b[94mx\x1b[0m"},
  };
  for (const auto& c : cases) {
    Style s = c.Background ? Style().Background(c.Hex) : Style().Foreground(c.Hex);
    EXPECT_EQ(s.Render("x", c.P), c.Want) << c.Hex;
  }
  // A colour that cannot be read is left out.
  EXPECT_EQ(Style().Foreground("FDE047").Render("x", kTrue), "\x1b[38;2;253;224;71mx\x1b[0m");
  // A missing "#" is accepted above, but five digits or letters outside hex give no colour, and
  // then not even a reset is written.
  EXPECT_EQ(Style().Foreground("#FDE04").Render("x", kTrue), "x");
  EXPECT_EQ(Style().Foreground("#GGGGGG").Render("x", kTrue), "x");
}

// Shorter blocks get blank lines of their own width, above them for kBottom and below for kTop, so
// the columns stay straight: here each joined line is 1 + 1 + 2 = 4 cells.
TEST(JoinHorizontal, LinesUpBlocksAtTheBottomOrTop) {
  EXPECT_EQ(JoinHorizontal(kBottom, {"a\nb\nc", "X", "12\n3"}), "a   \nb 12\ncX3 ");
  EXPECT_EQ(JoinHorizontal(kTop, {"a\nb\nc", "X", "12\n3"}), "aX12\nb 3 \nc   ");
  // Widths are cells, not bytes.
  EXPECT_EQ(JoinHorizontal(kBottom, {"\x1b[1mé\x1b[0m\nab", "|"}), "\x1b[1mé\x1b[0m  \nab|");
  EXPECT_EQ(JoinHorizontal(kBottom, {" x ", "   ", " y "}), " x     y ");
}

// A NO_COLOR value or a false last field beats everything else. Next comes a known Colorterm; an
// unknown one such as "yes" falls through to Term, where "256color" decides between ansi256 and
// ansi16.
TEST(Profile, FromTheEnvironmentAndTheOutput) {
  struct Case {
    ProfileInputs In;
    Profile Want;
  };
  const Case cases[] = {
      {{std::nullopt, "truecolor", "xterm-256color", true}, Profile::truecolor},
      {{std::nullopt, "24bit", "xterm", true}, Profile::truecolor},
      {{std::nullopt, std::nullopt, "xterm-256color", true}, Profile::ansi256},
      {{std::nullopt, "yes", "screen-256color", true}, Profile::ansi256},
      {{std::nullopt, std::nullopt, "xterm", true}, Profile::ansi16},
      {{std::nullopt, std::nullopt, std::nullopt, true}, Profile::ansi16},
      {{"1", "truecolor", "xterm-256color", true}, Profile::none},
      // An empty NO_COLOR does not count (the convention asks for a value).
      {{"", "truecolor", "xterm", true}, Profile::truecolor},
      {{std::nullopt, "truecolor", "xterm-256color", false}, Profile::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProfileFor(c.In), c.Want)
        << c.In.Colorterm.value_or("-") << " " << c.In.Term.value_or("-");
  }
  SetProfile(Profile::ansi256);
  EXPECT_EQ(ActiveProfile(), Profile::ansi256);
  EXPECT_EQ(Style().Foreground("#FDE047").Render("x"), "\x1b[38;5;221mx\x1b[0m");
}

}  // namespace
}  // namespace brisvane::style
