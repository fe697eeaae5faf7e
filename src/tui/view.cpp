/*
 * Renders the dashboard model as one string holding the whole screen. View stacks the logo, the
 * padded content of the current screen, the shortcuts bar and the status bar. Sub-screens share
 * one frame of title, body and hint, and connection errors are wrapped to the window instead of
 * running past it. The renderers change nothing in the model, but they dereference its
 * configuration pointer, so that must be set before the first draw.
 */
#include "tui/model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "style/style.hpp"
#include "style/text.hpp"
#include "tui/styles.hpp"

namespace brisvane::tui {

namespace {

using style::Style;

// Its six characters are part of the fixed 26 cells in renderStatusBar, so a version of another
// length needs that number changed too.
constexpr std::string_view kVersion = "v2.0.0";
constexpr std::string_view kHint = "Presiona ESC para volver al menú principal";

struct Shortcut {
  std::string_view key;
  std::string_view desc;
};
// For display only: Model::Update decides what a key does, so a change here has to be matched
// there.
constexpr std::array<Shortcut, 5> kShortcuts = {{
    {"1", "Conectar"},
    {"2", "Sync"},
    {"3", "Config"},
    {"4", "Scan"},
    {"Q", "Salir"},
}};

// Block letters with a shadow on their right and lower edges; each letter's rows are of
// equal width, so the six rows of the word are too.
using Letter = std::array<std::string_view, 6>;
constexpr Letter kB = {"██████╗ ", "██╔══██╗", "██████╔╝", "██╔══██╗", "██████╔╝", "╚═════╝ "};
constexpr Letter kR = {"██████╗ ", "██╔══██╗", "██████╔╝", "██╔══██╗", "██║  ██║", "╚═╝  ╚═╝"};
constexpr Letter kI = {"██╗", "██║", "██║", "██║", "██║", "╚═╝"};
constexpr Letter kS = {"███████╗", "██╔════╝", "███████╗", "╚════██║", "███████║", "╚══════╝"};
constexpr Letter kV = {"██╗   ██╗", "██║   ██║", "██║   ██║",
                       "╚██╗ ██╔╝", " ╚████╔╝ ", "  ╚═══╝  "};
constexpr Letter kA = {" █████╗ ", "██╔══██╗", "███████║", "██╔══██║", "██║  ██║", "╚═╝  ╚═╝"};
constexpr Letter kN = {"███╗   ██╗", "████╗  ██║", "██╔██╗ ██║",
                       "██║╚██╗██║", "██║ ╚████║", "╚═╝  ╚═══╝"};
constexpr Letter kE = {"███████╗", "██╔════╝", "█████╗  ", "██╔══╝  ", "███████╗", "╚══════╝"};

const std::string& logo() {
  static const std::string text = [] {
    std::string s = "\n";
    // Goes row by row because the letters stand side by side: the top row of all eight, then the
    // next.
    for (size_t row = 0; row < 6; ++row) {
      for (const Letter* l : {&kB, &kR, &kI, &kS, &kV, &kA, &kN, &kE}) s += (*l)[row];
      s += '\n';
    }
    s += "        VESKAR SYNC AGENT\n";
    return s;
  }();
  return text;
}

std::string colored(std::string_view hex, std::string_view text) {
  return Style().Foreground(hex).Render(text);
}
std::string bold(std::string_view text) {
  return Style().Bold().Render(text);
}
std::string centered(int width, std::string_view text) {
  return Style().Align(style::kCenter).Width(width).Render(text);
}

// The screen's content sits inside Padding(0, 4).
constexpr int kContentPadding = 8;

// Words longer than a line are broken, not cut: a file path in an error must stay whole.
std::string breakLongWords(std::string_view text, int room) {
  // Words are split at single spaces, which are put back, so text whose words all fit comes out
  // unchanged. With room 4, "abcdefghij" becomes abcd, efgh and ij on three lines.
  std::string out;
  size_t i = 0;
  // The bound is inclusive for the empty word after a trailing space, or for empty text. There end
  // is text.size(), so i moves past it and the loop ends.
  while (i <= text.size()) {
    size_t end = std::min(text.find(' ', i), text.size());
    std::string_view word = text.substr(i, end - i);
    while (style::Width(word) > room) {
      std::string head = style::Truncate(word, room);
      // An empty head would leave the word as long as before and the loop would never end. The
      // rest is then written unbroken.
      if (head.empty()) break;
      out += head;
      out += '\n';
      word.remove_prefix(head.size());
    }
    out += word;
    if (end < text.size()) out += ' ';
    i = end + 1;
  }
  return out;
}

// An error the server or client library wrote can be longer than the window: it wraps
// inside the screen (`indent` cells in from the content's edge) instead of being cut. Each
// line is styled on its own, so none is filled out to the widest.
std::string errorBlock(const Model& m, int indent, std::string_view text) {
  const style::Style& st = detail::theme().errorStyle;
  // With a width of 80 and an indent of 3, 80 - 8 - 3 leaves 69 cells.
  const int room = m.width - kContentPadding - indent;
  std::vector<std::string> lines;
  // An unknown width, or a window with no room beside padding and indent, gives one unwrapped
  // line.
  if (m.width > 0 && room > 0) {
    // Held in a variable so that it lives as long as the loop, whose parts may be views into it.
    const std::string broken = breakLongWords(text, room);
    for (std::string_view part : style::SplitLines(broken)) {
      for (std::string& line : style::Wrap(part, room)) lines.push_back(std::move(line));
    }
  } else {
    lines.emplace_back(text);
  }
  std::string out;
  const std::string pad(static_cast<size_t>(indent), ' ');
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    // The indent stays outside the style. No newline follows the last line, so callers add their
    // own.
    out += pad + st.Render(line);
  }
  return out;
}

// A body that ends in a newline gets a blank line between it and the hint, because one more
// newline is added here.
std::string subScreen(std::string_view title, std::string_view body) {
  const auto& t = detail::theme();
  return t.titleStyle.Render(title) + "\n\n" + std::string(body) + "\n" + t.hintStyle.Render(kHint);
}

// The three lines of one company on the sync and config screens.
std::string companyLines(const config::CompanyConfig& c) {
  return fmt::format("   {} {}\n      Tenant: {}\n      DB: {}\n\n", detail::theme().bulletGreen,
                     c.Name, c.TenantID, c.Database);
}

std::string renderHeader(const Model& m) {
  return centered(m.width, Style().Foreground("#FDE047").Bold().Render(logo()));
}

std::string renderMainScreen(const Model& m) {
  const auto& t = detail::theme();
  std::string s;
  auto inputText =
      fmt::format(" {} empresas configuradas | Presiona una tecla... ", m.config->Companies.size());
  s += centered(m.width, t.inputStyle.Render(inputText)) + "\n";
  auto modeInfo = t.modeStyle.Render("Menu") + "  " + t.modelStyle.Render(kVersion);
  s += centered(m.width, modeInfo) + "\n\n";
  // The numbers are plain text and have to match the keys that Model::Update acts on.
  for (auto entry : {"1. Conectar a Firebird (1ª empresa)", "2. Sincronizar datos",
                     "3. Configuración", "4. Escanear empresas"}) {
    s += fmt::format("{} {}\n", t.bulletBlue, colored("#60A5FA", entry));
  }
  s += "\n";
  s += colored("#9CA3AF", "Empresas configuradas:") + "\n";
  for (const auto& c : m.config->Companies) {
    s += fmt::format("   {} {}", t.bulletGreen, c.Name);
    s += fmt::format(" → {}\n", colored("#6B7280", c.Database));
  }
  return s;
}

std::string renderConnectionScreen(const Model& m) {
  const auto& t = detail::theme();
  std::string body;
  // handleConnect clears the old error on each press and ends with either a new error or connected
  // set, so the first two branches cover every model it has finished with.
  if (!m.connectionError.empty()) {
    body = errorBlock(m, 0, "✗ " + m.connectionError) + "\n";
  } else if (m.connected) {
    const auto& fb = m.config->Firebird;
    body += fmt::format("{} {}\n", t.bulletGreen, "Conexión establecida");
    body += fmt::format("   Host: {}:{}\n", fb.Host, fb.Port);
    // A successful test implies a company; the guard keeps a hand-made model safe.
    body += fmt::format("   Database: {}\n\n",
                        m.config->Companies.empty() ? "" : m.config->Companies.front().Database);
    // These counts date from the one successful test, and a 0 can also mean that its query failed.
    body += fmt::format("   Tablas: {}\n", m.tableCount);
    body += fmt::format("   Clientes: {}\n", m.clientCount);
    body += fmt::format("   Embarcaciones: {}\n", m.vesselCount);
    body += fmt::format("   Órdenes de trabajo: {}\n", m.workOrderCount);
    body += fmt::format("   Técnicos: {}\n", m.technicianCount);
    body += fmt::format("   Artículos: {}\n", m.articleCount);
  } else {
    body = fmt::format("{} {}\n", t.bulletYellow, "Conectando...");
  }
  return subScreen(" CONEXIÓN FIREBIRD ", body);
}

std::string renderSyncScreen(const Model& m) {
  const auto& t = detail::theme();
  std::string body;
  body += fmt::format("{} {}\n", t.bulletBlue, "API URL: " + m.config->APIURL);
  body += fmt::format("{} Intervalo: {}s\n\n", t.bulletBlue, m.config->Interval);
  body += fmt::format("{} Empresas a sincronizar:\n\n", bold("🗄"));
  for (const auto& c : m.config->Companies) body += companyLines(c);
  body += fmt::format("{} Ejecutar: brisvane-cli --sync\n", t.bulletYellow);
  return subScreen(" SINCRONIZACIÓN ", body);
}

std::string renderConfigScreen(const Model& m) {
  const auto& t = detail::theme();
  const auto& cfg = *m.config;
  std::string body;
  body += fmt::format("{} {}\n", t.bulletBlue, "Firebird");
  body += fmt::format("   Host: {}\n", cfg.Firebird.Host);
  body += fmt::format("   Port: {}\n", cfg.Firebird.Port);
  body += fmt::format("   User: {}\n\n", cfg.Firebird.User);
  body += fmt::format("{} {}\n", t.bulletBlue, "API");
  body += fmt::format("   URL: {}\n", cfg.APIURL);
  body += fmt::format("   Intervalo: {}s\n\n", cfg.Interval);
  body += fmt::format("{} Empresas ({}):\n\n", bold("🗄"), cfg.Companies.size());
  for (const auto& c : cfg.Companies) body += companyLines(c);
  const std::string path = m.Dir.ConfigFile();
  // Asked again at every draw, so the line follows a file that appears or goes while the program
  // runs.
  if (config::Exists(m.Dir)) {
    body += fmt::format("{} Archivo: {}\n", t.bulletGreen, path);
  } else {
    body += fmt::format("{} Archivo no encontrado: {}\n", t.bulletYellow, path);
  }
  return subScreen(" CONFIGURACIÓN ", body);
}

std::string renderCompaniesScreen(const Model& m) {
  const auto& t = detail::theme();
  std::string body;
  for (const auto& st : m.companyStatuses) {
    body += fmt::format("{} {}\n", st.ok ? t.bulletGreen : t.bulletYellow, bold(st.name));
    body += fmt::format("   DB: {}\n", colored("#6B7280", st.db));
    if (st.ok) {
      body += fmt::format("   Clientes: {} | Embarcaciones: {} | OTs: {}\n\n", st.clients,
                          st.vessels, st.orders);
    } else {
      // The indent of 3 lines the error up with the DB line above it, and wrapped lines keep it.
      body += errorBlock(m, 3, "✗ " + st.err) + "\n\n";
    }
  }
  return subScreen(" ESCANEO DE EMPRESAS ", body);
}

std::string renderMainContent(const Model& m) {
  std::string content;
  // There is no default case, so a value outside the enum would give an empty content area.
  switch (m.screen) {
    case screenMain:
      content = renderMainScreen(m);
      break;
    case screenConnection:
      content = renderConnectionScreen(m);
      break;
    case screenSync:
      content = renderSyncScreen(m);
      break;
    case screenConfig:
      content = renderConfigScreen(m);
      break;
    case screenCompanies:
      content = renderCompaniesScreen(m);
      break;
  }
  // kContentPadding counts these 4 cells on both sides. If the two differ, errorBlock wraps at the
  // wrong width.
  return Style().Padding(0, 4).Render(content);
}

std::string renderShortcuts(const Model& m) {
  const auto& t = detail::theme();
  std::string line;
  for (size_t i = 0; i < kShortcuts.size(); ++i) {
    if (i > 0) line += "   ";
    line += t.keyStyle.Render(kShortcuts[i].key) + " " + t.descStyle.Render(kShortcuts[i].desc);
  }
  return centered(m.width, line);
}

std::string renderStatusBar(const Model& m) {
  const auto& t = detail::theme();
  auto left = t.statusBarStyle.Render("brisvane-cli");
  auto right = t.statusBarStyle.Render(kVersion);
  // Both labels with their padding, and the bar's own padding: 14 + 8 + 4 cells.
  const int width = m.width > 0 ? m.width : 80;
  // At 80 cells the gap is 54 wide. Below 26 it is held at 0, since a negative number cast to
  // size_t would ask for a huge string.
  int spaceWidth = std::max(width - 26, 0);
  std::string gap(static_cast<size_t>(spaceWidth), ' ');
  auto bar = style::JoinHorizontal(style::kBottom, {left, gap, right});
  return "\n\n" + Style().Background("#111827").Padding(0, 2).Render(bar);
}

}  // namespace

std::string Model::View() const {
  std::string s = renderHeader(*this);
  s += "\n\n";
  s += renderMainContent(*this);
  s += "\n\n";
  s += renderShortcuts(*this);
  // The status bar brings its own two leading newlines, so none are added here.
  s += renderStatusBar(*this);
  return s;
}

}  // namespace brisvane::tui
