#pragma once
// How many colours the terminal shows, decided once from the environment (or set by tests).

#include <optional>
#include <string>

namespace brisvane::style {

enum class Profile {
  none,       // no escape codes at all: NO_COLOR, or output that is not a terminal
  ansi16,     // the 16 basic colours
  ansi256,    // the xterm 256-colour palette
  truecolor,  // 24-bit colour
};

struct ProfileInputs {
  std::optional<std::string> NoColor;    // NO_COLOR
  std::optional<std::string> Colorterm;  // COLORTERM
  std::optional<std::string> Term;       // TERM
  bool OutputIsTerminal = false;
};
// NO_COLOR with a value or output that is not a terminal -> none; COLORTERM "truecolor" or
// "24bit" -> truecolor; TERM containing "256color" -> ansi256; otherwise ansi16.
Profile ProfileFor(const ProfileInputs& in);
// ProfileFor over this process's environment and standard output.
Profile DetectProfile();

// The profile Render uses: detected on first use unless set before.
Profile ActiveProfile();
void SetProfile(Profile p);

}  // namespace brisvane::style
