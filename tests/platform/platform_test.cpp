/*
 * Exercises the platform layer against the real system: files and folders, append logs, locks,
 * environment variables, stop signals and library loading. The file tests share a fixture that
 * gives them a folder of their own, which they create before writing and which is removed
 * afterwards. The environment and stop tests touch state of the whole process, so variables and
 * pending requests are cleared or restored before they end. Signals that may end the process are
 * sent in child processes. Expectations that depend on the system sit under the _WIN32 switches.
 */
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/library.hpp"
#include "support/test_env.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace brisvane::platform {
namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

// The folder name holds the process id and the test name, so test processes running side by side
// do not share files.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = join_path(::testing::TempDir(),
                      "platform-" + std::to_string(process_id()) + "-" + info->name());
    // Clears what an earlier run with the same process id may have left. The folder is not created
    // here: a test has to call make_dirs before it writes.
    fs::remove_all(fs::path(root_));
  }
  void TearDown() override {
    // The error_code form keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(fs::path(root_), ec);
  }
  std::string path(std::string_view name) const { return join_path(root_, name); }

  std::string root_;
};

TEST_F(PlatformTest, JoinPathUsesTheSystemSeparatorOnce) {
  EXPECT_EQ(join_path("a", "b"), std::string("a") + kSep + "b");
  EXPECT_EQ(join_path(std::string("a") + kSep, "b"), std::string("a") + kSep + "b");
  // An empty first part adds no separator; a leading one would turn the relative name into a path
  // from the root.
  EXPECT_EQ(join_path("", "b"), "b");
}

TEST_F(PlatformTest, MakeDirsCreatesParentsAndListsInByteOrder) {
  // The root folder does not exist yet; it is made as a parent of this path, which is what lets
  // the file writes below succeed.
  std::string deep = join_path(path("x"), join_path("y", "z"));
  ASSERT_TRUE(make_dirs(deep, 0755));
  ASSERT_TRUE(make_dirs(deep, 0755)) << "an existing folder is fine";
  ASSERT_TRUE(write_file(path("b.json"), "1", 0644));
  ASSERT_TRUE(write_file(path("Z.json"), "2", 0644));
  ASSERT_TRUE(write_file(path("a_1.json"), "3", 0644));

  auto entries = list_dir(root_);
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name + (e.is_dir ? "/" : ""));
  // The names are compared unsorted, so this checks the order of list_dir itself. By bytes the
  // capital Z comes before the lower-case letters, which a locale-aware order would not give.
  EXPECT_EQ(names, (std::vector<std::string>{"Z.json", "a_1.json", "b.json", "x/"}));

  auto fileInTheWay = make_dirs(join_path(path("b.json"), "sub"), 0755);
  EXPECT_FALSE(fileInTheWay);
}

TEST_F(PlatformTest, MissingThingsAreNotFound) {
  // With the parent in place, the failures below can only come from the missing names themselves.
  ASSERT_TRUE(make_dirs(root_, 0755));
  auto listed = list_dir(path("nope"));
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().Is(ErrorKind::not_found)) << listed.error().message();
  auto read = read_file(path("nope.json"));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(ErrorKind::not_found)) << read.error().message();
  EXPECT_FALSE(stat_path(path("nope.json")));
  EXPECT_FALSE(remove_file(path("nope.json")));
  // An empty folder is a success with no entries, unlike the missing one above. It also shows that
  // the failed calls created nothing.
  auto empty = list_dir(root_);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
}

TEST_F(PlatformTest, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(make_dirs(root_, 0700));
  // The length is given because the text holds a NUL, at which the plain constructor would stop.
  // The CR LF pair and the 0xff byte would show a text-mode translation.
  const std::string bytes("line\r\nnul\0end\xff", 14);
  // The first content is longer than the second, so a tail left over from it would show up in the
  // read below.
  ASSERT_TRUE(write_file_atomic(path("tokens.json"), "old content that is longer", 0600));
  ASSERT_TRUE(write_file_atomic(path("tokens.json"), bytes, 0600));

  auto back = read_file(path("tokens.json"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, bytes);
  auto info = stat_path(path("tokens.json"));
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->is_dir);
  EXPECT_EQ(info->size, bytes.size());
  auto entries = list_dir(root_);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "tokens.json");
