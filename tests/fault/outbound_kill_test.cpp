// SIGKILL at random moments while a queue batch is applied: after a healthy run, every item's
// row is in the database exactly once and every item was acknowledged as done exactly once.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>

#include "auth/token.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "fake_backend.hpp"
#include "figures.hpp"
#include "firebird/connection.hpp"
#include "outbound/engine.hpp"
#include "process.hpp"
#include "support/erp_schema.hpp"
#include "support/fbtest.hpp"
#include "temp_home.hpp"

namespace brisvane::fault {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeBackend;

// Both queue() and the closing tally loop over this count, so an item that vanished without trace
// is still looked for.
constexpr int kItems = 6;

// BRISVANE_FAULT_OUTBOUND_KILLS raises the count (scripts/outbound-kill-loop runs 1,000).
int killCount() {
  // Text that is not a number gives 0: no trial runs, and the last check, killed > kKills / 2,
  // then fails as 0 > 0.
  const char* v = std::getenv("BRISVANE_FAULT_OUTBOUND_KILLS");
  return v != nullptr ? std::atoi(v) : 50;
}

class OutboundKill : public testsupport::FirebirdTest {
 protected:
  void SetUp() override {
    FirebirdTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // asked for here before dsn() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto c = testsupport::OpenErpDatabase(dsn(), database().path(), true);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    db_ = std::move(*c);
    // The queued payloads point at these rows: work order 100, article A1 and warehouse 01. Order
    // 100 in turn names client C1.
    for (const char* sql : {
             "INSERT INTO Y00IV (CODIGO, PORIVA, IVACOMUNITARIO) VALUES (21, 21, 'F')",
             "INSERT INTO Y0003 (CODIGO, ALMACEN, PROVEEDOR, PULTCOMPRA, IVA, RAEE, SIGAUS) "
             "VALUES ('A1', '01', 'PROV1', 4.5, 21, 'S', 'N')",
             "INSERT INTO Y0001 (CODIGO, NOMBRE, SINIVA) VALUES ('C1', 'Cliente', 'N')",
             "INSERT INTO Y000O (AUTOI, CLIENTE) VALUES (100, 'C1')",
         }) {
      ASSERT_TRUE(db_->Exec(sql).has_value()) << sql;
    }
    // The token is saved under home_, the home folder runChild gives the child, and is valid for
    // an hour. The child and the recovering client both read it from there.
    auto t = fake_.IssueTokens("Acme");
    ASSERT_TRUE(auth::SaveToken(home_.Dir(), {t.access_token, t.refresh_token,
                                              UnixSeconds(Now()) + 3600, fake_.Url(), "Acme"})
                    .has_value());
  }
  void TearDown() override {
    // db_ is still null when SetUp returned early.
    if (db_) (void)db_->Close();
  }

  // Ids are unique across trials: trial 3, item 2 gives queue id t3-q2 and record id t3-r2. The
  // record id is repeated as the description, by which rows() finds the row later. Doubled braces
  // are literal ones to fmt.
  void queue(int trial) {
    for (int i = 0; i < kItems; ++i) {
      fake_.AddQueueItem(fmt::format(
          R"({{"id":"t{0}-q{1}","table_name":"order_lines","record_id":"t{0}-r{1}",)"
          R"("action":"upsert","payload":{{"work_order_firebird_id":100,"chapter_firebird_id":5,)"
          R"("article_firebird_id":"A1","warehouse":"01","quantity":1,"unit_price":10,)"
          R"("description":"t{0}-r{1}"}}}})",
          trial, i));
    }
  }

  // Rows per description of every trial.
  std::map<std::string, int> rows() {
    std::map<std::string, int> out;
    auto q = db_->Query("SELECT CAST(DESCRIPCION AS VARCHAR(200)) FROM Y000Y");
    EXPECT_TRUE(q.has_value());
    if (!q) return out;
    std::vector<Value> vals;
    while ((*q)->Next()) {
      EXPECT_TRUE((*q)->Scan(vals).has_value());
      const Value& v = vals.at(0);
      out[v.IsBytes() ? v.AsBytes().data : ToText(v)]++;
    }
    return out;
  }

  // The hook gets the child's pid once "connected" is on its standard output. The runner prints
  // that with the database open and before it fetches, so the hook's timing covers the fetch, the
  // inserts and the acknowledgement.
  testsupport::ProcessResult runChild(std::function<void(int)> hook = {}) {
    testsupport::ProcessOptions o;
    o.Env = testsupport::BaseEnv(home_.path().string());
    o.Env["LSAN_OPTIONS"] = "print_suppressions=0";
    o.Args = {dsn(), fake_.Url(), "Acme", BRISVANE_EXAMPLE_MAPPINGS};
    o.Timeout = 60s;
    if (hook) {
      o.Hook = std::move(hook);
      o.HookWhenStdoutHas = "connected\n";
    }
    return testsupport::RunProcess(BRISVANE_OUTBOUND_RUNNER, o);
  }

