/*
 * Builds the dashboard's model and hands it to the terminal loop, whose error goes to standard
 * error and becomes exit status 1.
 */
#include "dashboard.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "term/program.hpp"
#include "tui/model.hpp"

namespace brisvane::cli {

int RunDashboard(const config::Config& cfg, const state::StateDir& dir) {
  auto model = tui::NewModel(cfg, dir);
  auto st = term::Run(model, {.AltScreen = true});
  if (!st) {
    fmt::print(stderr, "Error running program: {}\n", st.error().message());
    return 1;
  }
  return 0;
}

}  // namespace brisvane::cli
