// The dashboard's two database actions against the real Firebird test server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "firebird/connection.hpp"
#include "support/fbtest.hpp"
#include "support/model_at_home.hpp"
#include "tui/model.hpp"

namespace brisvane::tui {
namespace {

using term::KeyMsg;

struct Table {
  const char* name;
  int rows;
};

Status fill(const std::string& dsn, const std::vector<Table>& tables) {
  BV_TRY_ASSIGN(auto conn, firebird::NewConnection(dsn), "");
  for (const auto& t : tables) {
    BV_TRY(conn->Exec(std::string("CREATE TABLE ") + t.name + " (ID INTEGER)"), t.name);
    for (int i = 0; i < t.rows; ++i) {
      BV_TRY(
          conn->Exec(std::string("INSERT INTO ") + t.name + " VALUES (" + std::to_string(i) + ")"),
          t.name);
    }
  }
  return conn->Close();
}

// Three companies on one server: the first with every counted table, the second with a
// database that does not exist, the third without a work-order table.
class DashboardFirebird : public testsupport::FirebirdTest {
 protected:
  void SetUp() override {
    FirebirdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (const char* old = std::getenv("FB_PASSWORD")) oldPassword_ = old;
    ::setenv("FB_PASSWORD", server().Password.c_str(), 1);
    if (!filled_) {
      ASSERT_TRUE(
          fill(dsn(), {{"Y0001", 3}, {"Y0002", 2}, {"Y000O", 4}, {"Y0010", 1}, {"Y0003", 5}})
              .has_value());
      filled_ = true;
    }
    auto other = testsupport::FbDatabase::Create(server(), "DashboardFirebirdThird");
    ASSERT_TRUE(other.has_value()) << other.error().message();
    third_ = std::move(*other);
    auto st = fill(third_->Dsn(), {{"Y0001", 1}, {"Y0002", 0}});
    ASSERT_TRUE(st.has_value()) << st.error().message();

    cfg_.Firebird = {server().Host, server().Port, server().User};
    cfg_.Companies = {
        {"Primera", "uno", database().path()},
        {"Perdida", "dos", server().Datadir + "/missing_dashboard.fdb"},
        {"Tercera", "tres", third_->path()},
    };
  }
  void TearDown() override {
    if (oldPassword_) {
      ::setenv("FB_PASSWORD", oldPassword_->c_str(), 1);
    } else {
      ::unsetenv("FB_PASSWORD");
    }
  }

  static inline bool filled_ = false;
  std::optional<std::string> oldPassword_;
  std::unique_ptr<testsupport::FbDatabase> third_;
  config::Config cfg_;
};

TEST_F(DashboardFirebird, ScanFillsTheGoodCompaniesAroundAnUnreachableOne) {
  Model m = NewModel(cfg_);
  m.Update(KeyMsg{"4"});
  ASSERT_EQ(m.companyStatuses.size(), 3u);
  EXPECT_EQ(m.companyStatuses[0], (companyStatus{"Primera", database().path(), 3, 2, 4, true, ""}));
  const auto& lost = m.companyStatuses[1];
  EXPECT_EQ(lost.name, "Perdida");
  EXPECT_EQ(lost.db, cfg_.Companies[1].Database);
  EXPECT_FALSE(lost.ok);
  EXPECT_TRUE(lost.err.starts_with("failed to ping Firebird: ")) << lost.err;
  EXPECT_EQ(lost.err.find(server().Password), std::string::npos);
  // Opened, but the work-order count fails: 0, and the company still counts as reached.
  EXPECT_EQ(m.companyStatuses[2], (companyStatus{"Tercera", third_->path(), 1, 0, 0, true, ""}));
  EXPECT_FALSE(m.connected) << "the scan leaves the connection test alone";

  // A second scan rewrites every entry.
  cfg_.Companies[1].Database = third_->path();
  m.Update(KeyMsg{"4"});
  EXPECT_TRUE(m.companyStatuses[1].ok);
  EXPECT_EQ(m.companyStatuses[1].err, "");
}

// A failed test is repeated; after a success "1" opens nothing and keeps the first counts.
TEST_F(DashboardFirebird, ConnectRetriesAfterAFailureAndNeverAfterASuccess) {
  std::swap(cfg_.Companies[0], cfg_.Companies[1]);  // the unreachable one first
  Model m = NewModel(cfg_);
  m.Update(KeyMsg{"1"});
  EXPECT_TRUE(m.connectionError.starts_with("Error al conectar: failed to ping Firebird: "))
      << m.connectionError;
  EXPECT_FALSE(m.connected);

  std::swap(cfg_.Companies[0], cfg_.Companies[1]);
  m.Update(KeyMsg{"1"});
  EXPECT_EQ(m.screen, screenConnection);
  EXPECT_EQ(m.connectionError, "");
  ASSERT_TRUE(m.connected);
  EXPECT_EQ(m.clientCount, 3);
  EXPECT_EQ(m.vesselCount, 2);
  EXPECT_EQ(m.workOrderCount, 4);
  EXPECT_EQ(m.technicianCount, 1);
  EXPECT_EQ(m.articleCount, 5);

  // The table count covers system tables too: compare with the company that has two tables.
  config::Config thirdOnly = cfg_;
  thirdOnly.Companies = {cfg_.Companies[2]};
  Model t = NewModel(thirdOnly);
  t.Update(KeyMsg{"1"});
  ASSERT_TRUE(t.connected) << t.connectionError;
  EXPECT_EQ(t.workOrderCount, 0);
  EXPECT_EQ(m.tableCount - t.tableCount, 3);

  // Pointing the first company at the missing database would fail, were it tried.
  Model before = m;
  cfg_.Companies[0].Database = cfg_.Companies[1].Database;
  m.screen = screenMain;
  m.Update(KeyMsg{"1"});
  before.screen = screenConnection;
  EXPECT_EQ(m, before);
}

}  // namespace
}  // namespace brisvane::tui