  testsupport::TempHome home_;
  FakeBackend fake_;
  std::unique_ptr<firebird::Connection> db_;
};

TEST_F(OutboundKill, EveryItemCommittedAndAcknowledgedOnce) {
  // A healthy run tells how long a run takes once connected; kills land within that span.
  queue(0);
  std::chrono::steady_clock::time_point connected;
  auto healthy = runChild([&](int) { connected = std::chrono::steady_clock::now(); });
  // Measured after runChild returns, so the span also holds the child's exit.
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - connected);
  ASSERT_EQ(healthy.ExitCode, 0) << healthy.err;
  ASSERT_TRUE(fake_.PendingQueueIds().empty());

  // The runs after a kill, in this process: they settle what the killed one left.
  outbound::Client client(fake_.Url(), "Acme", home_.Dir(), 10s);
  // An ASSERT in here leaves only the lambda; the check for pending items after each call is what
  // stops the test. One run may not be enough to settle everything, so up to three are made while
  // items are pending.
  auto recover = [&](int trial) {
    auto fb = firebird::NewConnection(dsn());
    ASSERT_TRUE(fb.has_value()) << fb.error().message();
    auto e = outbound::NewEngine(**fb, BRISVANE_EXAMPLE_MAPPINGS);
    ASSERT_TRUE(e.has_value());
    for (int attempt = 0; attempt < 3 && !fake_.PendingQueueIds().empty(); ++attempt) {
      Status st = outbound::RunSync(client, *e);
      EXPECT_TRUE(st.has_value()) << "trial " << trial << ": " << st.error().message();
    }
    (void)(*fb)->Close();
  };

  const int kKills = killCount();
  // The seed is fixed, but the waits still vary between runs because the upper bound is the
  // measured span.
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<long> delayUs(0, span.count());
  int killed = 0;
  long limboCommitted = 0, limboRolledBack = 0;
  for (int k = 1; k <= kKills; ++k) {
    queue(k);
    const long wait = delayUs(rng);
    auto r = runChild([wait](int pid) {
      ::usleep(static_cast<useconds_t>(wait));
      ::kill(pid, SIGKILL);
    });
    // A child that ended before the signal came is not counted as killed.
    if (r.Signal == SIGKILL) ++killed;
    {
      // The sink refers to local counters, so it is taken out again right after the recovery.
      SetLogSink([&](std::string_view l) {
        if (l.find("left in limbo by an interrupted run: committed") != l.npos) ++limboCommitted;
        if (l.find("left in limbo by an interrupted run: rolled back") != l.npos) ++limboRolledBack;
      });
      recover(k);
      SetLogSink({});
    }
    // Items left over would be applied during the next trial and blur which kill caused them.
    ASSERT_TRUE(fake_.PendingQueueIds().empty()) << "trial " << k;
  }
  figures().Scenarios += kKills;

  long dup = 0, lost = 0, ackedTwice = 0, notAcked = 0;
  const auto counts = rows();
  std::map<std::string, int> acked;
  for (const auto& a : fake_.Acks()) {
    for (const std::string& id : a.Done) acked[id]++;
  }
  // Starts at 0 to include the healthy run: 50 kills make 51 * 6 = 306 items.
  for (int k = 0; k <= kKills; ++k) {
    for (int i = 0; i < kItems; ++i) {
      auto it = counts.find(fmt::format("t{}-r{}", k, i));
      const int n = it == counts.end() ? 0 : it->second;
      if (n == 0) ++lost;
      // Counts the surplus only: a row found 3 times adds 2.
      if (n > 1) dup += n - 1;
      // The lookup adds a 0 for an id never acknowledged.
      const int a = acked[fmt::format("t{}-q{}", k, i)];
      if (a == 0) ++notAcked;
      if (a > 1) ackedTwice += a - 1;
    }
  }
  figures().DuplicateInserts += dup;
  figures().RowsLost += lost;
  std::printf(
      "outbound kill loop: %d trials, %d killed mid-run, %ld batches settled from limbo "
      "(%ld committed, %ld rolled back), %d items: %ld duplicated, %ld lost, "
      "%ld acknowledged twice, %ld never acknowledged\n",
      kKills, killed, limboCommitted + limboRolledBack, limboCommitted, limboRolledBack,
      (kKills + 1) * kItems, dup, lost, ackedTwice, notAcked);
  EXPECT_EQ(dup, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(ackedTwice, 0);
  EXPECT_EQ(notAcked, 0);
  // Without this the test could pass with children that mostly finished undisturbed. Of 50 trials
  // at least 26 must be cut short.
  EXPECT_GT(killed, kKills / 2);
}

}  // namespace
}  // namespace brisvane::fault
