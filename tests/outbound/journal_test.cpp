// Effectively-once apply against the ERP schema and the fake backend: lost acknowledgements,
// a record created and corrected before the backend knows its key, and a journal that
// cannot be read or written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "db_fixture.hpp"
#include "fake_backend.hpp"
#include "outbound/internal.hpp"
#include "platform/platform.hpp"
#include "temp_home.hpp"
#include "test_helpers.hpp"

namespace brisvane::outbound {
namespace {

using namespace std::chrono_literals;
using testing::ErpDatabase;
using testing::LogCapture;
using testsupport::FakeBackend;
using testsupport::Reply;

// Builds a queue item as JSON text; doubled braces are fmt's escape for a single one. `extra` is
// pasted directly after unit_price, so it must be empty or start with a comma, and the arguments
// are not escaped. The payload has no firebird_id unless `extra` supplies one, which leaves the
// journal as the only source of a record's key.
std::string orderLine(std::string_view id, std::string_view record, std::string_view action,
                      int quantity, std::string_view extra = "") {
  return fmt::format(
      R"({{"id":"{}","table_name":"order_lines","record_id":"{}","action":"{}","payload":)"
      R"({{"work_order_firebird_id":100,"chapter_firebird_id":5,"article_firebird_id":"A1",)"
      R"("warehouse":"01","quantity":{},"unit_price":10{}}}}})",
      id, record, action, quantity, extra);
}

// Gives a test an ERP database with the rows an order line refers to, a fake backend, a temporary
// home for token and journal, and an engine with the example mappings. Tests queue items on fake_,
// call run(), then compare the rows, the acknowledgements and the journal file.
class OutboundJournal : public ErpDatabase {
 protected:
  void SetUp() override {
    ErpDatabase::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFailure()) return;
    // These rows match what orderLine refers to: article A1 in warehouse 01, and work order 100,
    // whose client is C1. The article's IVA 21 in turn needs the Y00IV row.
    exec("INSERT INTO Y00IV (CODIGO, PORIVA, IVACOMUNITARIO) VALUES (21, 21, 'F')");
    exec(
        "INSERT INTO Y0003 (CODIGO, ALMACEN, PROVEEDOR, PULTCOMPRA, IVA, RAEE, SIGAUS) "
        "VALUES ('A1', '01', 'PROV1', 4.5, 21, 'S', 'N')");
    exec("INSERT INTO Y0001 (CODIGO, NOMBRE, SINIVA) VALUES ('C1', 'Cliente', 'N')");
    exec("INSERT INTO Y000O (AUTOI, CLIENTE) VALUES (100, 'C1')");
    testing::StoreToken(fake_, "Acme", home_.Dir());
    auto e = NewEngine(db(), BRISVANE_EXAMPLE_MAPPINGS);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    engine_ = std::move(*e);
  }
  // Makes one full pass: fetch, apply, acknowledge. Calling it twice in a test stands for two
  // successive syncs that share the journal file.
  Status run() { return RunSync(client_, engine_); }
  // Gives "" when the file cannot be read, so a check that some text is absent also passes without
  // a journal. Pair it with a check for text that must be present.
  std::string journalText() {
    auto path = JournalPath(home_.Dir(), "Acme");
    auto text = platform::read_file(*path);
    return text ? *text : "";
  }

  // The order of declaration matters: client_ is built from the address of fake_ and the directory
  // of home_, so both must come before it.
  testsupport::TempHome home_;
  FakeBackend fake_;
  Client client_{fake_.Url(), "Acme", home_.Dir(), 10s};
  Engine engine_;
};

TEST_F(OutboundJournal, LostAcknowledgementDoesNotApplyTheItemAgain) {
  fake_.AddQueueItem(orderLine("q1", "r1", "upsert", 3));
  Reply gatewayError;
  gatewayError.status = 502;
  gatewayError.Body = "bad gateway";
  // Only the first acknowledgement gets this reply; the one of the second run is answered
  // normally.
  fake_.once("POST", "/api/v1/sync/outbound/ack", gatewayError);
  auto st = run();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "backend returned status 502: bad gateway");
  // The row is committed and the outcome recorded before the acknowledgement is sent, so both are
  // there although the run failed.
  EXPECT_EQ(count("Y000Y"), 1);
  EXPECT_NE(journalText().find("\"q1\""), std::string::npos);

