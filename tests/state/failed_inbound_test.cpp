#include "state/failed_inbound.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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
  ASSERT_TRUE(store_->AddRows("vessels", {Row{{"id", Value(Int{1, 64})}}}));
  ASSERT_TRUE(store_->AddRows("clients", {typed, Row{}}));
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
  const Row& r = back->at("clients").Rows[0];
  EXPECT_EQ(r.at("count"), Value(3.0));
  EXPECT_EQ(r.at("amount"), Value("12.5"));
  EXPECT_EQ(r.at("when"), Value("2025-03-01T00:00:00+01:00"));
  EXPECT_TRUE(mapsEqual(r, typed));
}

TEST_F(FailedInboundTest, RowEquality) {
  struct Case {
    Row a, b;
    bool equal;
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
    EXPECT_EQ(mapsEqual(cases[i].a, cases[i].b), cases[i].equal) << i;
    EXPECT_EQ(mapsEqual(cases[i].b, cases[i].a), cases[i].equal) << i;
  }
  EXPECT_TRUE(
      containsRow({client(1, "a"), client(2, "b")}, Row{{"id", Value("2")}, {"name", Value("b")}}));
  EXPECT_FALSE(containsRow({}, Row{}));
}

TEST_F(FailedInboundTest, RowsRejectedAgainAreKeptOnceAndRemovedTogether) {
  // The same row rejected on two runs, and twice within one call.
  ASSERT_TRUE(store_->AddRows("clients", {client(1, "a"), client(2, "b"), client(1, "a")}));
  ASSERT_TRUE(store_->AddRows("clients", {Row{{"id", Value(Int{1, 64})}, {"name", Value("a")}}}));
  ASSERT_TRUE(store_->AddRows("vessels", {client(9, "v")}));
  auto c = store_->Load();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->at("clients").Rows.size(), 2u);

  // A file written by an older agent may still hold copies: all of them go together.
  FailedCollection dup = *c;
  dup["clients"].Rows.push_back(client(1, "a"));
  ASSERT_TRUE(store_->Save(dup));
  ASSERT_TRUE(store_->RemoveRows("clients", {Row{{"id", Value("1")}, {"name", Value("a")}}}));
  c = store_->Load();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->at("clients").Rows.size(), 1u);
  EXPECT_EQ(c->at("clients").Rows[0].at("name"), Value("b"));

  // The last row of a table takes its entry with it; the other table stays.
  ASSERT_TRUE(store_->RemoveRows("clients", {client(2, "b")}));
  c = store_->Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->count("clients"), 0u);
  EXPECT_EQ(c->at("vessels").Rows.size(), 1u);
  ASSERT_TRUE(store_->RemoveRows("vessels", {client(9, "v")}));
  EXPECT_EQ(slurp(file()), "{}");
}

TEST_F(FailedInboundTest, RemoveWithoutRowsOrEntryWritesNothing) {
  put("not json at all");
  // No rows: the file is not even read.
  EXPECT_TRUE(store_->RemoveRows("clients", {}));
  put("{\"vessels\": {\"rows\": [{\"id\": 1}]}}");
  auto before = fs::last_write_time(file());
  EXPECT_TRUE(store_->RemoveRows("clients", {client(1, "a")}));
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
    EXPECT_TRUE(l.error().message().starts_with("failed to decode failed inbound state: "))
        << l.error().message();
    auto a = store_->AddRows("clients", {client(1, "a")});
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), l.error().message());
    auto r = store_->RemoveRows("clients", {client(1, "a")});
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
  auto s = store_->Save({});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("failed to write failed inbound state: "))
      << s.error().message();
}

TEST_F(FailedInboundTest, EmptyAndNullFilesReadAsEmpty) {
  for (const char* text : {"", "null", "{\"clients\": null}", "{\"clients\": {\"rows\": null}}",
                           "{\"clients\": {}}"}) {
    put(text);
    auto c = store_->Load();
    ASSERT_TRUE(c) << text << ": " << c.error().message();
    EXPECT_EQ(c->count("clients") ? c->at("clients").Rows.size() : 0u, 0u) << text;
    ASSERT_TRUE(store_->AddRows("clients", {client(1, "a")})) << text;
    c = store_->Load();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->at("clients").Rows.size(), 1u) << text;
  }
}

TEST_F(FailedInboundTest, PerCompanyFileNames) {
  struct Case {
    const char* tenant;
    bool several;
    const char* want;
  } cases[] = {
      {"ACME-01", false, "failed_inbound.json"},
      {"ACME-01", true, "failed_inbound_ACME-01.json"},
      {"Náutica S.L./x y", true, "failed_inbound_N__utica_S_L__x_y.json"},
      {"../../etc", true, "failed_inbound_______etc.json"},
      {"", true, "failed_inbound_.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(FailedInboundFileName(c.tenant, c.several), c.want);

  auto a = NewFailedInbound(FailedInboundFileName("A", true));
  auto b = NewFailedInbound(FailedInboundFileName("B", true));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->AddRows("clients", {client(1, "a")}));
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
