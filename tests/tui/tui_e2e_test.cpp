// The built binary's dashboard in a real terminal: a detached tmux session of 100x40 with a
// plain shell, keys sent as an operator would type them, the screen read back from the pane.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"
#include "support/fbtest.hpp"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTmux = "/usr/bin/tmux";

// A file that does not exist reads as empty text, which lets callers poll for a file that has yet
// to be written.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Blank lines are kept as empty strings, but the newline at the end of the text adds no extra
// line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// True when some line of the screen, with its surrounding blanks trimmed, is `want`.
bool hasLine(const std::string& screen, const std::string& want) {
  // Lines of blanks alone are skipped, so an empty `want` never matches. The rest of the line must
  // be equal, not merely contain the text.
  for (auto& l : lines(screen)) {
    auto b = l.find_first_not_of(' ');
    auto e = l.find_last_not_of(' ');
    if (b != std::string::npos && l.substr(b, e - b + 1) == want) return true;
  }
  return false;
}

// Gives each test its own tmux server, socket and home directory, named after the process and the
// test so that parallel runs do not meet. Tests type into the pane and then poll the screen,
// because the shell and the dashboard answer in their own time.
class DashboardInTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kTmux)) GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)";
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    home_ = fs::path(::testing::TempDir()) / ("tui-e2e-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(home_);
    fs::create_directories(home_);
    socket_ = "bv-tui-" + std::to_string(::getpid()) + "-" + name;
    // Nothing listens on the Firebird port: the connection test and the scan fail fast.
    std::ofstream(home_ / ".brisvane.yaml") << "api_url: http://127.0.0.1:8080\n"
                                               "interval: 60\n"
                                               "firebird:\n"
                                               "  firebird_host: 127.0.0.1\n"
                                               "  firebird_port: "
                                            << testsupport::FreeLoopbackPort()
                                            << "\n"
                                               "companies:\n"
                                               "  - name: Astillero Norte\n"
                                               "    tenant_id: norte\n"
                                               "    database: /data/norte.fdb\n"
                                               "  - name: Varadero Sur\n"
                                               "    tenant_id: sur-01\n"
                                               "    database: /data/sur.fdb\n";
    // The shell starts with a bare environment: HOME leads to the configuration written above, and
    // PS1 sets the prompt that the waits look for.
    std::string shell =
        "env -i PATH=/usr/bin:/bin HOME=" + home_.string() + " TERM=xterm-256color PS1='$ '";
    // The bare environment would also drop the sanitizer settings of the test run, so those that
    // are set are passed on.
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) shell += std::string(" ") + keep + "='" + v + "'";
    }
    shell += " sh";
    ASSERT_EQ(startServer({"new-session", "-d", "-s", "ui", "-x", "100", "-y", "40", shell}), 0);
    // Set only after the server has started, so that TearDown does not try to kill a server after
    // a skip or a failed start.
    started_ = true;
    ASSERT_TRUE(waitFor([](const std::string& s) { return s.starts_with("$"); })) << pane();
  }

  void TearDown() override {
    // The server goes first, which ends the shell and whatever runs in it before their home
    // directory is removed.
    if (started_) tmux({"kill-server"});
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  testsupport::ProcessResult tmux(std::vector<std::string> args) {
    testsupport::ProcessOptions o;
    // The socket and configuration options belong to tmux itself and must come before the command.
    // The empty configuration keeps the user's own tmux settings out of the test.
    o.Args = {"-L", socket_, "-f", "/dev/null"};
    o.Args.insert(o.Args.end(), args.begin(), args.end());
    o.Env = testsupport::BaseEnv(home_.string());
    o.Timeout = 20s;
    return testsupport::RunProcess(kTmux, o);
  }

  // Starts the server, which outlives the call: it must hold none of this process's pipes
  // (RunProcess's child keeps them open on other descriptors).
  int startServer(const std::vector<std::string>& args) {
    std::string cmd = std::string(kTmux) + " -L " + shellQuote(socket_) + " -f /dev/null";
    for (const auto& a : args) cmd += " " + shellQuote(a);
    return std::system((cmd + " </dev/null >/dev/null 2>&1").c_str());
  }

  // A single quote inside the text closes the quoting, adds an escaped quote and opens it again:
  // a'b becomes 'a'\''b'. The session's shell command needs this because it contains quotes around
  // PS1.
  static std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  std::string pane() { return tmux({"capture-pane", "-p", "-t", "ui"}).Out; }
  std::string paneFlag(const std::string& fmt) {
    auto out = tmux({"display-message", "-p", "-t", "ui", fmt}).Out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // The -l flag sends the text as plain characters, so no part of it is taken for a key name;
  // enter() needs the opposite and sends a named key.
  void type(const std::string& text) { tmux({"send-keys", "-t", "ui", "-l", text}); }
  void enter() { tmux({"send-keys", "-t", "ui", "Enter"}); }

  // Takes a fresh capture every 50 ms for up to 20 seconds. A timeout returns false instead of
  // failing, so the caller can print the screen it got stuck on.
  bool waitFor(const std::function<bool(const std::string&)>& ok) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ok(pane())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool waitForLine(const std::string& want) {
    return waitFor([&](const std::string& s) { return hasLine(s, want); });
  }

  // The terminal settings as the shell sees them, written to a file and read back.
  std::string sttySettings(const std::string& file) {
    type("stty -g > " + (home_ / file).string());
    enter();
    // The shell creates the file before stty fills it, so the loop waits for content, not for
    // existence. Each call within a test needs a new file name, or the old content would be
    // returned at once.
    for (int i = 0; i < 400 && readFile(home_ / file).empty(); ++i)
      std::this_thread::sleep_for(50ms);
    return readFile(home_ / file);
  }

  // The prompt has to be back before anything else is checked, because sttySettings types a
  // command that a dashboard still running would take as keys.
  void expectBackAtThePrompt(const std::string& settingsBefore, const std::string& tag) {
    EXPECT_TRUE(waitFor([](const std::string& s) {
      // The pane is taller than its content, so the empty lines at the bottom are dropped to find
      // the last line in use.
      auto ls = lines(s);
      while (!ls.empty() && ls.back().empty()) ls.pop_back();
      return !ls.empty() && ls.back().starts_with("$");
    })) << pane();
    EXPECT_EQ(paneFlag("#{alternate_on}"), "0") << "the alternate screen was left";
    EXPECT_EQ(paneFlag("#{cursor_flag}"), "1") << "the cursor is visible again";
    EXPECT_EQ(sttySettings("stty-after-" + tag), settingsBefore) << "terminal mode restored";
  }

  fs::path home_;
  std::string socket_;
  bool started_ = false;
};

TEST_F(DashboardInTmux, EveryScreenAndBackToTheShell) {
  std::string before = sttySettings("stty-before");
  ASSERT_FALSE(before.empty());
  type(BRISVANE_CLI);
  enter();

  ASSERT_TRUE(waitForLine("Menu  v2.0.0")) << pane();
  EXPECT_EQ(paneFlag("#{alternate_on}"), "1");
  // One capture serves all the checks below, so they judge the same picture.
  auto main = pane();
  for (const char* want :
       {"VESKAR SYNC AGENT", "2 empresas configuradas | Presiona una tecla...",
        "● 1. Conectar a Firebird (1ª empresa)", "● 2. Sincronizar datos", "● 3. Configuración",
        "● 4. Escanear empresas", "Empresas configuradas:", "● Astillero Norte → /data/norte.fdb",
        "● Varadero Sur → /data/sur.fdb", "1 Conectar   2 Sync   3 Config   4 Scan   Q Salir"}) {
    EXPECT_TRUE(hasLine(main, want)) << want << "\n" << main;
  }

  struct Step {
    const char* key;
    std::vector<std::string> Want;  // the title first
  };
  const std::string configPath = (home_ / ".brisvane.yaml").string();
  // A "q" on a screen leads back to the menu, so every second step returns there before the next
  // key. The configuration file names no user, which makes SYSDBA a shown default.
  const Step steps[] = {
      {"3",
       {"CONFIGURACIÓN", "● Firebird", "Host: 127.0.0.1", "User: SYSDBA",
        "URL: http://127.0.0.1:8080", "Intervalo: 60s", "🗄 Empresas (2):", "Tenant: sur-01",
        "● Archivo: " + configPath, "Presiona ESC para volver al menú principal"}},
      {"q", {"Menu  v2.0.0"}},
      {"2",
       {"SINCRONIZACIÓN", "● API URL: http://127.0.0.1:8080", "● Intervalo: 60s",
        "🗄 Empresas a sincronizar:", "● Astillero Norte", "DB: /data/norte.fdb",
        "● Ejecutar: brisvane-cli --sync"}},
      {"q", {"Menu  v2.0.0"}},
      {"4", {"ESCANEO DE EMPRESAS", "● Astillero Norte", "DB: /data/sur.fdb", "● Varadero Sur"}},
      {"q", {"Menu  v2.0.0"}},
  };
  for (const auto& step : steps) {
    type(step.key);
    ASSERT_TRUE(waitForLine(step.Want[0])) << "after " << step.key << "\n" << pane();
    auto screen = pane();
    for (const auto& w : step.Want) EXPECT_TRUE(hasLine(screen, w)) << w << "\n" << screen;
    // Only the start of the message is searched for, since hasLine would need the full text of the
    // connection error.
    if (std::string(step.key) == "4") {
      EXPECT_NE(screen.find("✗ failed to ping Firebird: "), std::string::npos) << screen;
    }
  }

  // On the menu itself the same key ends the program.
  type("q");
  expectBackAtThePrompt(before, "quit");
}

TEST_F(DashboardInTmux, ResizeRedrawsAtTheNewWidth) {
  type(BRISVANE_CLI);
  enter();
  ASSERT_TRUE(waitForLine("Menu  v2.0.0")) << pane();
  // Blanks between the two labels of the status bar: their padding and the gap. The version
  // label must be whole: the bar fits the window.
  auto statusGap = [](const std::string& s) {
    for (auto& l : lines(s)) {
      auto p = l.find("brisvane-cli ");
      if (p != std::string::npos && l.find("v2.0.0") != std::string::npos) {
        // 12 is the length of "brisvane-cli", so this is the distance from its end to the version
        // label. If no line holds both labels the result is npos, which equals no expected gap.
        return l.find("v2.0.0") - (p + 12);
      }
    }
    return std::string::npos;
  };
  EXPECT_EQ(statusGap(pane()), 1 + 74 + 1u) << pane();
  tmux({"resize-window", "-t", "ui", "-x", "120", "-y", "40"});
  // The window grows by 20 columns and the gap with it, from 76 to 96. The redraw follows the
  // resize with a delay, hence the wait.
  EXPECT_TRUE(waitFor([&](const std::string& s) { return statusGap(s) == 1 + 94 + 1u; })) << pane();
  type("q");
}

// Killed by a terminate, hang-up or crash signal, the dashboard still gives the terminal back.
TEST_F(DashboardInTmux, SignalsRestoreTheTerminal) {
  std::string before = sttySettings("stty-before");
  for (int sig : {SIGTERM, SIGHUP, SIGSEGV}) {
    auto pidFile = home_ / ("pid-" + std::to_string(sig));
    // exec keeps the process id, so the number written by the inner shell is the dashboard's own.
    // The single quotes stop the outer shell from putting in its own id.
    type("sh -c 'echo $$ > " + pidFile.string() + "; exec " + BRISVANE_CLI + "'");
    enter();
    // The menu on screen shows that the id has been written and the dashboard has taken over the
    // terminal, so there is something to restore when the signal arrives.
    ASSERT_TRUE(waitForLine("Menu  v2.0.0")) << pane();
    std::string pidText = readFile(pidFile);
    ASSERT_FALSE(pidText.empty()) << pane();
    pid_t pid = std::stoi(pidText);
    // kill treats 0 and negative numbers as groups of processes, and 1 is the init process, so a
    // bad number must stop the test here.
    ASSERT_GT(pid, 1);
    ASSERT_EQ(::kill(pid, sig), 0);
    expectBackAtThePrompt(before, std::to_string(sig));
    // Removes what the shell may have printed about the killed program, so the next round starts
    // on an empty pane.
    type("clear");
    enter();
  }
}

}  // namespace
}  // namespace brisvane
