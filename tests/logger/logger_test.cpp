/*
 * Checks the sync log from the outside: entries go in through Log, the logger is closed, and the
 * bytes or sizes on disk are compared with what is expected. The fixture gives each test an empty
 * home folder and points the environment at it, so the default logger writes there. Between them
 * the tests pin the JSON line and its left-out fields, the timestamp taken from a replaceable
 * clock, the move to a ".1" file by size, and the error texts.
 */
#include "logger/logger.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/time.hpp"
#include "support/test_env.hpp"

namespace brisvane::logger {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends as they were written, so the comparison is byte for byte. A file
// that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Entry entry(const char* ts, const char* direction, const char* status) {
  Entry e;
  e.Timestamp = ts;
  e.Direction = direction;
  e.Status = status;
  return e;
}

// The sync log under the home folder the environment names, as the agent finds it.
Result<std::unique_ptr<Logger>> NewDefault() {
  // On failure this returns at once with the text put before the cause, which gives the "failed to
  // get home dir: " prefix checked in FailuresAreReported.
  BV_TRY_ASSIGN(state::StateDir dir, state::StateDir::AtHome(), "failed to get home dir");
  return logger::NewDefault(dir);
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes running side by side out of each
    // other's folders.
    home_ = fs::path(::testing::TempDir()) /
            ("logger-" + std::to_string(brisvane::testsupport::Pid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier process with the same id would bring an old log into the test.
    fs::remove_all(home_);
    fs::create_directories(home_);
    brisvane::testsupport::SetHome(home_.string());
  }
  void TearDown() override {
    // Runs after a failed ASSERT too, so a clock fixed by one test does not reach the next.
    SetClockForTesting({});
    fs::remove_all(home_);
  }
  fs::path dir() const { return home_ / ".brisvane"; }
  // Built from the path itself and not from the environment, for the tests that call New with a
  // file name of their own.
  state::StateDir home() const { return state::StateDir(home_.string()); }
  fs::path home_;
};

TEST_F(LoggerTest, KeyOrderOmittedFieldsAndNestedRowErrors) {
  auto lg = NewDefault();
  ASSERT_TRUE(lg) << lg.error().message();
  EXPECT_EQ((*lg)->Path(), (dir() / "sync.log").string());
#if !defined(_WIN32)  // Windows has no mode bits
  EXPECT_EQ(fs::status(dir()).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(dir() / "sync.log").permissions() & fs::perms::all, fs::perms(0644));
#endif

  // All zero: only the six keys that are always written.
  Entry bare;
  bare.Timestamp = "2025-03-01T08:30:05Z";
  // Some JSON writers escape these three characters; the golden file pins how they come out here.
  bare.Company = "Acme <&>";
  bare.Direction = "inbound";
  bare.Status = "failed";
  ASSERT_TRUE((*lg)->Log(bare));

  // Brings together a quote that needs escaping, a fraction, a null, and a list inside a row
  // inside a row.
  Row nested{{"row_index", Value(Int{7, 64})},
             {"error", Value("bad \"value\"")},
             {"detail", Value(Row{{"fields", Value(List{Value("b"), Value(1.5), Value()})}})}};
  Entry full;
  full.Timestamp = "2025-03-01T08:30:06Z";
  full.TenantID = "t-1";
  full.Company = "Acme";
  full.Direction = "inbound";
  full.Table = "clients";
  full.Status = "partial";
  full.RowsTotal = 10;
  full.RowsOk = 9;
  full.RowsFailed = 1;
  full.Errors = {"first", "second"};
  full.RowErrors = {nested, Row{}};
  full.Message = "retry failed inbound rows";
  ASSERT_TRUE((*lg)->Log(full));
  // Counts of 0 are left out one by one.
  Entry some = full;
  some.Timestamp = "2025-03-01T08:30:07Z";
  // RowsTotal stays 10 and RowsFailed stays 1, so just the "ok" count may vanish from this line.
  some.RowsOk = 0;
  some.Errors.clear();
  some.RowErrors.clear();
  some.Message.clear();
  ASSERT_TRUE((*lg)->Log(some));
  ASSERT_TRUE((*lg)->Close());
  ASSERT_TRUE((*lg)->Close());  // a second close does nothing

  EXPECT_EQ(slurp(dir() / "sync.log"), slurp("golden/sync.log"));
}

TEST_F(LoggerTest, TimestampFilledInUtcOnlyWhenEmpty) {
  // 1740817805 seconds after the epoch is 2025-03-01 08:30:05 UTC, the time expected in the first
  // line.
  SetClockForTesting([] { return SysTime(std::chrono::seconds(1740817805)); });
  auto lg = NewDefault();
  ASSERT_TRUE(lg);
  ASSERT_TRUE((*lg)->Log(entry("", "inbound", "success")));
  // A timestamp that is present is written as it stands, even when it is no date.
  ASSERT_TRUE((*lg)->Log(entry("kept as is", "", "success")));
  (void)(*lg)->Close();
  EXPECT_EQ(slurp(dir() / "sync.log"),
            "{\"timestamp\":\"2025-03-01T08:30:05Z\",\"tenant_id\":\"\",\"company\":\"\","
            "\"direction\":\"inbound\",\"table\":\"\",\"status\":\"success\"}\n"
            "{\"timestamp\":\"kept as is\",\"tenant_id\":\"\",\"company\":\"\","
            "\"direction\":\"\",\"table\":\"\",\"status\":\"success\"}\n");
}

TEST_F(LoggerTest, RotatesFromTheThresholdOnAndReplacesTheOldGeneration) {
  const std::string line =
      "{\"timestamp\":\"T\",\"tenant_id\":\"\",\"company\":\"\",\"direction\":\"\",\"table\":\"\","
      "\"status\":\"success\"}\n";
  struct Case {
    uint64_t Size;
    // The limit is 10 * 1024 * 1024 = 10485760 bytes, compared with the size before the write. At
    // 10485759 the new line carries the file past the limit, yet it is still appended.
    bool Rotated;
  } cases[] = {{10485759, false}, {10485760, true}, {10485761, true}};
  for (const auto& c : cases) {
    fs::create_directories(dir());
    // The temporary stream closes at the end of the statement, so the file has its full size
    // before the logger opens it.
    std::ofstream(dir() / "sync.log", std::ios::binary) << std::string(c.Size, 'x');
    std::ofstream(dir() / "sync.log.1", std::ios::binary) << "older generation";
    auto lg = New(home(), "sync.log");
    ASSERT_TRUE(lg);
    ASSERT_TRUE((*lg)->Log(entry("T", "", "success"))) << c.Size;
    ASSERT_TRUE((*lg)->Close());
    if (c.Rotated) {
      // The large file has taken the place of "older generation", and the new log starts with the
      // line just written.
      EXPECT_EQ(fs::file_size(dir() / "sync.log.1"), c.Size);
      EXPECT_EQ(slurp(dir() / "sync.log"), line);
    } else {
      EXPECT_EQ(slurp(dir() / "sync.log.1"), "older generation");
      EXPECT_EQ(fs::file_size(dir() / "sync.log"), c.Size + line.size());
    }
    fs::remove_all(dir());
  }
}

TEST_F(LoggerTest, RotationWithoutAnOldGenerationAndLaterWritesAppend) {
  fs::create_directories(dir());
  // A file exactly at the rotation size.
  std::ofstream(dir() / "x.log", std::ios::binary)
      << std::string(10485760, 'x');  // NOLINT(bugprone-string-constructor)
  auto lg = New(home(), "x.log");
  ASSERT_TRUE(lg);
  ASSERT_TRUE((*lg)->Log(entry("T1", "", "")));
  // The first write moved the full file away, so this one finds a short file and appends: two line
  // ends in all.
  ASSERT_TRUE((*lg)->Log(entry("T2", "", "")));
  (void)(*lg)->Close();
  EXPECT_EQ(fs::file_size(dir() / "x.log.1"), 10485760u);
  std::string now = slurp(dir() / "x.log");
  EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 2);
}

TEST_F(LoggerTest, FailuresAreReported) {
  // A value without a JSON form writes nothing.
  auto lg = NewDefault();
  ASSERT_TRUE(lg);
  Entry bad = entry("T", "", "");
  bad.RowErrors = {Row{{"x", Value(std::nan(""))}}};
  auto st = (*lg)->Log(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to marshal log entry: json: unsupported value: NaN");
  (void)(*lg)->Close();
  // The file exists from the moment the logger is opened; a size of 0 shows that no part of the
  // refused entry reached it.
  EXPECT_EQ(fs::file_size(dir() / "sync.log"), 0u);

  // The folder cannot be made where a file stands.
  fs::remove_all(dir());
  std::ofstream(dir()) << "not a folder";
  auto broken = NewDefault();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("failed to create log dir: "))
      << broken.error().message();

  // Where the home folder is known without the environment, the last failure cannot be produced.
  if (brisvane::testsupport::kHomeAlwaysKnown) return;
  brisvane::testsupport::UnsetHome();
  auto nohome = NewDefault();
  ASSERT_FALSE(nohome);
  EXPECT_TRUE(nohome.error().message().starts_with("failed to get home dir: "))
      << nohome.error().message();
}

}  // namespace
}  // namespace brisvane::logger
