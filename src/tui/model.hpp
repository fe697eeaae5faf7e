#pragma once
// The dashboard: a full-screen Spanish view with a main menu and four sub-screens, from
// which the operator tests the first company's Firebird connection, sees the sync settings
// and the configuration, and scans every company's database for a few counts. It only
// reads: no database, file or backend is ever written.
//
// Keys, on any screen: "1" connection test, "2" sync settings, "3" configuration,
// "4" company scan. "q" and "ctrl+c" return from a sub-screen to the main menu and end the
// program on the main menu. Beyond that, "Q" acts like "q" (the shortcuts bar names the key
// "Q") and "esc" returns from a sub-screen (every sub-screen's hint says so); "esc" on the
// main menu does nothing. Every other key and message leaves the model as it is.

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "state/state_dir.hpp"
#include "term/program.hpp"

namespace brisvane::tui {

enum screen : int {  // NOLINT(readability-identifier-naming): the dashboard's established name
  screenMain = 0,
  screenConnection = 1,
  screenSync = 2,
  screenConfig = 3,
  screenCompanies = 4,
};

// The outcome of scanning one company; all empty until the first scan.
struct companyStatus {  // NOLINT(readability-identifier-naming): the dashboard's established name
  std::string name;
  std::string db;
  int64_t clients = 0;
  int64_t vessels = 0;
  int64_t orders = 0;
  bool ok = false;
  std::string err;  // the connection error when !ok

  bool operator==(const companyStatus&) const = default;
};

// A value: copies are independent, except for the configuration, which is borrowed and
// must outlive every copy. Database actions run inside Update, synchronously; no
// connection outlives the action that opened it.
struct Model {
  tui::screen screen = screenMain;
  int width = 0;   // from the last window-size message; 0 before the first
  int height = 0;  // kept, unused by the screens
  const config::Config* config = nullptr;
  state::StateDir Dir{""};                     // where the configuration file is looked for
  std::vector<companyStatus> companyStatuses;  // one per configured company, in order
  bool connected = false;                      // a connection test has succeeded (never reset)
  std::string connectionError;                 // of the last failed test
  int64_t tableCount = 0;
  int64_t clientCount = 0;
  int64_t vesselCount = 0;
  int64_t workOrderCount = 0;
  int64_t technicianCount = 0;
  int64_t articleCount = 0;

  term::Cmd Init() { return term::Cmd::none; }
  term::Cmd Update(const term::Msg& msg);
  // The whole screen with escape codes (none when colours are off).
  std::string View() const;

  bool operator==(const Model&) const = default;

 private:
  void handleConnect();
  void handleScanCompanies();
};

Model NewModel(const config::Config& cfg, const state::StateDir& dir);

}  // namespace brisvane::tui
