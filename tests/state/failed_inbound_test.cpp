#include "state/failed_inbound.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/json.hpp"
#include "core/time.hpp"
#include "support/test_env.hpp"

namespace brisvane::state {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stores under the home folder the environment names, as the agent finds it.
Result<std::unique_ptr<FailedInbound>> NewFailedInbound(std::string_view fileName) {
  BV_TRY_ASSIGN(StateDir dir, StateDir::AtHome(), "failed to get home dir");
  return state::NewFailedInbound(dir, fileName);
}
Result<std::unique_ptr<FailedInbound>> NewDefaultFailedInbound() {
  return NewFailedInbound(FailedInboundFileName("", false));
}

class FailedInboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::path(::testing::TempDir()) /
            ("state-" + std::to_string(brisvane::testsupport::Pid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    brisvane::testsupport::SetHome(home_.string());
    auto s = NewDefaultFailedInbound();
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path file() const { return home_ / ".brisvane" / "failed_inbound.json"; }
  void put(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }

  fs::path home_;
  std::unique_ptr<FailedInbound> store_;
};

Row client(double id, const char* name) {
  return Row{{"id", Value(id)}, {"name", Value(name)}};
}

// Rows as the store takes them: one compact JSON object each.
std::vector<std::string> texts(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) {
    auto t = json::Encode(Value(r));
    EXPECT_TRUE(t);
    out.push_back(t ? *t : std::string());
  }
  return out;
}

Row rowOf(const std::string& text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v && v->kind() == Value::Kind::row) << text;
  return v && v->kind() == Value::Kind::row ? v->AsRow() : Row{};
}

TEST_F(FailedInboundTest, AddWithoutFileWritesTheGoldenFormat) {
  EXPECT_EQ(store_->Path(), file().string());
  EXPECT_FALSE(fs::exists(file()));  // making the store does not touch the file
  auto empty = store_->Load();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  Row typed{{"name", Value("Núñez <&>")},
            {"amount", Value(Decimal{1250, 2})},
            {"count", Value(Int{3, 32})},
            {"active", Value(true)},
            {"note", Value()},
            {"when", Value(Timestamp{1740783600, 0, 3600})},
            {"ratio", Value(0.25)}};
  SetClockForTesting([] { return SysTime(std::chrono::seconds(1740783600)); });
  ASSERT_TRUE(store_->AddRows("vessels", texts({Row{{"id", Value(Int{1, 64})}}})));
  ASSERT_TRUE(store_->AddRows("clients", texts({typed, Row{}}), {"name too long"}));
  SetClockForTesting(nullptr);
  EXPECT_EQ(slurp(file()), slurp("golden/failed_inbound.json"));
#if !defined(_WIN32)  // Windows has no mode bits
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms(0644));
#endif
  // Nothing but the file is left in the folder (the replace went through a temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(home_ / ".brisvane"), fs::directory_iterator()),
            1);

  // Read back: numbers as floats, decimals and timestamps as text, all equal by text form.
  auto back = store_->Load();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->at("clients").Rows.size(), 2u);
  const Row r = rowOf(back->at("clients").Rows[0]);
  EXPECT_EQ(r.at("count"), Value(3.0));
  EXPECT_EQ(r.at("amount"), Value("12.5"));
  EXPECT_EQ(r.at("when"), Value("2025-03-01T00:00:00+01:00"));
  EXPECT_TRUE(mapsEqual(r, typed));
}

