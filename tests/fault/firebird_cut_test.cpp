// The Firebird link cut (reset) in the middle of a table export and of a queue apply, at
// several points of the conversation: the run ends with clear errors, and after the next
// healthy run every row has been pushed and every item applied exactly once.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "api/client.hpp"
#include "auth/token.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "fake_backend.hpp"
#include "figures.hpp"
#include "firebird/connection.hpp"
#include "outbound/engine.hpp"
#include "support/erp_schema.hpp"
#include "support/fbtest.hpp"
#include "sync/engine.hpp"
#include "tcp_proxy.hpp"
#include "temp_home.hpp"

namespace brisvane::fault {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeBackend;
using testsupport::NetFault;
using testsupport::ProxyRule;
using testsupport::TcpProxy;

constexpr int kClients = 2500;
constexpr int kItems = 12;
// Cut k falls at k/7 of a healthy run's traffic, so no cut lands at the very start or the very end
// of it.
constexpr int kCuts = 6;

// Collects the log lines written while it is alive. Tests keep it in an inner block so that only
// the cut run's lines are counted, not those of the healthy run that follows.
class Lines {
 public:
  Lines() {
    SetLogSink([this](std::string_view l) { lines_.emplace_back(l); });
  }
  // The sink holds a pointer to this object, so it has to be replaced before lines_ is destroyed.
  ~Lines() { SetLogSink({}); }
  bool AnyStarting(std::string_view prefix) const { return CountStarting(prefix) > 0; }
  size_t CountStarting(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& l : lines_) {
      if (std::string_view(l).starts_with(prefix)) ++n;
    }
    return n;
  }

 private:
  std::vector<std::string> lines_;
};

// Gives a test two routes to one database: direct_ seeds and inspects it, while the code under
// test connects through proxy_, which counts and cuts its traffic. Calls to the fake backend
// bypass the proxy, so a cut hits the Firebird link alone.
class FirebirdCut : public testsupport::FirebirdTest {
 protected:
  void SetUp() override {
    FirebirdTest::SetUp();
    // A skip or fatal failure in the base class only returns from the base's SetUp, so it has to
    // be checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto c = testsupport::OpenErpDatabase(dsn(), database().path(), true);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    direct_ = std::move(*c);
    proxy_ = std::make_unique<TcpProxy>(server().Host, server().Port);
    auto t = fake_.IssueTokens("Acme");
    // The token is stored under the same home directory and company name that the API clients are
    // given later, and expires an hour ahead, well beyond the test's runs.
    ASSERT_TRUE(auth::SaveToken(home_.Dir(), {t.access_token, t.refresh_token,
                                              UnixSeconds(Now()) + 3600, fake_.Url(), "Acme"})
                    .has_value());
  }
  void TearDown() override {
    // direct_ is still null when SetUp returned early.
    if (direct_) (void)direct_->Close();
  }

  std::string proxiedDsn() const {
    return fmt::format("{}:{}@127.0.0.1:{}/{}?charset=NONE", server().User, server().Password,
                       proxy_->Port(), database().path());
  }
  void exec(std::string_view sql) {
    auto st = direct_->Exec(sql);
    ASSERT_TRUE(st.has_value()) << sql << ": " << st.error().message();
  }
  // Opens a proxied connection under `rule`; the client bytes its opening took.
  std::unique_ptr<firebird::Connection> open(ProxyRule rule, uint64_t* opening = nullptr) {
    proxy_->SetRule(std::move(rule));
    // The proxy's byte count keeps growing over connections, so the opening's share is the
    // difference between two readings.
    const uint64_t before = proxy_->ClientBytes();
    auto c = firebird::NewConnection(proxiedDsn());
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (opening) *opening = proxy_->ClientBytes() - before;
    return c ? std::move(*c) : nullptr;
  }
  // The limit includes the bytes spent on opening the connection, which is why callers add the
  // measured opening to the point they want to hit.
  static ProxyRule cutAfter(uint64_t clientBytes) {
    ProxyRule r;
    r.Fault = NetFault::reset;
    r.Http = false;
    r.ClientLimit = clientBytes;
    return r;
  }

  testsupport::TempHome home_;
  FakeBackend fake_;
  std::unique_ptr<TcpProxy> proxy_;
  std::unique_ptr<firebird::Connection> direct_;
};

