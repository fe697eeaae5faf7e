#include "style/profile.hpp"

#include <atomic>

#include "platform/platform.hpp"
#include "platform/terminal.hpp"

namespace brisvane::style {

namespace {
constexpr int kUnset = -1;
std::atomic<int> g_profile{kUnset};
}  // namespace

Profile ProfileFor(const ProfileInputs& in) {
  if (in.no_color && !in.no_color->empty()) return Profile::none;
  if (!in.output_is_terminal) return Profile::none;
  if (in.colorterm && (*in.colorterm == "truecolor" || *in.colorterm == "24bit")) {
    return Profile::truecolor;
  }
  if (in.term && in.term->find("256color") != std::string::npos) return Profile::ansi256;
  return Profile::ansi16;
}

Profile DetectProfile() {
  return ProfileFor({platform::get_env("NO_COLOR"), platform::get_env("COLORTERM"),
                     platform::get_env("TERM"), platform::stdout_is_terminal()});
}

Profile ActiveProfile() {
  int p = g_profile.load();
  if (p == kUnset) {
    int detected = static_cast<int>(DetectProfile());
    // Another thread may have set it meanwhile; its choice wins.
    g_profile.compare_exchange_strong(p, detected);
    p = g_profile.load();
  }
  return static_cast<Profile>(p);
}

void SetProfile(Profile p) {
  g_profile = static_cast<int>(p);
}

}  // namespace brisvane::style