TEST_F(FailedInboundTest, RowEquality) {
  struct Case {
    Row A, B;
    bool Equal;
  } cases[] = {
      {{{"id", Value(5)}}, {{"id", Value(5.0)}}, true},
      {{{"id", Value("5")}}, {{"id", Value(Int{5, 16})}}, true},
      {{{"id", Value(Decimal{500, 2})}}, {{"id", Value("5")}}, true},
      {{{"id", Value("5.0")}}, {{"id", Value(5.0)}}, false},
      {{{"id", Value()}}, {{"id", Value()}}, true},
      {{{"id", Value()}}, {{"id", Value("<nil>")}}, false},
      {{{"id", Value("")}}, {{"id", Value()}}, false},
      {{{"id", Value(1)}}, {{"id", Value(1)}, {"x", Value(1)}}, false},
      {{{"id", Value(1)}, {"y", Value(1)}}, {{"id", Value(1)}, {"x", Value(1)}}, false},
      {{{"big", Value(Int{9007199254740993, 64})}}, {{"big", Value(9007199254740992.0)}}, false},
      {{}, {}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(mapsEqual(cases[i].A, cases[i].B), cases[i].Equal) << i;
    EXPECT_EQ(mapsEqual(cases[i].B, cases[i].A), cases[i].Equal) << i;
  }
  EXPECT_TRUE(
      containsRow({client(1, "a"), client(2, "b")}, Row{{"id", Value("2")}, {"name", Value("b")}}));
  EXPECT_FALSE(containsRow({}, Row{}));
}

TEST_F(FailedInboundTest, RowsRejectedAgainAreKeptOnceAndRemovedTogether) {
  // The same row rejected on two runs, and twice within one call.
  ASSERT_TRUE(store_->AddRows("clients", texts({client(1, "a"), client(2, "b"), client(1, "a")})));
  ASSERT_TRUE(
      store_->AddRows("clients", texts({Row{{"id", Value(Int{1, 64})}, {"name", Value("a")}}})));
  ASSERT_TRUE(store_->AddRows("vessels", texts({client(9, "v")})));
  auto c = store_->Load();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->at("clients").Rows.size(), 2u);

  // A file written by an older agent may still hold copies: all of them go together.
  FailedCollection dup = *c;
  dup["clients"].Rows.push_back(texts({client(1, "a")})[0]);
  ASSERT_TRUE(store_->Save(dup));
  ASSERT_TRUE(
      store_->RemoveRows("clients", texts({Row{{"id", Value("1")}, {"name", Value("a")}}})));
  c = store_->Load();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->at("clients").Rows.size(), 1u);
  EXPECT_EQ(rowOf(c->at("clients").Rows[0]).at("name"), Value("b"));

  // The last row of a table takes its entry with it; the other table stays.
  ASSERT_TRUE(store_->RemoveRows("clients", texts({client(2, "b")})));
  c = store_->Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->count("clients"), 0u);
  EXPECT_EQ(c->at("vessels").Rows.size(), 1u);
  ASSERT_TRUE(store_->RemoveRows("vessels", texts({client(9, "v")})));
  EXPECT_EQ(slurp(file()), "{}");
}

// Each kept row carries the backend's last text and the cycles that rejected it: a store object
// lives for one cycle, so a row rejected by the retry and by the table's push in the same
// cycle counts once. Files of older versions, without the details, still read.
TEST_F(FailedInboundTest, RejectionDetailsFollowTheirRows) {
  put(R"({"clients": {"rows": [{"id": 1}, {"id": 2}, {"id": 3}]}})");
  int64_t now = 1000;
  SetClockForTesting([&] { return SysTime(std::chrono::seconds(now)); });
  {
    FailedInbound cycle(file().string());
    ASSERT_TRUE(cycle.AddRows("clients", {R"({"id":2})", R"({"id":4})"}, {"bad 2", "bad 4"}));
    now = 1010;
    ASSERT_TRUE(cycle.AddRows("clients", {R"({"id":4})"}, {"worse 4"}));
  }
  now = 2000;
  {
    FailedInbound cycle(file().string());
    // No text this time: the last one known stays.
    ASSERT_TRUE(cycle.AddRows("clients", {R"({"id":4})"}));
    ASSERT_TRUE(cycle.RemoveRows("clients", {R"({"id":1})"}));
  }
  SetClockForTesting(nullptr);

  const std::string text = slurp(file());
  auto fast = DecodeFailedCollection(text);
  auto full = DecodeFailedCollectionInFull(text);
  ASSERT_TRUE(fast && full) << text;
  for (const FailedCollection* c : {&*fast, &*full}) {
    const TableFailed& tf = c->at("clients");
    ASSERT_EQ(tf.Rows, (std::vector<std::string>{R"({"id":2})", R"({"id":3})", R"({"id":4})"}));
    EXPECT_EQ(tf.RejectionAt(0), (RowRejection{"bad 2", 1, 1000, 1000}));
    EXPECT_EQ(tf.RejectionAt(1), RowRejection{});  // kept by an older version
    EXPECT_EQ(tf.RejectionAt(2), (RowRejection{"worse 4", 2, 1000, 2000}));
  }

  // Details that do not fit (too many, of the wrong kind) never cost a row.
  put(R"({"t": {"rejections": [{"cycles": "x"}, null, {"cycles": 1}], "rows": [{"id": 1}]}})");
  for (auto c :
       {DecodeFailedCollection(slurp(file())), DecodeFailedCollectionInFull(slurp(file()))}) {
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->at("t").Rows, std::vector<std::string>{R"({"id":1})"});
    EXPECT_EQ(c->at("t").RejectionAt(0), RowRejection{});
  }
}

