#pragma once
// The dashboard's model with the state folder under HOME, as the test has set it: main
// builds the same StateDir and hands it to the dashboard.

#include "state/state_dir.hpp"
#include "tui/model.hpp"

namespace brisvane::tui {

inline Model NewModel(const config::Config& cfg) {
  auto dir = state::StateDir::AtHome();
  return NewModel(cfg, dir ? *dir : state::StateDir(""));
}

}  // namespace brisvane::tui