  // The backend hands the item out again; it is acknowledged with its recorded key.
  {
    LogCapture log;
    ASSERT_TRUE(run().has_value());
    EXPECT_TRUE(log.contains(
        "Outbound item q1 (order_lines) was applied before; acknowledging its recorded outcome"));
  }
  EXPECT_EQ(count("Y000Y"), 1);
  // Two acknowledgements were sent, but the one answered with 502 is not counted among the
  // accepted ones.
  auto acks = fake_.Acks();
  ASSERT_EQ(acks.size(), 1u);
  // The item was not applied again, so firebird_id "1" comes from the journal. An empty retry list
  // is sent as null.
  EXPECT_EQ(acks[0].Body,
            R"({"done":["q1"],"retry":null,"resolved":[{"queue_id":"q1","table":"order_lines",)"
            R"("record_id":"r1","firebird_id":"1"}]})");
  EXPECT_TRUE(fake_.PendingQueueIds().empty());
  // Acknowledged ids leave the journal; the record's key stays for later corrections.
  EXPECT_EQ(journalText().find("\"q1\""), std::string::npos);
  EXPECT_NE(journalText().find("\"r1\""), std::string::npos);
}

TEST_F(OutboundJournal, CreateAndCorrectionInOneBatchMakeOneRow) {
  // Neither item carries a firebird_id. The second must find the key that the first one's insert
  // produced within the same batch, or r1 would end up with two rows.
  fake_.AddQueueItem(orderLine("q1", "r1", "upsert", 1));
  fake_.AddQueueItem(orderLine("q2", "r1", "upsert", 5, R"(,"description":"corregida")"));
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(count("Y000Y"), 1);
  EXPECT_EQ(testing::Shown(one("SELECT CANTIDAD FROM Y000Y WHERE AUTOI = 1")), "5");
  EXPECT_EQ(testing::Shown(one("SELECT DESCRIPCION FROM Y000Y WHERE AUTOI = 1")), "corregida");
  auto acks = fake_.Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].Done, (std::vector<std::string>{"q1", "q2"}));
  ASSERT_EQ(acks[0].Resolved.size(), 2u);
  // The correction is reported with the same key as the insert, 1, so both queue ids resolve to
  // one row.
  EXPECT_EQ(acks[0].Resolved[1].at("firebird_id"), Value("1"));
}

TEST_F(OutboundJournal, LaterItemsWithoutKeyReachTheInsertedRow) {
  fake_.AddQueueItem(orderLine("q1", "r1", "upsert", 1));
  ASSERT_TRUE(run().has_value());
  // Queued before the backend learned the key: no firebird_id.
  fake_.AddQueueItem(orderLine("q2", "r1", "upsert", 7));
  // A record without a key in the journal gets its own row, so the count becomes 2 while q2
  // changes row 1 to quantity 7.
  fake_.AddQueueItem(orderLine("q3", "r2", "upsert", 2));
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(count("Y000Y"), 2);
  EXPECT_EQ(testing::Shown(one("SELECT CANTIDAD FROM Y000Y WHERE AUTOI = 1")), "7");

  // The payload is empty, so the row to delete can only be found through the key held for r1.
  fake_.AddQueueItem(
      R"({"id":"q4","table_name":"order_lines","record_id":"r1","action":"delete","payload":{}})");
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(count("Y000Y"), 1);
  // AUTOI equals 1 in a matching row, so null means that no row matched; the remaining row is the
  // one of r2.
  EXPECT_TRUE(one("SELECT AUTOI FROM Y000Y WHERE AUTOI = 1").IsNull());
}

TEST_F(OutboundJournal, UnreadableJournalStopsTheRunBeforeFetching) {
  auto path = JournalPath(home_.Dir(), "Acme");
  ASSERT_TRUE(path.has_value());
  // Truncated JSON is placed at the path the engine itself uses for this home and tenant.
  ASSERT_TRUE(platform::write_file(*path, "{\"items\":", 0600).has_value());
  fake_.AddQueueItem(orderLine("q1", "r1", "upsert", 1));
  auto st = run();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("failed to decode outbound journal " + *path + ": "))
      << st.error().message();
  // The journal is opened before the queue is requested, so no item is taken that could not be
  // checked against earlier outcomes.
  EXPECT_EQ(fake_.count("GET", "/api/v1/sync/outbound"), 0u);
  EXPECT_EQ(count("Y000Y"), 0);
}