// A kept row is pushed again as it was pushed: integers beyond 2^53 keep every digit in the
// file and read back, and rows that differ only there stay two rows.
TEST_F(FailedInboundTest, BigIntegersKeepEveryDigit) {
  ASSERT_TRUE(
      store_->AddRows("t", {R"({"id":9007199254740993})", R"({"id":9007199254740992})",
                            R"({"id":-9223372036854775808,"n":[1.50,12345678901234567]})"}));
  const std::vector<std::string> want = {
      R"({"id":9007199254740993})", R"({"id":9007199254740992})",
      R"({"id":-9223372036854775808,"n":[1.5,12345678901234567]})"};
  auto c = store_->Load();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->at("t").Rows, want);
  const std::string text = slurp(file());
  EXPECT_NE(text.find("\"id\": 9007199254740993\n"), std::string::npos) << text;
  auto full = DecodeFailedCollectionInFull(text);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->at("t").Rows, want);

  ASSERT_TRUE(store_->RemoveRows("t", {R"({"id":9007199254740993})"}));
  c = store_->Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->at("t").Rows, std::vector<std::string>(want.begin() + 1, want.end()));
}

TEST_F(FailedInboundTest, HandWrittenFilesReadAsAFullDecodeReadsThem) {
  // Each row comes back in the compact form we push: keys in byte order without repeats,
  // strings re-escaped, numbers as 64-bit floats, nested objects in key order.
  put(R"({"clients": {"note": [1, {"x": null}], "rows": [
        {"b": 1.50, "a": "\u00e9\/<", "b": 2e0},
        null,
        {"n": {"z": 1, "y": [1.0, true]}, "id": -0}
      ]}, "vessels": {"rows": [{"id": 1}]}, "vessels": {"rows": [{"id": 2}]}} trailing)");
  auto c = store_->Load();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->at("clients").Rows,
            (std::vector<std::string>{R"({"a":"é/\u003c","b":2})", "{}",
                                      R"({"id":0,"n":{"y":[1,true],"z":1}})"}));
  EXPECT_EQ(c->at("vessels").Rows, std::vector<std::string>{R"({"id":2})"});

  // The one-pass reading and the full decode agree on every text either of them reads.
  for (const std::string& text :
       {slurp(file()), std::string(R"({"t": {"rows": [{"a": 1e400}]}})"),
        std::string(R"({"t": {"rows": [{"a": "\ud800"}]}})"),
        std::string("{\"t\": {\"rows\": [{\"a\": \"\xff\"}]}}"),
        std::string(R"({"t": {"rows": [{"a": 01}]}})"), std::string(R"({"t": {"rows": [7]}})"),
        std::string(R"({"t": {"rows": [{"a": [1,]}]}})"), std::string("{}  "),
        std::string(R"({"a": {"rows": null}, "b": null, "c": {"other": 1}})")}) {
    auto fast = DecodeFailedCollection(text);
    auto full = DecodeFailedCollectionInFull(text);
    ASSERT_EQ(fast.has_value(), full.has_value()) << text;
    if (!fast) {
      EXPECT_EQ(fast.error().message(), full.error().message()) << text;
      continue;
    }
    ASSERT_EQ(fast->size(), full->size()) << text;
    for (const auto& [table, tf] : *full) EXPECT_EQ(fast->at(table).Rows, tf.Rows) << text;
  }
}

TEST_F(FailedInboundTest, RowsThatAreNotCompactObjectsAreRefused) {
  for (const char* bad : {"[1]", "{\"a\":", "7", ""}) {
    auto a = store_->AddRows("clients", {R"({"id":1})", bad});
    ASSERT_FALSE(a) << bad;
    EXPECT_TRUE(a.error().message().starts_with("row 1 is not a JSON object"))
        << a.error().message();
    EXPECT_FALSE(fs::exists(file()));
  }
  // Saving lays rows out from their text, so a text in any other form is refused before
  // anything is written.
  for (const char* bad : {R"({ "id": 1 })", R"({"id":1.0})", "[]", R"({"id":1}x)"}) {
    FailedCollection c;
    c["clients"].Rows = {R"({"id":1})", bad};
    auto s = store_->Save(c);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().message(),
              "failed to encode failed inbound state: row 1 of clients is not a compact JSON "
              "object");
    EXPECT_FALSE(fs::exists(file()));
  }
}

TEST_F(FailedInboundTest, RemoveWithoutRowsOrEntryWritesNothing) {
  put("not json at all");
  // No rows: the file is not even read.
  EXPECT_TRUE(store_->RemoveRows("clients", texts({})));
  put("{\"vessels\": {\"rows\": [{\"id\": 1}]}}");
  auto before = fs::last_write_time(file());
  EXPECT_TRUE(store_->RemoveRows("clients", texts({client(1, "a")})));
  EXPECT_EQ(fs::last_write_time(file()), before);
  EXPECT_EQ(slurp(file()), "{\"vessels\": {\"rows\": [{\"id\": 1}]}}");
}

