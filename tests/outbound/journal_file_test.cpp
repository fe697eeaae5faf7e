// The journal file: what is recorded comes back, acknowledged ids leave, old entries age out.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "outbound/journal.hpp"
#include "platform/platform.hpp"
#include "test_helpers.hpp"

namespace brisvane::outbound {
namespace {

TEST(OutboundJournalFile, RecordsAcknowledgesAndAgesOut) {
  testing::ScratchDir dir("journal");
  const std::string path = dir.file("j.json");
  const int64_t t0 = 1'700'000'000;
  {
    // The inner block destroys this journal before the file is opened again, so what the second
    // Open sees can only have come from disk.
    auto j = Journal::Open(path, t0);
    ASSERT_TRUE(j.has_value()) << j.error().message();
    ASSERT_TRUE(j->Record("q1", {"done", "order_lines", "r1", "12", t0}).has_value());
    ASSERT_TRUE(j->Record("q2", {"retry", "order_lines", "r2", "", t0}).has_value());
    ASSERT_TRUE(j->Record("q3", {"done", "time_entries", "r3", "", t0 + 100}).has_value());
  }
  auto text = platform::read_file(path);
  ASSERT_TRUE(text.has_value());
  // The whole text is compared, so this fixes the format: sorted names and two-space indentation.
  // Only q1 was recorded with a firebird_id, so only r1 gets an entry under "keys"; r2 and r3
  // appear as items alone.
  EXPECT_EQ(*text, R"({
  "items": {
    "q1": {
      "at": 1700000000,
      "firebird_id": "12",
      "outcome": "done",
      "record_id": "r1",
      "table": "order_lines"
    },
    "q2": {
      "at": 1700000000,
      "firebird_id": "",
      "outcome": "retry",
      "record_id": "r2",
      "table": "order_lines"
    },
    "q3": {
      "at": 1700000100,
      "firebird_id": "",
      "outcome": "done",
      "record_id": "r3",
      "table": "time_entries"
    }
  },
  "keys": {
    "order_lines": {
      "r1": {
        "acked": false,
        "at": 1700000000,
        "firebird_id": "12"
      }
    }
  }
})");

  auto j = Journal::Open(path, t0 + 10);
  ASSERT_TRUE(j.has_value()) << j.error().message();
  ASSERT_NE(j->Find("q1"), nullptr);
  EXPECT_EQ(j->Find("q1")->FirebirdID, "12");
  EXPECT_EQ(j->KeyFor("order_lines", "r1", t0 + 10), "12");
  EXPECT_EQ(j->KeyFor("order_lines", "r2", t0 + 10), std::nullopt);
  // A key belongs to table and record together: r1 is known under order_lines, but not under
  // time_entries.
  EXPECT_EQ(j->KeyFor("time_entries", "r1", t0 + 10), std::nullopt);
  // An id the journal does not hold is no error. q2 leaves as well, although its outcome was
  // retry, so only q3 remains.
  ASSERT_TRUE(j->Acknowledged({"q1", "q2", "unknown"}).has_value());
  EXPECT_EQ(j->ItemCount(), 1u);

  // A week after their last use, entries are dropped; the key was renewed at t0 + 10.
  auto later = Journal::Open(path, t0 + kKeyLifetime.count() + 5);
  ASSERT_TRUE(later.has_value());
  // At this time q3 is kKeyLifetime - 95 seconds old and the key of r1 kKeyLifetime - 5, so both
  // are still inside the limit.
  EXPECT_EQ(later->ItemCount(), 1u);  // q3, recorded at t0 + 100
  EXPECT_EQ(later->KeyFor("order_lines", "r1", 0), "12");
  // Now q3 is kKeyLifetime + 100 seconds old and the key kKeyLifetime + 190, so both go.
  auto muchLater = Journal::Open(path, t0 + kKeyLifetime.count() + 200);
  ASSERT_TRUE(muchLater.has_value());
  EXPECT_EQ(muchLater->ItemCount(), 0u);
  EXPECT_EQ(muchLater->KeyFor("order_lines", "r1", 0), std::nullopt);
}

// The journal stays bounded: a key the backend has taken leaves once unused for the
// redelivery window; one it has not taken stays whatever its age, as any later item may need
// it.
TEST(OutboundJournalFile, AcknowledgedKeysLeaveAfterTheRedeliveryWindow) {
  testing::ScratchDir dir("journal-window");
  const std::string path = dir.file("j.json");
  const int64_t t0 = 1'700'000'000;
  const std::chrono::seconds day = std::chrono::hours(24);
  {
    // The third argument replaces the default redelivery window, which puts the boundary one day
    // after the acknowledgement.
    auto j = Journal::Open(path, t0, day);
    ASSERT_TRUE(j.has_value()) << j.error().message();
    std::vector<std::string> acked;
    for (int i = 0; i < 2000; ++i) {
      acked.push_back(fmt::format("q{}", i));
      // Entry i belongs to record r{i} and carries key i + 1, which is why r5 is looked up as "6"
      // below.
      j->Put(acked.back(),
             {"done", "order_lines", fmt::format("r{}", i), std::to_string(i + 1), t0});
    }
    // This id is left out of the acked list, so its key stays unacknowledged.
    j->Put("q-lost", {"done", "order_lines", "r-lost", "9999", t0});
    ASSERT_TRUE(j->Save().has_value());
    ASSERT_TRUE(j->Acknowledged(acked, t0 + 60).has_value());
  }
  // The acknowledgement at t0 + 60 restarts the clock. A key exactly one day old is kept; one
  // second later, at t0 + 61 + day, it is dropped.
  auto within = Journal::Open(path, t0 + 60 + day.count(), day);
  ASSERT_TRUE(within.has_value());
  EXPECT_EQ(within->KeyFor("order_lines", "r5", 0), "6");

  auto after = Journal::Open(path, t0 + 61 + day.count(), day);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->KeyFor("order_lines", "r5", 0), std::nullopt);
  EXPECT_EQ(after->KeyFor("order_lines", "r-lost", 0), "9999");
  // Items age out even when unacknowledged: q-lost is gone here, while the key it left for r-lost
  // is still found.
  EXPECT_EQ(after->ItemCount(), 0u);
  // Saving writes back only what Open kept. 200 bytes hold the one remaining key but not traces of
  // the 2000 acknowledged ones.
  ASSERT_TRUE(after->Save().has_value());
  EXPECT_LT(platform::read_file(path)->size(), 200u) << *platform::read_file(path);
}

TEST(OutboundJournalFile, BadFilesAreReportedAndLeftAlone) {
  testing::ScratchDir dir("journal-bad");
  // In order: a root that is no object, an outcome that is not known, a key entry that is a
  // number, and JSON that is cut short.
  for (const char* bad : {"[1]", "{\"items\":{\"q\":{\"outcome\":\"maybe\"}}}",
                          "{\"keys\":{\"t\":{\"r\":5}}}", "{\"items\":"}) {
    dir.Write("j.json", bad);
    auto j = Journal::Open(dir.file("j.json"), 0);
    ASSERT_FALSE(j.has_value()) << bad;
    EXPECT_TRUE(j.error().message().starts_with("failed to decode outbound journal "))
        << j.error().message();
    EXPECT_EQ(*platform::read_file(dir.file("j.json")), bad);
  }
  // An empty file is no decoding error; it opens as a journal.
  dir.Write("j.json", "");
  EXPECT_TRUE(Journal::Open(dir.file("j.json"), 0).has_value());
}

}  // namespace
}  // namespace brisvane::outbound
