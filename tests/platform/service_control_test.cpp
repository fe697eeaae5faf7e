// The service's control handler and output log, as they behave on any system: a stop
// control is the interrupt's stop request, answered with stop-pending and fresh checkpoints
// until the work ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "platform/service.hpp"
#include "support/test_env.hpp"

namespace brisvane::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_stop_handlers();
    while (take_stop_request()) {
    }
  }
  void TearDown() override {
    while (take_stop_request()) {
    }
  }

  ServiceControl::Report recorder() {
    return [this](const ServiceStatus& s) {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    };
  }
  std::vector<ServiceStatus> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // What the sync loop does with the stop request: a cycle, then a look without waiting,
  // then a pause that a request cuts short. Returns when a request is taken.
  static void loop(const std::function<void()>& cycle, std::chrono::milliseconds pause) {
    for (;;) {
      cycle();
      if (take_stop_request()) return;
      if (wait_stop_request(pause)) return;
    }
  }

  std::mutex mu_;
  std::vector<ServiceStatus> seen_;
};

TEST_F(ServiceControlTest, StopDuringTheWaitEndsItAtOnce) {
  ServiceControl ctl(recorder(), 3s);
  ctl.running();
  std::atomic<int> cycles{0};
  std::promise<void> waiting;
  auto done = std::async(std::launch::async, [&] {
    loop(
        [&] {
          if (++cycles == 1) waiting.set_value();
        },
        60s);
  });
  waiting.get_future().wait();
  std::this_thread::sleep_for(100ms);  // into the pause
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctl.stop());
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "the pause was not cut short";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(cycles, 1);
  ctl.stopped(0);

  auto s = seen();
  ASSERT_GE(s.size(), 3u);
  EXPECT_EQ(s[0].state, ServiceState::running);
  EXPECT_EQ(s[1].state, ServiceState::stop_pending);
  EXPECT_EQ(s[1].wait_hint_ms, 3000u);
  EXPECT_GE(s[1].checkpoint, 1u);
  EXPECT_EQ(s.back().state, ServiceState::stopped);
  EXPECT_EQ(s.back().exit_code, 0u);
}

TEST_F(ServiceControlTest, StopDuringACycleWaitsForItWithFreshCheckpoints) {
  ServiceControl ctl(recorder(), 300ms);  // a checkpoint every 100 ms
  ctl.running();
  std::promise<void> inCycle, release;
  auto released = release.get_future().share();
  std::atomic<bool> cycleFinished{false};
  std::atomic<int> cycles{0};
  auto done = std::async(std::launch::async, [&] {
    loop(
        [&] {
          ++cycles;
          inCycle.set_value();
          released.wait();
          cycleFinished = true;
        },
        60s);
  });
  inCycle.get_future().wait();
  EXPECT_TRUE(ctl.stop());
  // A second stop while one is pending is dropped, as a second interrupt is; the manager
  // still gets its answer.
  EXPECT_FALSE(ctl.stop());
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(cycleFinished) << "the cycle must not be cut short";
  EXPECT_NE(done.wait_for(0ms), std::future_status::ready);
  auto pending = ctl.status();
  EXPECT_EQ(pending.state, ServiceState::stop_pending);
  EXPECT_GE(pending.checkpoint, 4u) << "checkpoints stop while the cycle still runs";

  release.set_value();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(cycleFinished);
  EXPECT_EQ(cycles, 1) << "no cycle after the stop";
  EXPECT_FALSE(take_stop_request()) << "the two stops made one request";
  ctl.stopped(3);
  auto count = seen().size();
  std::this_thread::sleep_for(250ms);
  auto s = seen();
  EXPECT_EQ(s.size(), count) << "nothing is reported after the stop";
  EXPECT_EQ(s.back().state, ServiceState::stopped);
  EXPECT_EQ(s.back().exit_code, 3u);
  uint32_t prev = 0;
  for (const auto& st : s) {
    if (st.state != ServiceState::stop_pending) continue;
    EXPECT_GE(st.checkpoint, prev);
    prev = st.checkpoint;
  }
}

TEST_F(ServiceControlTest, InterrogateAndLateCallsRepeatOrDoNothing) {
  ServiceControl ctl(recorder(), 30s);
  ctl.running();
  ctl.interrogate();
  ctl.stopped(0);
  ctl.stopped(1);
  ctl.running();
  auto s = seen();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[1].state, ServiceState::running);
  EXPECT_EQ(s[2].state, ServiceState::stopped);
  EXPECT_EQ(s[2].exit_code, 0u);
}

TEST(RotatingFileTest, RotatesOnceTheLimitIsReachedKeepingTwoGenerations) {
  fs::path dir =
      fs::path(::testing::TempDir()) / ("rotating-" + std::to_string(testsupport::Pid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "service.log").string();
  auto read = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  RotatingFile log(path, 10);
  ASSERT_TRUE(log.append("123456789\n"));  // exactly the limit: kept until the next text
  EXPECT_FALSE(fs::exists(path + ".1"));
  ASSERT_TRUE(log.append("second\n"));
  EXPECT_EQ(read(path + ".1"), "123456789\n");
  EXPECT_EQ(read(path), "second\n");
  ASSERT_TRUE(log.append("abc\n"));  // 11 bytes now
  ASSERT_TRUE(log.append("third\n"));
  EXPECT_EQ(read(path + ".1"), "second\nabc\n") << "the older generation is replaced";
  EXPECT_EQ(read(path), "third\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brisvane::platform