TEST_F(FirebirdCut, ExportCutThenTheNextRunPushesEveryRow) {
  // One server-side block inserts all the rows, with the distinct codes C0 to C2499, so the number
  // of distinct ids pushed can be compared directly with kClients.
  exec(fmt::format(
      "EXECUTE BLOCK AS DECLARE i INT = 0; BEGIN WHILE (i < {}) DO BEGIN "
      "INSERT INTO Y0001 (CODIGO, NOMBRE, SINIVA) VALUES ('C' || :i, 'Cliente ' || :i, 'N'); "
      "i = i + 1; END END",
      kClients));
  fake_.SetSyncConfig(R"([{"postgres_table":"clients","firebird_table":"Y0001","fields":[
    {"postgres_field":"firebird_id","firebird_field":"CODIGO","is_primary_key":true},
    {"postgres_field":"name","firebird_field":"NOMBRE","is_primary_key":false}]}])");
  api::Client api(fake_.Url(), "Acme", home_.Dir(), 10s);

  auto runOnce = [&](firebird::Connection& fb) {
    // Each run builds a new engine, so the healthy run cannot lean on anything the cut run's
    // engine held in memory.
    sync::Engine e = sync::NewEngine(api, fb, nullptr, nullptr, "acme", "Acme");
    return e.Run();
  };
  // Collects the distinct ids in the batches from fromBatch on. A row pushed twice counts once, so
  // this measures loss and not repetition.
  auto pushedIds = [&](size_t fromBatch) {
    std::set<std::string> ids;
    auto batches = fake_.Pushes();
    for (size_t i = fromBatch; i < batches.size(); ++i) {
      for (const Row& r : batches[i].rows) ids.insert(ToText(r.at("firebird_id")));
    }
    return ids;
  };

  // A healthy run tells how many bytes the agent sends in a whole export.
  uint64_t opening = 0;
  auto fb = open(ProxyRule{}, &opening);
  ASSERT_TRUE(fb);
  // Read after the connection is open, so that whole covers the export alone and opening can be
  // added separately.
  const uint64_t start = proxy_->ClientBytes();
  ASSERT_TRUE(runOnce(*fb).has_value());
  const uint64_t whole = proxy_->ClientBytes() - start;
  (void)fb->Close();
  ASSERT_EQ(pushedIds(0).size(), static_cast<size_t>(kClients));

  for (int k = 1; k <= kCuts; ++k) {
    SCOPED_TRACE(fmt::format("cut {} of {}", k, kCuts));
    figures().Scenarios++;
    // With an opening of 700 bytes and a whole of 7000, cut 2 falls at 700 + 7000 * 2 / 7 = 2700.
    // Multiplying before dividing keeps the remainder from being lost early.
    auto cut = open(cutAfter(opening + whole * k / (kCuts + 1)));
    ASSERT_TRUE(cut);
    {
      Lines log;
      const size_t before = fake_.Pushes().size();
      const auto t0 = std::chrono::steady_clock::now();
      (void)runOnce(*cut);
      // A cut link must end the run with an error, not leave it waiting.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
      // The count runs over the whole test, so after cut k it must be exactly k. This proves that
      // the cut really struck and that healthy runs added none.
      EXPECT_EQ(proxy_->FaultsApplied(), static_cast<size_t>(k));
      // Cut while reading: the table's error is reported. Cut after the last row (closing
      // the cursor): the table was read whole and pushed.
      EXPECT_TRUE(log.AnyStarting("Error syncing table clients: ") ||
                  pushedIds(before).size() == static_cast<size_t>(kClients));
    }
    (void)cut->Close();

    // Counting starts afresh here: rows the cut run managed to push do not help, and the healthy
    // run has to push all 2500 itself.
    const size_t from = fake_.Pushes().size();
    auto healthy = open(ProxyRule{});
    ASSERT_TRUE(healthy);
    ASSERT_TRUE(runOnce(*healthy).has_value());
    (void)healthy->Close();
    const long lost = kClients - static_cast<long>(pushedIds(from).size());
    figures().RowsLost += lost;
    EXPECT_EQ(lost, 0);
  }
}

