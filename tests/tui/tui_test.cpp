/*
 * Checks the dashboard model's key handling and its rendered screens without a real database
 * server. The Update tests set up a Model, send it one message and compare it with an expected
 * copy, so a change to a field they did not expect shows up too. The View tests write screen
 * states straight into the Model and compare the text, against golden files or against strings
 * built in the test. The Model holds the address of its configuration, so each config::Config here
 * must outlive the models made from it. The style profile and HOME are shared by the whole
 * process, so the View fixture sets both and puts them back.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "style/profile.hpp"
#include "style/text.hpp"
#include "support/fbtest.hpp"
#include "support/model_at_home.hpp"
#include "tui/model.hpp"

namespace brisvane::tui {

// GoogleTest finds this by argument-dependent lookup when a comparison of models fails, which is
// why it stands outside the unnamed namespace. It prints only some of the fields: two models that
// differ just in counts or company statuses print the same line.
void PrintTo(const Model& m, std::ostream* os) {
  *os << "screen " << m.screen << ", " << m.width << "x" << m.height << ", connected "
      << m.connected << ", error \"" << m.connectionError << "\"";
}

namespace {

using term::Cmd;
using term::KeyMsg;
using term::WindowSizeMsg;

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  // The name is kept as a pointer and used again in the destructor, so it has to outlive the
  // object; the literals passed here do. The value is needed only during construction, because
  // setenv copies it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, since the pointer from getenv may stop being
    // valid once the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  // Objects for the same variable must be destroyed in reverse order of construction, as nested
  // scopes do. Otherwise the last one to go would bring back a value set by the other.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty when the variable was not set at all, which differs from being set to an empty string:
  // the destructor unsets it in the first case and restores "" in the second.
  std::optional<std::string> old_;
};

// The port is the only part that varies: tests that attempt a connection pass a free loopback port
// so that the attempt fails quickly on this machine, and the others pass a fixed number that is
// not contacted.
config::Config twoCompanies(int port) {
  config::Config c;
  c.APIURL = "http://127.0.0.1:8080";
  c.Interval = 300;
  c.Firebird = {"127.0.0.1", port, "SYSDBA"};
  c.Companies = {{"Astillero Norte", "norte", "/data/norte.fdb"},
                 {"Varadero Sur", "sur-01", "/data/varadero_sur.fdb"}};
  return c;
}

// The Firebird settings stay filled in, so the empty company list alone is what makes this
// configuration incomplete for the connection test.
config::Config noCompanies() {
  config::Config c = twoCompanies(3050);
  c.Companies.clear();
  return c;
}

// Keys that change only the screen (or nothing), on the main menu and on sub-screens.
TEST(Update, KeyTable) {
  auto cfg = twoCompanies(3050);
  struct Case {
    screen From;
    std::string key;
    screen To;
    Cmd cmd;
  };
  // Keys "1" and "4" on their own are left out because they start database work; the tests further
  // down cover them. The same key can mean two things: "q" quits from the main menu but only goes
  // back to it from a sub-screen.
  const Case cases[] = {
      {screenMain, "2", screenSync, Cmd::none},
      {screenMain, "3", screenConfig, Cmd::none},
      {screenMain, "q", screenMain, Cmd::quit},
      {screenMain, "Q", screenMain, Cmd::quit},
      {screenMain, "ctrl+c", screenMain, Cmd::quit},
      {screenMain, "esc", screenMain, Cmd::none},
      {screenSync, "2", screenSync, Cmd::none},
      {screenSync, "3", screenConfig, Cmd::none},
      {screenCompanies, "2", screenSync, Cmd::none},
      {screenConnection, "3", screenConfig, Cmd::none},
      {screenSync, "q", screenMain, Cmd::none},
      {screenConfig, "Q", screenMain, Cmd::none},
      {screenCompanies, "ctrl+c", screenMain, Cmd::none},
      {screenConnection, "esc", screenMain, Cmd::none},
      // Everything else is ignored: Alt keys, several characters at once, other keys.
      {screenMain, "alt+q", screenMain, Cmd::none},
      {screenMain, "alt+1", screenMain, Cmd::none},
      {screenMain, "qq", screenMain, Cmd::none},
      {screenMain, "12", screenMain, Cmd::none},
      {screenMain, "x", screenMain, Cmd::none},
      {screenMain, "enter", screenMain, Cmd::none},
      {screenMain, "ctrl+d", screenMain, Cmd::none},
      {screenSync, "alt+q", screenSync, Cmd::none},
      {screenSync, "alt+ctrl+c", screenSync, Cmd::none},
      {screenConfig, "q ", screenConfig, Cmd::none},
      {screenConfig, "up", screenConfig, Cmd::none},
  };
  for (const auto& c : cases) {
    Model m = NewModel(cfg);
    m.screen = c.From;
    m.width = 100;
    // A non-empty error and a width other than the default make the comparison stricter: a screen
    // change that cleared the error or reset the size would make the model differ from want.
    m.connectionError = "kept";
    Model want = m;
    want.screen = c.To;
    EXPECT_EQ(m.Update(KeyMsg{c.key}), c.cmd) << c.key << " on " << c.From;
    EXPECT_EQ(m, want) << c.key << " on " << c.From;
  }
}

// The screen, the error and one company entry get values of their own first, so a resize that
// reset any of them would fail the comparison.
TEST(Update, WindowSizeChangesOnlyTheSize) {
  auto cfg = twoCompanies(3050);
  Model m = NewModel(cfg);
  m.screen = screenConfig;
  m.connectionError = "x";
  m.companyStatuses[1].err = "y";
  Model want = m;
  want.width = 120;
  want.height = 40;
  EXPECT_EQ(m.Update(WindowSizeMsg{120, 40}), Cmd::none);
  EXPECT_EQ(m, want);
}

// The slots exist before any scan, and a scan fills them by position, so entry i belongs to
// company i. Comparing the address of the configuration pins down that the model refers to the
// caller's object and does not copy it.
TEST(NewModel, OneEmptySlotPerCompany) {
  auto cfg = twoCompanies(3050);
  Model m = NewModel(cfg);
  EXPECT_EQ(m.screen, screenMain);
  EXPECT_EQ(m.config, &cfg);
  EXPECT_EQ(m.companyStatuses, std::vector<companyStatus>(2));
  EXPECT_EQ(m.Init(), Cmd::none);
  auto none = noCompanies();
  EXPECT_TRUE(NewModel(none).companyStatuses.empty());
}

TEST(Update, ConnectWithIncompleteConfigurationTriesNothing) {
  auto none = noCompanies();
  Model m = NewModel(none);
  EXPECT_EQ(m.Update(KeyMsg{"1"}), Cmd::none);
  EXPECT_EQ(m.screen, screenConnection);
  EXPECT_EQ(m.connectionError, "Configuración incompleta. Presiona 3 para configurar.");
  EXPECT_FALSE(m.connected);
  // The scan with no companies shows an empty list.
  EXPECT_EQ(m.Update(KeyMsg{"4"}), Cmd::none);
  EXPECT_EQ(m.screen, screenCompanies);
  EXPECT_TRUE(m.companyStatuses.empty());
}

// A failed test is tried again: the second press reaches the server once the configuration
// allows it, and reports that attempt's error instead of the first one.
TEST(Update, ConnectAfterAFailureTriesAgain) {
  auto cfg = twoCompanies(testsupport::FreeLoopbackPort());
  cfg.Firebird.User = "";
  Model m = NewModel(cfg);
  m.Update(KeyMsg{"1"});
  EXPECT_EQ(m.connectionError, "Configuración incompleta. Presiona 3 para configurar.");
  // Changing cfg after the model was built is enough for the second press to see the new user,
  // because the model reads the configuration through its pointer.
  cfg.Firebird.User = "SYSDBA";
  m.Update(KeyMsg{"1"});
  EXPECT_TRUE(m.connectionError.starts_with("Error al conectar: failed to ping Firebird: "))
      << m.connectionError;
  EXPECT_FALSE(m.connected);
  EXPECT_EQ(m.tableCount, 0);
}

// After a success, "1" only shows the first test's counts again.
TEST(Update, ConnectAfterASuccessOpensNoConnection) {
  auto cfg = twoCompanies(testsupport::FreeLoopbackPort());  // would fail if tried
  Model m = NewModel(cfg);
  // The success is written straight into the model. With nothing listening on the port, a real
  // attempt would leave an error and break the comparison with want, so equality shows that none
  // was made.
  m.connected = true;
  m.tableCount = 50;
  m.clientCount = 7;
  m.screen = screenSync;
  m.connectionError = "stale";
  Model want = m;
  want.screen = screenConnection;
  want.connectionError = "";
  EXPECT_EQ(m.Update(KeyMsg{"1"}), Cmd::none);
  EXPECT_EQ(m, want);
}

// An incomplete configuration stops the connection test but not the scan, which tries
// every company and records each failure; the connection test's state is not touched.
TEST(Update, ScanTriesEveryCompanyEvenWhenTheTestWouldNot) {
  auto cfg = twoCompanies(testsupport::FreeLoopbackPort());
  cfg.Firebird.User = "";
  Model m = NewModel(cfg);
  m.Update(KeyMsg{"1"});
  EXPECT_EQ(m.connectionError, "Configuración incompleta. Presiona 3 para configurar.");
  m.Update(KeyMsg{"4"});
  EXPECT_EQ(m.screen, screenCompanies);
  ASSERT_EQ(m.companyStatuses.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& st = m.companyStatuses[i];
    EXPECT_EQ(st.name, cfg.Companies[i].Name);
    EXPECT_EQ(st.db, cfg.Companies[i].Database);
    EXPECT_FALSE(st.ok);
    // Only the common start of the message is checked: with an empty user name the attempt may
    // fail at a different step from the ping that the connection test reports.
    EXPECT_TRUE(st.err.starts_with("failed to ")) << st.err;
    EXPECT_EQ(st.clients + st.vessels + st.orders, 0);
  }
  EXPECT_FALSE(m.connected);
  EXPECT_EQ(m.connectionError, "Configuración incompleta. Presiona 3 para configurar.");
}

// ---- View ----

std::string stripEscapes(const std::string& s) {
  // Matches an escape, "[", any digits, semicolons or question marks, and one closing letter. So
  // "\x1b[1;38;2;253;224;71mA\x1b[0m" becomes "A". It is static so that the pattern is compiled
  // once.
  static const std::regex esc("\x1b\\[[0-9;?]*[A-Za-z]");
  return std::regex_replace(s, esc, "");
}

// home_ is a member, so HOME is already replaced when SetUp runs and is put back after TearDown. A
// test that needs a different folder nests a second ScopedEnv in its body, which ends before this
// one does.
class View : public ::testing::Test {
 protected:
  void SetUp() override { style::SetProfile(style::Profile::none); }
  void TearDown() override { style::SetProfile(style::Profile::none); }

  // The home folder decides the configuration path the config screen shows.
  ScopedEnv home_{"HOME", "/nonexistent/brisvane-home"};
};

// Every screen of one configuration at one width, in the order of the golden files.
std::string allScreens(const config::Config& cfg, int width) {
  // Each screen below starts from a copy of this base model, so state set for one screen cannot
  // leak into the next. The size goes through Update, as it does in the running program.
  Model m = NewModel(cfg);
  m.Update(WindowSizeMsg{width, 40});
  std::string out;
  auto add = [&](const char* name, const Model& model) {
    out += fmt::format("=== {} ===\n{}\n", name, model.View());
  };
  add("main", m);
  Model conn = m;
  conn.screen = screenConnection;
  if (cfg.Companies.empty()) {
    // The text that Update sets for "1" without companies, repeated here so that the screen can be
    // drawn without pressing the key.
    conn.connectionError = "Configuración incompleta. Presiona 3 para configurar.";
  } else {
    conn.connected = true;
    conn.tableCount = 57;
    conn.clientCount = 1204;
    conn.vesselCount = 388;
    conn.workOrderCount = 0;
    conn.technicianCount = 9;
    conn.articleCount = 15320;
  }
  add("connection", conn);
  Model sync = m;
  sync.screen = screenSync;
  add("sync", sync);
  Model conf = m;
  conf.screen = screenConfig;
  add("config", conf);
  Model scan = m;
  scan.screen = screenCompanies;
  if (!cfg.Companies.empty()) {
    // Opened but every count failed: green with zeros. Unreachable: yellow with the error.
    scan.companyStatuses[0] = {"Astillero Norte", "/data/norte.fdb", 0, 0, 0, true, ""};
    scan.companyStatuses[1] = {
        "Varadero Sur",
        "/data/varadero_sur.fdb",
        0,
        0,
        0,
        false,
        "failed to ping Firebird: Unable to complete network request to host \"127.0.0.1\""};
  }
  add("companies", scan);
  return out;
}

// A missing file gives an empty string and no error, so an absent golden file shows up as a failed
// comparison with the whole output as the difference. Binary mode keeps the bytes as they are on
// every platform.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Golden files are reviewed by hand; BRISVANE_UPDATE_GOLDEN=1 rewrites them.
TEST_F(View, EveryScreenAsPlainText) {
  auto two = twoCompanies(3050);
  auto none = noCompanies();
  struct Case {
    const char* file;
    const config::Config* cfg;
    int width;
  };
  const Case cases[] = {
      {"two_companies_w0.txt", &two, 0},     {"two_companies_w80.txt", &two, 80},
      {"two_companies_w120.txt", &two, 120}, {"no_companies_w0.txt", &none, 0},
      {"no_companies_w80.txt", &none, 80},   {"no_companies_w120.txt", &none, 120},
  };
  // Only the presence of the variable counts, so setting it to 0 also rewrites the files. In that
  // mode nothing is compared and the test passes whatever the screens look like.
  bool update = std::getenv("BRISVANE_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : cases) {
    auto path = std::filesystem::path(BRISVANE_TUI_GOLDEN_DIR) / c.file;
    std::string got = allScreens(*c.cfg, c.width);
    if (update) {
      std::ofstream(path, std::ios::binary) << got;
      continue;
    }
    EXPECT_EQ(got, readFile(path)) << c.file;
  }
}

TEST_F(View, StatusBarGapAndCentring) {
  auto cfg = twoCompanies(3050);
  struct Case {
    int width;
    // The fixed text takes 26 columns, 16 on the left with "   brisvane-cli " and 10 on the right
    // with " v2.0.0   ", so the gap is the width less 26: 80 gives 54 and 60 gives 34.
    size_t Gap;
  };
  // The bar fills the window exactly; without a known size it is drawn for 80 columns.
  for (auto c : {Case{0, 54}, Case{60, 34}, Case{80, 54}, Case{100, 74}, Case{120, 94}}) {
    Model m = NewModel(cfg);
    m.width = c.width;
    auto view = m.View();
    auto lines = style::SplitLines(view);
    EXPECT_EQ(lines.back(), "   brisvane-cli " + std::string(c.Gap, ' ') + " v2.0.0   ") << c.width;
    // The shortcuts bar, centred across the width (or only against itself).
    std::string bar = "1 Conectar   2 Sync   3 Config   4 Scan   Q Salir";
    std::string want = bar;
    if (c.width > 0) {
      // The bar is 49 characters, all ASCII, so size() equals its width. At width 60 the fill is
      // 11: 5 spaces go to the left and the odd one makes 6 on the right. A width below 49 would
      // wrap around in this unsigned subtraction.
      size_t fill = static_cast<size_t>(c.width) - bar.size();
      want = std::string(fill / 2, ' ') + bar + std::string(fill - fill / 2, ' ');
    }
    EXPECT_EQ(lines[lines.size() - 3], want) << c.width;
  }
}

// Nothing is cut at the window's edge: no line of any screen shows text beyond the window
// (blocks may carry trailing fill, which the screen drops), with a long database error on the
// connection and scan screens, which wraps instead.
TEST_F(View, EveryLineFitsTheWindow) {
  auto cfg = twoCompanies(3050);
  const std::string error =
      "failed to ping Firebird: I/O error during \"open\" operation for file "
      "\"/var/lib/firebird/data/a/very/long/path/to/the/company/database/NORTE.FDB\" - Error "
      "while trying to open file - No such file or directory";
  for (int width : {80, 100, 120}) {
    Model m = NewModel(cfg);
    m.Update(WindowSizeMsg{width, 40});
    Model conn = m;
    conn.screen = screenConnection;
    conn.connectionError = error;
    Model scan = m;
    scan.screen = screenCompanies;
    scan.companyStatuses[0] = {"Astillero Norte", "/data/norte.fdb", 0, 0, 0, false, error};
    for (const Model* screen : {&m, &conn, &scan}) {
      const std::string view = screen->View();
      for (std::string_view line : style::SplitLines(view)) {
        while (line.ends_with(' ')) line.remove_suffix(1);
        EXPECT_LE(style::Width(line), width) << width << ": " << line;
      }
      // Wrapped, not cut: every character of the error is still there, in order.
      if (screen != &m) {
        // Wrapping may put line breaks and indentation inside the message, so spaces and newlines
        // are dropped from both the view and the error before searching. The main screen shows no
        // error and is skipped.
        auto squeeze = [](std::string_view t) {
          std::string out;
          for (char c : t) {
            if (c != ' ' && c != '\n') out.push_back(c);
          }
          return out;
        };
        EXPECT_NE(squeeze(view).find(squeeze(error)), std::string::npos) << view;
      }
    }
  }
}

// Row 0 is blank, rows 1 to 6 are the logo and row 7 is the tagline, each 62 columns wide. The
// tagline takes 25 of them with its indent, which leaves 37 trailing spaces.
TEST_F(View, LogoIsSixEqualRowsOfBlocksAndShadows) {
  auto cfg = noCompanies();
  Model m = NewModel(cfg);
  auto view = m.View();
  auto lines = style::SplitLines(view);
  ASSERT_GT(lines.size(), 9u);
  EXPECT_EQ(std::string(lines[0]), std::string(62, ' '));
  for (size_t i = 1; i <= 6; ++i) {
    EXPECT_EQ(style::Width(lines[i]), 62) << i;
    std::string rest(lines[i]);
    for (const char* glyph : {"█", "╗", "╔", "═", "║", "╚", "╝", " "}) {
      // The glyphs are several bytes long in UTF-8, so each erase removes strlen(glyph) bytes.
      // Every pass shortens rest, so the loop ends, and whatever is left over is a character that
      // does not belong in the logo.
      for (size_t p; (p = rest.find(glyph)) != std::string::npos;) rest.erase(p, strlen(glyph));
    }
    EXPECT_EQ(rest, "") << "row " << i << " holds only blocks, shadows and spaces";
  }
  EXPECT_EQ(std::string(lines[7]), "        VESKAR SYNC AGENT" + std::string(62 - 25, ' '));
}

TEST_F(View, ConfigScreenNamesTheFileWhenItExists) {
  // The process id in the folder name keeps test runs that happen at the same time from deleting
  // each other's file.
  auto dir =
      std::filesystem::path(::testing::TempDir()) / ("tui-view-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / ".brisvane.yaml") << "interval: 60\n";
  ScopedEnv home("HOME", dir.c_str());
  auto cfg = twoCompanies(3050);
  Model m = NewModel(cfg);
  m.screen = screenConfig;
  auto view = m.View();
  EXPECT_NE(view.find("    ● Archivo: " + (dir / ".brisvane.yaml").string() + " "),
            std::string::npos)
      << view;
  EXPECT_EQ(view.find("Archivo no encontrado"), std::string::npos);
  std::filesystem::remove_all(dir);
}

// With neither a result nor an error in the model, the screen falls back to its "Conectando" line.
// Setting the screen directly avoids the attempt that the key "1" would start.
TEST_F(View, ConnectionScreenBeforeAnyTest) {
  auto cfg = twoCompanies(3050);
  Model m = NewModel(cfg);
  m.screen = screenConnection;
  auto view = m.View();
  EXPECT_NE(view.find(" CONEXIÓN FIREBIRD "), std::string::npos) << view;
  EXPECT_NE(view.find("\n    ● Conectando... "), std::string::npos) << view;
}

// With colours on, the layout is the same and the codes are 24-bit ones.
TEST_F(View, TwentyFourBitColours) {
  auto cfg = twoCompanies(3050);
  Model m = NewModel(cfg);
  m.width = 100;
  std::vector<Model> models;
  for (screen s : {screenMain, screenConnection, screenSync, screenConfig, screenCompanies}) {
    Model v = m;
    v.screen = s;
    v.connectionError = "boom";
    v.companyStatuses[0] = {"Astillero Norte", "/data/norte.fdb", 3, 2, 1, true, ""};
    v.companyStatuses[1] = {"Varadero Sur", "/data/varadero_sur.fdb", 0, 0, 0, false, "down"};
    models.push_back(v);
  }
  // The plain views have to be drawn before the profile changes, because View reads the
  // process-wide profile at the moment it is called.
  std::vector<std::string> plain;
  for (const auto& v : models) plain.push_back(v.View());
  style::SetProfile(style::Profile::truecolor);
  std::string all;
  for (size_t i = 0; i < models.size(); ++i) {
    auto coloured = models[i].View();
    EXPECT_EQ(stripEscapes(coloured), plain[i]) << "screen " << i;
    // All five screens are joined into one text, so the fragments below prove that a sequence
    // appears somewhere, not on which screen. In them 38;2;r;g;b sets the text colour, 48;2;r;g;b
    // the background, 1 is bold and 3 italic.
    all += coloured;
  }
  const char* want[] = {
      // logo: bold yellow
      "\x1b[1;38;2;253;224;71m██████╗ ██████╗ ██╗",
      // bullets
      "\x1b[38;2;96;165;250m●\x1b[0m \x1b[38;2;96;165;250m1. Conectar a Firebird (1ª empresa)",
      "   \x1b[38;2;34;197;94m●\x1b[0m Astillero Norte → \x1b[38;2;107;114;128m/data/norte.fdb",
      "\x1b[38;2;253;224;71m●\x1b[0m Ejecutar: brisvane-cli --sync",
      // prompt bar: blue on dark grey, 60 cells
      "\x1b[48;2;31;41;55m  \x1b[0m\x1b[38;2;96;165;250;48;2;31;41;55m 2 empresas configuradas",
      "\x1b[1;38;2;96;165;250mMenu\x1b[0m  \x1b[38;2;253;224;71mv2.0.0\x1b[0m",
      "\x1b[38;2;156;163;175mEmpresas configuradas:\x1b[0m",
      // sub-screen title, hint, error
      "\x1b[48;2;31;41;55m  \x1b[0m\x1b[1;38;2;253;224;71;48;2;31;41;55m CONEXIÓN FIREBIRD \x1b[0m",
      "\x1b[3;38;2;107;114;128mPresiona ESC para volver al menú principal\x1b[0m",
      "\x1b[38;2;239;68;68m✗ boom\x1b[0m",
      "\x1b[38;2;239;68;68m✗ down\x1b[0m",
      "\x1b[1m🗄\x1b[0m Empresas (2):",
      "\x1b[1mAstillero Norte\x1b[0m",
      // shortcuts
      "\x1b[1;38;2;253;224;71m1\x1b[0m \x1b[38;2;156;163;175mConectar\x1b[0m   ",
      // status bar: labels and the gap on the bar's background
      "\x1b[48;2;17;24;39m  \x1b[0m\x1b[48;2;17;24;39m\x1b[48;2;17;24;39m "
      "\x1b[0m\x1b[48;2;17;24;39m"
      "\x1b[38;2;156;163;175;48;2;17;24;39mbrisvane-cli\x1b[0m",
  };
  for (const char* w : want) EXPECT_NE(all.find(w), std::string::npos) << testing::PrintToString(w);
}

}  // namespace
}  // namespace brisvane::tui
