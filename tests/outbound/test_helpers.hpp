#pragma once
// Shared by the outbound tests: captured process-log lines, scratch folders, tokens.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "auth/token.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "fake_backend.hpp"
#include "support/test_env.hpp"

namespace brisvane::outbound::testing {

// Collects process-log lines for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~LogCapture() { SetLogSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool contains(std::string_view line) const {
    for (const auto& l : lines) {
      if (l == line) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

// A folder under the test temp folder, removed with the object.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view name) {
    path_ = std::filesystem::path(::testing::TempDir()) /
            (std::string(name) + "-" + std::to_string(brisvane::testsupport::Pid()) + "-" +
             std::to_string(++n_));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string path() const { return path_.string(); }
  std::string file(std::string_view name) const { return (path_ / name).string(); }
  void Write(std::string_view name, std::string_view content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
  }

 private:
  static inline int n_ = 0;
  std::filesystem::path path_;
};

// Stores a valid token for the tenant, issued by the fake, so requests carry a bearer token.
inline void StoreToken(testsupport::FakeBackend& fake, const std::string& tenant,
                       const state::StateDir& dir) {
  auto t = fake.IssueTokens(tenant);
  auto st = auth::SaveToken(
      dir, {t.access_token, t.refresh_token, UnixSeconds(Now()) + 3600, fake.Url(), tenant});
  ASSERT_TRUE(st.has_value()) << st.error().message();
}

}  // namespace brisvane::outbound::testing