#if !defined(_WIN32)
  struct stat st;
  ASSERT_EQ(::stat(path("tokens.json").c_str(), &st), 0);
  // The mask leaves only the permission bits, without the file type. The file must stay closed to
  // group and others even after being replaced.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

// A writer killed mid-write leaves its temporary file; the next write of the same file removes
// those of dead processes and nothing else.
TEST_F(PlatformTest, AtomicWriteRemovesTemporariesOfDeadWriters) {
  ASSERT_TRUE(make_dirs(root_, 0700));
  const std::string dead = "2147483000";  // above any process id in use
  const std::string own = std::to_string(process_id());
  // Each name misses the pattern of a dead writer's leftover in one point: its process is alive,
  // it belongs to another file, its process id is not a number, or the last number is absent. Only
  // the file ending in -3, written below, meets all of them and must go.
  const std::vector<std::string> kept = {"tokens.json.tmp-" + own + "-77",
                                         "other.json.tmp-" + dead + "-0", "tokens.json.tmp-x-1",
                                         "tokens.json.tmp-" + dead};
  for (const auto& n : kept) ASSERT_TRUE(write_file(path(n), "partial", 0600));
  ASSERT_TRUE(write_file(path("tokens.json.tmp-" + dead + "-3"), "partial", 0600));

  ASSERT_TRUE(write_file_atomic(path("tokens.json"), "new", 0600));
  auto entries = list_dir(root_);
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  std::vector<std::string> want = kept;
  want.push_back("tokens.json");
  // Both lists are sorted because only the set of names matters here.
  std::sort(names.begin(), names.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

TEST_F(PlatformTest, AppendFileSurvivesRotationWhileOpen) {
  ASSERT_TRUE(make_dirs(root_, 0755));
  std::string log = path("sync.log");
  {
    auto f = AppendFile::open(log, 0644);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->write("one\n"));
  }
  auto f = AppendFile::open(log, 0644);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->write("two\n"));
  // The size covers what was there before this open: 4 bytes of "one" with its newline plus 4 of
  // "two". Opening must therefore append and not truncate.
  auto size = f->size();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 8u);
  // The log is renamed to its previous generation while still open, over an older one.
  ASSERT_TRUE(write_file(log + ".1", "older", 0644));
  auto rotated = rename_file(log, log + ".1");
  ASSERT_TRUE(rotated) << rotated.error().message();
  ASSERT_TRUE(f->close());
  EXPECT_FALSE(f->close()) << "a second close reports it";

  // After the rename the old path is free, so this open starts a new file. The lines written
  // earlier went along with the renamed one, which replaced the "older" text.
  auto fresh = AppendFile::open(log, 0644);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->write("three\n"));
  ASSERT_TRUE(fresh->close());
  EXPECT_EQ(*read_file(log + ".1"), "one\ntwo\n");
  EXPECT_EQ(*read_file(log), "three\n");
}

TEST_F(PlatformTest, FileLockIsExclusiveAndItsOwnerReadable) {
  ASSERT_TRUE(make_dirs(root_, 0755));
  std::string lockPath = path("sync.lock");
  {
    auto first = try_lock_file(lockPath, "pid 1");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->held());
    // A lock held elsewhere is not an error: the call succeeds and held() tells the outcome.
    // Callers have to check both.
    auto second = try_lock_file(lockPath, "pid 2");
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE(second->held());
    // The refused attempt must not have overwritten the holder's text.
    EXPECT_EQ(lock_owner(lockPath), "pid 1");
  }
  auto again = try_lock_file(lockPath, "pid 3");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->held()) << "released when its holder was destroyed";
  EXPECT_EQ(lock_owner(lockPath), "pid 3");
}