// Outcomes that cannot be recorded would not survive a crash: nothing of the batch is
// committed, and every applied item is answered retry.
TEST_F(OutboundJournal, UnwritableJournalCommitsNothingAndRetriesTheBatch) {
  // This directory is never created. Open accepts a missing file as an empty journal, so the
  // failure only comes when the batch's outcomes are written.
  const std::string dir = (home_.path() / "gone").string();
  auto j = Journal::Open(dir + "/journal.json", 0);
  ASSERT_TRUE(j.has_value());
  // The engine now uses this journal instead of the one under home_, as the path in the expected
  // error shows.
  engine_.journal = &*j;
  fake_.AddQueueItem(orderLine("q1", "r1", "upsert", 1));
  fake_.AddQueueItem(orderLine("q2", "r2", "upsert", 1));
  auto st = run();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(
      st.error().message().starts_with("outbound batch stopped early: failed to write "
                                       "outbound journal " +
                                       dir + "/journal.json: "))
      << st.error().message();
  EXPECT_EQ(count("Y000Y"), 0);
  // The run fails, yet it still sends an acknowledgement, so the backend learns that q1 and q2 are
  // to be handed out again.
  auto acks = fake_.Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_TRUE(acks[0].Done.empty());
  EXPECT_EQ(acks[0].Retry, (std::vector<std::string>{"q1", "q2"}));
  EXPECT_EQ(fake_.PendingQueueIds(), (std::vector<std::string>{"q1", "q2"}));
}

// Within one batch a repeated id is not taken for an item applied earlier: r1 is inserted, r2 is
// inserted, then r1 is corrected from 1 to 5. The acknowledgement lists q1 a single time.
TEST_F(OutboundJournal, RepeatedQueueIdIsAppliedEachTimeAndAcknowledgedOnce) {
  fake_.AddQueueItem(orderLine("q1", "r1", "upsert", 1));
  fake_.AddQueueItem(orderLine("q1", "r2", "upsert", 2));
  fake_.AddQueueItem(orderLine("q1", "r1", "upsert", 5));
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(count("Y000Y"), 2);
  EXPECT_EQ(testing::Shown(one("SELECT CANTIDAD FROM Y000Y WHERE AUTOI = 1")), "5");
  EXPECT_EQ(testing::Shown(one("SELECT CANTIDAD FROM Y000Y WHERE AUTOI = 2")), "2");
  auto acks = fake_.Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].Done, (std::vector<std::string>{"q1"}));
  EXPECT_TRUE(acks[0].Retry.empty());
}

TEST_F(OutboundJournal, UnreadableItemIsRetriedAndTheOthersApplied) {
  fake_.AddQueueItem(orderLine("q1", "r1", "upsert", 1));
  // The byte 0xE9 is é in Latin-1 and is not valid UTF-8 when a quote follows. The item's id and
  // table are still recovered, which is what allows a retry answer for it alone.
  fake_.AddQueueItem(
      "{\"id\":\"q2\",\"table_name\":\"order_lines\",\"record_id\":\"r2\",\"action\":"
      "\"upsert\",\"payload\":{\"description\":\"caf\xe9\"}}");
  fake_.AddQueueItem(orderLine("q3", "r3", "upsert", 3));
  LogCapture log;
  ASSERT_TRUE(run().has_value());
  EXPECT_TRUE(
      log.contains("✗ Outbound item q2 (order_lines) cannot be read, answered retry: invalid "
                   "UTF-8 in the item"));
  EXPECT_EQ(count("Y000Y"), 2);
  auto acks = fake_.Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].Done, (std::vector<std::string>{"q1", "q3"}));
  EXPECT_EQ(acks[0].Retry, (std::vector<std::string>{"q2"}));
}

