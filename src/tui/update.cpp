/*
 * Changes the dashboard model in answer to messages: window sizes are stored, and keys switch
 * screens or start a database action. An action opens a connection, reads its counts and closes
 * the connection before Update returns. Results and connection errors are left in the model's
 * fields for the next draw, and none reach the caller as a failure.
 */
#include "tui/model.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "firebird/connection.hpp"

namespace brisvane::tui {

namespace {

// A failed count shows as 0: the dashboard reports connections, not single queries.
int64_t countOrZero(Result<int64_t> r) {
  return r ? *r : 0;
}

}  // namespace

Model NewModel(const config::Config& cfg, const state::StateDir& dir) {
  Model m;
  m.config = &cfg;
  m.Dir = dir;
  // One empty entry per company, so the list has the configuration's length before the first scan.
  m.companyStatuses.resize(cfg.Companies.size());
  return m;
}

term::Cmd Model::Update(const term::Msg& msg) {
  if (const auto* ws = std::get_if<term::WindowSizeMsg>(&msg)) {
    width = ws->width;
    height = ws->height;
    return term::Cmd::none;
  }
  // Msg has just two alternatives and the other has returned above, so get cannot throw.
  const auto& key = std::get<term::KeyMsg>(msg).name;
  if (key == "1") {
    handleConnect();
  } else if (key == "2") {
    screen = screenSync;
  } else if (key == "3") {
    screen = screenConfig;
  } else if (key == "4") {
    handleScanCompanies();
  } else if (key == "q" || key == "Q" || key == "ctrl+c" || key == "esc") {
    if (screen != screenMain) {
      screen = screenMain;
    } else if (key != "esc") {
      return term::Cmd::quit;
    }
  }
  return term::Cmd::none;
}

void Model::handleConnect() {
  screen = screenConnection;
  // Cleared first, so that a retry does not show the previous failure.
  connectionError.clear();
  if (connected) return;  // the counts of the first success stay
  if (!config->IsConfigured()) {
    connectionError = "Configuración incompleta. Presiona 3 para configurar.";
    return;
  }
  // front() on an empty list is undefined, so this line relies on IsConfigured to have turned such
  // a configuration away.
  auto conn = firebird::NewConnection(config->FirebirdDSN(config->Companies.front().Database));
  if (!conn) {
    connectionError = fmt::format("Error al conectar: {}", conn.error().message());
    return;
  }
  auto& c = **conn;
  connected = true;
  tableCount = countOrZero(c.GetTableCount());
  clientCount = countOrZero(c.GetClientCount());
  vesselCount = countOrZero(c.GetVesselCount());
  workOrderCount = countOrZero(c.GetWorkOrderCount());
  technicianCount = countOrZero(c.GetTechnicianCount());
  articleCount = countOrZero(c.GetArticleCount());
  (void)c.Close();
}

void Model::handleScanCompanies() {
  screen = screenCompanies;
  const auto& companies = config->Companies;
  companyStatuses.resize(companies.size());
  for (size_t i = 0; i < companies.size(); ++i) {
    const auto& co = companies[i];
    companyStatus st;
    st.name = co.Name;
    st.db = co.Database;
    auto conn = firebird::NewConnection(config->FirebirdDSN(co.Database));
    if (!conn) {
      st.err = conn.error().message();
    } else {
      auto& c = **conn;
      st.clients = countOrZero(c.GetClientCount());
      st.vessels = countOrZero(c.GetVesselCount());
      st.orders = countOrZero(c.GetWorkOrderCount());
      st.ok = true;
      (void)c.Close();
    }
    // The entry is replaced whole, so no count or error of an earlier scan lingers. A company that
    // fails does not stop the ones after it.
    companyStatuses[i] = std::move(st);
  }
}

}  // namespace brisvane::tui