#if !defined(_WIN32)
// The agent's own files: a link is not followed (it would read or write wherever it points),
// a FIFO not waited on (it would hang the agent while it holds the sync lock); both, and a
// folder, are refused with the path named. Plain reads of other files still follow links.
TEST_F(PlatformTest, StateFilesAreRegularFilesOnly) {
  ASSERT_TRUE(make_dirs(root_, 0755));
  const std::string target = path("target.txt");
  ASSERT_TRUE(write_file(target, "pid 4242", 0644));
  // Make puts the unusual object at the given path, and Said is the end of the message expected
  // for it.
  struct Case {
    const char* What;
    std::function<void(const std::string&)> Make;
    std::string Said;
  };
  const Case cases[] = {
      {"link", [&](const std::string& p) { fs::create_symlink(target, p); },
       "a symbolic link, which is not followed, not a regular file"},
      {"dangling link", [&](const std::string& p) { fs::create_symlink(path("nowhere"), p); },
       "a symbolic link, which is not followed, not a regular file"},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "a FIFO, not a regular file"},
      {"folder", [](const std::string& p) { fs::create_directory(p); },
       "a folder, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string p = path("state.file");
    // The path is reused for each case, so the previous object must go first. Removing a link
    // takes away the link and not its target, so target.txt survives the loop.
    fs::remove_all(p);
    c.Make(p);
    const std::string want = "open " + p + ": " + c.Said;
    // Reading, appending and locking must refuse alike, with the same message.
    auto read = read_state_file(p);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), want);
    auto log = AppendFile::open(p, 0644);
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().message(), want);
    auto lock = try_lock_file(p, "pid 1");
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message(), want);
    // This call has no error to return, so a refused file reads as no owner, even though the
    // link's target does hold text.
    EXPECT_EQ(lock_owner(p), "");
  }
  // Unchanged text shows that neither the log nor the lock wrote through the link.
  EXPECT_EQ(*read_file(target), "pid 4242");
  fs::remove_all(path("state.file"));
  fs::create_symlink(target, path("state.file"));
  EXPECT_EQ(*read_file(path("state.file")), "pid 4242");

  // A missing file keeps its kind; a regular one reads as usual.
  auto missing = read_state_file(path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::not_found));
  EXPECT_EQ(*read_state_file(target), "pid 4242");
}
#endif

TEST(PlatformEnvTest, ValuesRoundTripAndEmptyIsNotUnset) {
  const std::string name = "BRISVANE_PLATFORM_TEST_VAR";
  testsupport::UnsetEnv(name);
  EXPECT_FALSE(get_env(name));
  testsupport::SetEnv(name, "");
  // A variable set to nothing must come back as a value that is empty, distinct from the missing
  // value above.
  ASSERT_TRUE(get_env(name));
  EXPECT_EQ(*get_env(name), "");
  // The literal is split after \xb1 because the following "a" is a hex digit and would be read as
  // part of the escape. The text has characters of two, three and four UTF-8 bytes.
  const std::string text =
      "ma\xc3\xb1"
      "ana \xe2\x82\xac \xf0\x9f\x9a\xa4";  // mañana € 🚤
  testsupport::SetEnv(name, text);
  EXPECT_EQ(get_env(name).value_or("?"), text);
  // A long value must come back whole, not cut to the size of a buffer.
  std::string longer(5000, 'x');
  testsupport::SetEnv(name, longer);
  EXPECT_EQ(get_env(name).value_or("?"), longer);
  testsupport::UnsetEnv(name);
}

