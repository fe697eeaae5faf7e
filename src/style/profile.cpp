/*
 * Picks the colour profile from the environment and keeps it in one process-wide atomic. The first
 * ActiveProfile call fills it unless SetProfile came earlier, and later changes to the environment
 * have no effect.
 */
#include "style/profile.hpp"

#include <atomic>

#include "platform/platform.hpp"
#include "platform/terminal.hpp"

namespace brisvane::style {

namespace {
constexpr int kUnset = -1;
std::atomic<int> gProfile{kUnset};
}  // namespace

// The order sets the priority: with COLORTERM "truecolor" and TERM "xterm-256color" the result is
// truecolor. An empty NO_COLOR counts as unset.
Profile ProfileFor(const ProfileInputs& in) {
  if (in.NoColor && !in.NoColor->empty()) return Profile::none;
  if (!in.OutputIsTerminal) return Profile::none;
  if (in.Colorterm && (*in.Colorterm == "truecolor" || *in.Colorterm == "24bit")) {
    return Profile::truecolor;
  }
  if (in.Term && in.Term->find("256color") != std::string::npos) return Profile::ansi256;
  return Profile::ansi16;
}

Profile DetectProfile() {
  return ProfileFor({platform::get_env("NO_COLOR"), platform::get_env("COLORTERM"),
                     platform::get_env("TERM"), platform::stdout_is_terminal()});
}

Profile ActiveProfile() {
  int p = gProfile.load();
  if (p == kUnset) {
    int detected = static_cast<int>(DetectProfile());
    // Another thread may have set it meanwhile; its choice wins.
    gProfile.compare_exchange_strong(p, detected);
    // Read again because a successful exchange leaves p at kUnset.
    p = gProfile.load();
  }
  return static_cast<Profile>(p);
}

void SetProfile(Profile p) {
  gProfile = static_cast<int>(p);
}

}  // namespace brisvane::style
