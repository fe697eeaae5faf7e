#pragma once
// The configuration as found under the user's home folder (HOME), for tests that point HOME
// at a temporary folder: the program itself loads it from the StateDir that main builds.

#include <string>

#include "config/config.hpp"
#include "state/state_dir.hpp"

namespace brisvane::config {

inline Result<Config> Load() {
  BV_TRY_ASSIGN(state::StateDir dir, state::StateDir::AtHome(), "");
  return Load(dir);
}

// Home folder joined with ".brisvane.yaml" (just ".brisvane.yaml" without a home folder).
inline std::string ConfigPath() {
  auto dir = state::StateDir::AtHome();
  return dir ? dir->ConfigFile() : state::StateDir("").ConfigFile();
}

inline bool Exists() {
  auto dir = state::StateDir::AtHome();
  return Exists(dir ? *dir : state::StateDir(""));
}

}  // namespace brisvane::config
