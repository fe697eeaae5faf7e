/*
 * Sets up the surroundings a sync test needs and gives it helpers to fill tables, build engines
 * and read back what a cycle left behind. SetUp goes from the home folder to the token, the
 * connection, the logger and the store, since the token, logger and store live in that folder.
 * Engines borrow these objects, so they must not outlive the test. Results are read from the sync
 * log, the kept rows, the captured process log and the requests the fake backend recorded.
 */
#pragma once
// A company as the sync cycle sees it: a database on the Firebird test server, the fake
// backend with a valid token for the tenant, a sync log and a failed-row store in a
// temporary home folder, and the process log captured.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "auth/token.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "fake_backend.hpp"
#include "firebird/connection.hpp"
#include "support/fbtest.hpp"
#include "sync/engine.hpp"
#include "temp_home.hpp"

namespace brisvane::sync {

using namespace std::chrono_literals;
using testsupport::FakeBackend;
using testsupport::RecordedRequest;
using testsupport::Reply;

// Dates are local midnight: a zone with summer time shows both offsets.
inline const bool kZoneSet = [] {
  // Done while globals are initialised, so no test has to call it. The 1 overrides a zone already
  // set, and tzset makes the C library take up the new value.
  setenv("TZ", "Europe/Madrid", 1);
  tzset();
  return true;
}();

// A file that cannot be opened gives an empty string, not an error, so a test may read a log that
// does not exist yet.
inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline Reply JsonReply(int status, std::string body) {
  return Reply{status, std::move(body), "application/json", {}, 0ms};
}

inline api::SyncMapping Mapping(std::string pg, std::string fb,
                                std::vector<std::pair<std::string, std::string>> fields) {
  api::SyncMapping m{std::move(pg), std::move(fb), {}};
  // No field is marked as primary key; a test that needs one sets the flag on the result.
  for (auto& [p, f] : fields) m.Fields.push_back({std::move(p), std::move(f), false});
  return m;
}

class SyncTest : public testsupport::FirebirdTest {
 protected:
  void SetUp() override {
    FirebirdTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before going on without a database.
    if (IsSkipped() || HasFatalFailure()) return;
    home_ = std::make_unique<testsupport::TempHome>();
    auth::SetHttpTimeoutForTesting(5s);
    auto t = fake_.IssueTokens("Acme");
    // The client was built before the home folder existed, so its state folder is put right here,
    // before a request can look for the token.
    client_.State = home_->Dir();
    // The token expires an hour from now, well beyond the length of a test.
    ASSERT_TRUE(auth::SaveToken(home_->Dir(), {t.access_token, t.refresh_token,
                                               UnixSeconds(Now()) + 3600, fake_.Url(), "Acme"}));
    auto c = firebird::NewConnection(dsn());
    ASSERT_TRUE(c) << c.error().message();
    conn_ = std::move(*c);
    auto lg = logger::NewDefault(home_->Dir());
    ASSERT_TRUE(lg);
    logger_ = std::move(*lg);
    auto st = state::NewDefaultFailedInbound(home_->Dir());
    ASSERT_TRUE(st);
    failed_ = std::move(*st);
    SetLogSink([this](std::string_view s) { log_.emplace_back(s); });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it has to go before log_ is destroyed.
    SetLogSink({});
    auth::SetHttpTimeoutForTesting(0ms);
    // TearDown also runs after a SetUp that stopped early, when these pointers may still be null.
    if (logger_) (void)logger_->Close();
    if (conn_) (void)conn_->Close();
  }

  Engine engine() {
    return NewEngine(client_, *conn_, logger_.get(), failed_.get(), "t-1", "Acme");
  }

  void exec(std::string_view sql, std::vector<Value> args = {}) {
    // ASSERT leaves this helper and not the test that called it: a failed statement marks the test
    // as failed, but its next lines still run.
    auto st = conn_->Exec(sql, args);
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }
  // A table filled with `rows` rows (ID 0.., NAME 'row <id>') on the server side.
  void numbered(const std::string& table, int rows) {
    exec("CREATE TABLE " + table + " (ID INTEGER, NAME VARCHAR(20))");
    exec("EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < " + std::to_string(rows) +
         ") DO BEGIN INSERT INTO " + table + " VALUES (:i, 'row ' || :i); i = i + 1; END END");
  }

  // The sync log's records, decoded.
  std::vector<Row> syncLog() const {
    std::vector<Row> out;
    std::istringstream in(Slurp(home_->path() / ".brisvane" / "sync.log"));
    for (std::string line; std::getline(in, line);) {
      auto v = json::Decode(line);
      // A line that does not decode to an object fails the test and is left out, which moves later
      // records down by one.
      EXPECT_TRUE(v && v->kind() == Value::Kind::row) << line;
      if (v && v->kind() == Value::Kind::row) out.push_back(v->AsRow());
    }
    return out;
  }
  std::string syncLogText() const { return Slurp(home_->path() / ".brisvane" / "sync.log"); }
  std::filesystem::path failedFile() const {
    return home_->path() / ".brisvane" / "failed_inbound.json";
  }
  // Kept rows of a table, in the store's order.
  std::vector<Row> kept(const std::string& table) {
    auto c = failed_->Load();
    EXPECT_TRUE(c) << c.error().message();
    // A table without kept rows and a store that cannot be loaded both give an empty list, but the
    // second has already failed the test.
    if (!c || !c->contains(table)) return {};
    std::vector<Row> rows;
    for (const std::string& text : c->at(table).Rows) {
      auto v = json::Decode(text);
      EXPECT_TRUE(v && v->kind() == Value::Kind::row) << text;
      if (v && v->kind() == Value::Kind::row) rows.push_back(std::move(v->AsRow()));
    }
    return rows;
  }
  bool logged(std::string_view line) const {
    // Matches the whole line, including the newline some messages end with.
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }
  std::string logText() const {
    std::string s;
    for (const auto& l : log_) s += l + "|";
    return s;
  }

  // Members are built in this order and destroyed in reverse: fake_ comes before client_, which
  // takes its address, and home_ before the logger and the store that use its folder.
  FakeBackend fake_;
  std::unique_ptr<testsupport::TempHome> home_;
  api::Client client_{fake_.Url(), "Acme", state::StateDir(""), 5s};
  std::unique_ptr<firebird::Connection> conn_;
  std::unique_ptr<logger::Logger> logger_;
  std::unique_ptr<state::FailedInbound> failed_;
  std::vector<std::string> log_;
};

}  // namespace brisvane::sync