TEST_F(FailedInboundTest, CorruptFileIsLeftUntouchedAndReported) {
  const std::string cut = "{\n  \"clients\": {\n    \"rows\": [\n      {\n        \"id\": 1";
  for (const std::string& bad : {cut, std::string("[1, 2]"), std::string("{\"clients\": 5}"),
                                 std::string("{\"clients\": {\"rows\": {}}}")}) {
    put(bad);
    auto l = store_->Load();
    ASSERT_FALSE(l) << bad;
    // The message names the file, so whoever reads the log knows what to repair.
    EXPECT_TRUE(l.error().message().starts_with("failed to decode failed inbound state " +
                                                file().string() + ": "))
        << l.error().message();
    auto a = store_->AddRows("clients", texts({client(1, "a")}));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), l.error().message());
    auto r = store_->RemoveRows("clients", texts({client(1, "a")}));
    ASSERT_FALSE(r);
    EXPECT_EQ(slurp(file()), bad);
  }

  // A folder where the file should be cannot be read.
  fs::remove(file());
  fs::create_directory(file());
  auto l = store_->Load();
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().message().starts_with("failed to read failed inbound state: "))
      << l.error().message();
  EXPECT_NE(l.error().message().find(file().string()), std::string::npos) << l.error().message();
  auto s = store_->Save({});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("failed to write failed inbound state: "))
      << s.error().message();
}

#if !defined(_WIN32)  // FIFOs, and links without special rights, are POSIX matters
TEST_F(FailedInboundTest, OnlyARegularFileIsReadNeverALinkOrAFifo) {
  const fs::path elsewhere = home_ / "elsewhere.json";
  std::ofstream(elsewhere) << "{\"clients\": {\"rows\": [{\"id\": 1}]}}";
  struct Case {
    const char* What;
    std::function<void()> Make;
    const char* Said;
  };
  const Case cases[] = {
      {"link to a kept-row file", [&] { fs::create_symlink(elsewhere, file()); },
       "a symbolic link, which is not followed, not a regular file"},
      // Opened blocking, a FIFO would hang the cycle for good.
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, "a FIFO, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    fs::remove_all(file());
    c.Make();
    auto l = store_->Load();
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(),
              "failed to read failed inbound state: open " + file().string() + ": " + c.Said);
    ASSERT_FALSE(store_->AddRows("clients", texts({client(2, "b")})));
  }
  EXPECT_EQ(slurp(elsewhere), "{\"clients\": {\"rows\": [{\"id\": 1}]}}");
  fs::remove_all(file());
}
#endif

TEST_F(FailedInboundTest, EmptyAndNullFilesReadAsEmpty) {
  for (const char* text : {"", "null", "{\"clients\": null}", "{\"clients\": {\"rows\": null}}",
                           "{\"clients\": {}}"}) {
    put(text);
    auto c = store_->Load();
    ASSERT_TRUE(c) << text << ": " << c.error().message();
    EXPECT_EQ(c->count("clients") ? c->at("clients").Rows.size() : 0u, 0u) << text;
    ASSERT_TRUE(store_->AddRows("clients", texts({client(1, "a")}))) << text;
    c = store_->Load();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->at("clients").Rows.size(), 1u) << text;
  }
}

TEST_F(FailedInboundTest, PerCompanyFileNames) {
  struct Case {
    const char* tenant;
    bool Several;
    const char* Want;
  } cases[] = {
      {"ACME-01", false, "failed_inbound.json"},
      {"ACME-01", true, "failed_inbound_ACME-01.json"},
      {"Náutica S.L./x y", true, "failed_inbound_N__utica_S_L__x_y.json"},
      {"../../etc", true, "failed_inbound_______etc.json"},
      {"", true, "failed_inbound_.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(FailedInboundFileName(c.tenant, c.Several), c.Want);

  auto a = NewFailedInbound(FailedInboundFileName("A", true));
  auto b = NewFailedInbound(FailedInboundFileName("B", true));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->AddRows("clients", texts({client(1, "a")})));
  auto other = (*b)->Load();
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
  EXPECT_TRUE(fs::exists(home_ / ".brisvane" / "failed_inbound_A.json"));
}

TEST_F(FailedInboundTest, StoreNeedsAHomeFolder) {
  if (!brisvane::testsupport::kHomeAlwaysKnown) {
    brisvane::testsupport::UnsetHome();
    auto s = NewDefaultFailedInbound();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("failed to get home dir: "));
  }
  brisvane::testsupport::SetHome((home_ / "file").string());
  std::ofstream(home_ / "file") << "x";
  auto s = NewDefaultFailedInbound();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("failed to create state dir: "))
      << s.error().message();
}

}  // namespace
}  // namespace brisvane::state