TEST_F(FirebirdCut, ApplyCutRetriesEveryItemWithoutDuplicates) {
  // The queued order lines refer to rows seeded here: article A1, warehouse 01 and work order 100,
  // which belongs to client C1.
  exec("INSERT INTO Y00IV (CODIGO, PORIVA, IVACOMUNITARIO) VALUES (21, 21, 'F')");
  exec(
      "INSERT INTO Y0003 (CODIGO, ALMACEN, PROVEEDOR, PULTCOMPRA, IVA, RAEE, SIGAUS) "
      "VALUES ('A1', '01', 'PROV1', 4.5, 21, 'S', 'N')");
  exec("INSERT INTO Y0001 (CODIGO, NOMBRE, SINIVA) VALUES ('C1', 'Cliente', 'N')");
  exec("INSERT INTO Y000O (AUTOI, CLIENTE) VALUES (100, 'C1')");
  outbound::Client client(fake_.Url(), "Acme", home_.Dir(), 10s);

  // Ids and descriptions carry the trial number, so each trial's rows can be told apart in the
  // table. Doubled braces are fmt's escape for a literal brace.
  auto queue = [&](int trial) {
    for (int i = 0; i < kItems; ++i) {
      fake_.AddQueueItem(fmt::format(
          R"({{"id":"t{0}-q{1}","table_name":"order_lines","record_id":"t{0}-r{1}",)"
          R"("action":"upsert","payload":{{"work_order_firebird_id":100,"chapter_firebird_id":5,)"
          R"("article_firebird_id":"A1","warehouse":"01","quantity":1,"unit_price":10,)"
          R"("description":"t{0}-r{1}"}}}})",
          trial, i));
    }
  };
  auto runOnce = [&](firebird::Connection& fb) {
    auto e = outbound::NewEngine(fb, BRISVANE_EXAMPLE_MAPPINGS);
    EXPECT_TRUE(e.has_value());
    return outbound::RunSync(client, *e);
  };
  // Rows per record of a trial: each must be there exactly once.
  auto check = [&](int trial) {
    std::map<std::string, int> rows;
    // Reads over the direct connection, which no cut touches. The dash after the number keeps
    // trial 1 from also matching a trial 10.
    auto q = direct_->Query(fmt::format(
        "SELECT CAST(DESCRIPCION AS VARCHAR(200)) FROM Y000Y WHERE DESCRIPCION STARTING WITH "
        "'t{}-'",
        trial));
    EXPECT_TRUE(q.has_value());
    if (!q) return;
    std::vector<Value> vals;
    while ((*q)->Next()) {
      EXPECT_TRUE((*q)->Scan(vals).has_value());
      const Value& v = vals.at(0);
      // The text may arrive as raw bytes or as another value type; both must yield the same key
      // for the lookup below.
      rows[v.IsBytes() ? v.AsBytes().data : ToText(v)]++;
    }
    long dup = 0, lost = 0;
    for (int i = 0; i < kItems; ++i) {
      // A missing description reads as 0 and counts as lost, while three rows with the same
      // description count as two duplicates.
      int n = rows[fmt::format("t{}-r{}", trial, i)];
      if (n == 0) ++lost;
      if (n > 1) dup += n - 1;
    }
    figures().DuplicateInserts += dup;
    figures().RowsLost += lost;
    EXPECT_EQ(dup, 0);
    EXPECT_EQ(lost, 0);
  };

  uint64_t opening = 0;
  // Trial 0 runs uncut to measure the traffic. Later trials queue the same number of items, so
  // fractions of this measure land inside their work too.
  queue(0);
  auto fb = open(ProxyRule{}, &opening);
  ASSERT_TRUE(fb);
  const uint64_t start = proxy_->ClientBytes();
  ASSERT_TRUE(runOnce(*fb).has_value());
  const uint64_t whole = proxy_->ClientBytes() - start;
  (void)fb->Close();
  check(0);

  for (int k = 1; k <= kCuts; ++k) {
    SCOPED_TRACE(fmt::format("cut {} of {}", k, kCuts));
    figures().Scenarios++;
    queue(k);
    auto cut = open(cutAfter(opening + whole * k / (kCuts + 1)));
    ASSERT_TRUE(cut);
    {
      Lines log;
      auto st = runOnce(*cut);
      // The lost link fails the run once (the company's ✗), not item after item.
      EXPECT_EQ(log.CountStarting("Outbound sync failed for item "), 1u);
      // This has to stop the test on success, because the next check reads the error, which exists
      // only on failure.
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().message().starts_with(
          "outbound batch stopped early: lost the Firebird connection: "))
          << st.error().message();
    }
    (void)cut->Close();
    // Up to three healthy runs may drain the queue, stopping once nothing is pending. Their own
    // results are ignored: the empty queue and the row count afterwards decide, and the latter
    // shows an item applied again by a retry as a duplicate.
    for (int attempt = 0; attempt < 3 && !fake_.PendingQueueIds().empty(); ++attempt) {
      auto healthy = open(ProxyRule{});
      ASSERT_TRUE(healthy);
      (void)runOnce(*healthy);
      (void)healthy->Close();
    }
    EXPECT_TRUE(fake_.PendingQueueIds().empty());
    check(k);
  }
}

}  // namespace
}  // namespace brisvane::fault