TEST(PlatformEnvTest, HomeFolderFromTheEnvironment) {
  // The home variable belongs to the whole process, so its value is kept here and put back at the
  // end for the tests that follow.
  auto old = get_env(testsupport::kHomeVar);
  testsupport::SetHome("/home/skipper");
  auto home = home_dir();
  ASSERT_TRUE(home);
  EXPECT_EQ(*home, "/home/skipper");

  testsupport::UnsetHome();
  auto fallback = home_dir();
#if defined(_WIN32)
  // The shell's profile folder stands in.
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_FALSE(fallback->empty());
#else
  // Without the variable there is no other source on these systems, and the caller gets an error
  // instead of a guess.
  EXPECT_FALSE(fallback);
#endif
  if (old) testsupport::SetHome(*old);
}

TEST(PlatformStopTest, RequestsArriveInOneSlot) {
  // Taking and waiting work before the handlers are installed; they just find nothing.
  EXPECT_FALSE(take_stop_request());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_stop_request(std::chrono::milliseconds(50)));
  // The bound is a little under the 50 ms asked for, to leave room for clock and timer
  // granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));

  install_stop_handlers();
#if defined(_WIN32)
  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
    GTEST_SKIP() << "no console to send Ctrl+Break to";
  }
  // The handler runs on a thread of its own.
  EXPECT_TRUE(wait_stop_request(std::chrono::seconds(5)));
#else
  // Sent to the process, as a terminal or a service manager sends them.
  ::kill(::getpid(), SIGINT);
  ::kill(::getpid(), SIGTERM);  // dropped: one is pending
  // The wait ends as soon as a request is there; five seconds is only the limit for a slow
  // machine.
  EXPECT_TRUE(wait_stop_request(std::chrono::seconds(5)));
#endif
  // The slot is empty after one take, so a second signal sent while the first was pending left
  // nothing behind.
  EXPECT_FALSE(take_stop_request());
}

#if !defined(_WIN32)
// Each case runs in a fresh process: the handlers are installed once per process, and the
// action ends it.
TEST(PlatformStopDeathTest, ActionsEndTheProcessWithTheSignalsStatus) {
  // This style starts the test program anew for each death test instead of only forking, so the
  // child has no handlers or pending request from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    StopAction action;
    std::vector<int> Signals;  // sent one after the other, each given time to arrive
    bool TakeBetween;          // the loop takes each request before the next one comes
    int status;                // 7: the process outlived the signals
  };
  // An ending status is 128 plus the signal number: 130 for SIGINT (2) and 143 for SIGTERM (15).
  // In the case of SIGTERM then SIGINT the second signal ends the process, hence 130. Once a
  // request has been taken the slot is free again, so the next signal is queued like a first one
  // and the process lives on to 7.
  const Case cases[] = {
      {"interrupt ends at once", StopAction::exit, {SIGINT}, false, 130},
      {"terminate ends at once", StopAction::exit, {SIGTERM}, false, 143},
      {"first request is queued", StopAction::queue_then_exit, {SIGINT}, false, 7},
      {"second while pending ends", StopAction::queue_then_exit, {SIGTERM, SIGINT}, false, 130},
      {"second after the first was taken", StopAction::queue_then_exit, {SIGINT, SIGINT}, true, 7},
      {"plain queue drops the second", StopAction::queue, {SIGINT, SIGTERM}, false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          install_stop_handlers(c.action, "stop noticed\n");
          for (int sig : c.Signals) {
            ::kill(::getpid(), sig);
            // Exit status 3 marks a request that never arrived, so it cannot pass for survival.
            // Without a take, the pause lets one signal be handled before the next is sent or the
            // process leaves with 7.
            if (c.TakeBetween) {
              if (!wait_stop_request(std::chrono::seconds(5))) ::_exit(3);
            } else {
              ::usleep(200 * 1000);
            }
          }
          ::_exit(7);
        },
        ::testing::ExitedWithCode(c.status), "");
  }
}
#endif

TEST(PlatformLibraryTest, AMissingLibrarySaysWhy) {
  auto lib = load_library("brisvane-no-such-library-42");
  ASSERT_FALSE(lib);
  // The wording comes from the system and differs between platforms, so only its presence is
  // checked.
  EXPECT_FALSE(lib.error().message().empty());
}

}  // namespace
}  // namespace brisvane::platform