// The database was restored from a copy older than a key the journal holds: the correction
// finds no row and is inserted instead.
TEST_F(OutboundJournal, KeyOfARowGoneAfterARestoreBecomesAnInsert) {
  fake_.AddQueueItem(orderLine("q1", "r1", "upsert", 1));
  ASSERT_TRUE(run().has_value());
  // Emptying the table imitates the older copy: the journal still maps r1 to row 1, which no
  // longer exists.
  exec("DELETE FROM Y000Y");
  fake_.AddQueueItem(orderLine("q2", "r1", "upsert", 7));
  {
    LogCapture log;
    ASSERT_TRUE(run().has_value());
    EXPECT_TRUE(
        log.contains("⚠ Outbound item q2 (order_lines): row 1 of record r1 no longer "
                     "exists; inserting it again"));
  }
  EXPECT_EQ(count("Y000Y"), 1);
  EXPECT_EQ(testing::Shown(one("SELECT CANTIDAD FROM Y000Y")), "7");
  auto acks = fake_.Acks();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[1].Done, (std::vector<std::string>{"q2"}));
  // The new row's key is reported again, so the backend can replace the one it was given for q1.
  ASSERT_EQ(acks[1].Resolved.size(), 1u);
  // A key given by the backend itself is not second-guessed: an update of no row stays one.
  fake_.AddQueueItem(orderLine("q3", "r9", "upsert", 4, R"(,"firebird_id":"999")"));
  ASSERT_TRUE(run().has_value());
  // The update for key 999 matches nothing and r9 is not inserted, so only the row of r1 is there.
  EXPECT_EQ(count("Y000Y"), 1);
}

// A batch prepared and then cut off from its process stays in limbo; the next run commits it
// when its outcomes were recorded and rolls it back when they were not.
TEST_F(OutboundJournal, BatchLeftInLimboIsSettledAgainstTheJournal) {
  for (const bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "recorded" : "not recorded");
    // The first round leaves its committed row behind; without this delete the second round would
    // not count zero.
    exec("DELETE FROM Y000Y");
    auto path = JournalPath(home_.Dir(), "Acme");
    ASSERT_TRUE(path.has_value());
    auto j = Journal::Open(*path, 0);
    ASSERT_TRUE(j.has_value());
    const std::string name = recorded ? "batch-recorded" : "batch-lost";
    {
      // The batch needs a connection of its own, because its attachment is cut off below while
      // db() must go on working.
      auto other = firebird::NewConnection(dsn());
      ASSERT_TRUE(other.has_value());
      // The id is read while the connection is alive, since it is the only way to name this
      // attachment when deleting it.
      int64_t attachment = 0;
      ASSERT_TRUE((*other)
                      ->QueryRow("SELECT CURRENT_CONNECTION FROM RDB$DATABASE")
                      .Scan(attachment)
                      .has_value());
      auto tx = (*other)->Begin();
      ASSERT_TRUE(tx.has_value());
      ASSERT_TRUE((*other)->Exec("INSERT INTO Y000Y (AUTOI, CANTIDAD) VALUES (42, 1)").has_value());
      // The description carries the batch name and the journal's path. That ties the prepared
      // transaction to this journal when a later run looks through what is in limbo.
      ASSERT_TRUE((*tx)->Prepare(BatchDescription(name, "Acme", *j, {"q1"})).has_value());
      // This entry is the only difference between the rounds: with it the next run commits the
      // batch, without it the run rolls it back.
      if (recorded) j->AddPrepared(name, 0);
      ASSERT_TRUE(j->Save().has_value());
      // The process "dies": its attachment is gone, the prepared transaction stays.
      exec(fmt::format("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = {}", attachment));
    }
    LogCapture log;
    ASSERT_TRUE(run().has_value());
    const std::string want =
        recorded ? " left in limbo by an interrupted run: committed, its outcomes were recorded"
                 : " left in limbo by an interrupted run: rolled back, nothing was recorded";
    // The text between start and end names the transaction and differs from run to run, so only
    // both ends are matched. Exactly one line shows that the batch was settled once.
    EXPECT_EQ(std::ranges::count_if(log.lines,
                                    [&](const std::string& l) {
                                      return l.starts_with("Outbound transaction ") &&
                                             l.ends_with(want);
                                    }),
              1);
    EXPECT_EQ(count("Y000Y"), recorded ? 1 : 0);
    auto limbo = db().LimboTransactions();
    ASSERT_TRUE(limbo.has_value());
    // Other transactions in limbo may exist in the database; only those that carry this journal's
    // path must be gone.
    for (const auto& t : *limbo) {
      EXPECT_EQ(t.Description.find(*path), std::string::npos) << t.Description;
    }
  }
}

}  // namespace
}  // namespace brisvane::outbound
