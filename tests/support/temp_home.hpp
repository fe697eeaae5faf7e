#pragma once
// A fresh, empty home folder for one test: created under the test temp folder, set as HOME
// for the lifetime of the object (so token files and the like land there), then removed and
// the previous HOME restored.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "state/state_dir.hpp"
#include "test_env.hpp"

namespace brisvane::testsupport {

class TempHome {
 public:
  TempHome() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name()
                                       : std::string("home");
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ = std::filesystem::path(::testing::TempDir()) /
            ("home-" + std::to_string(Pid()) + "-" + name);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    if (const char* old = std::getenv(kHomeVar)) old_ = old;
    SetHome(path_.string());
  }
  ~TempHome() {
    if (old_) {
      SetHome(*old_);
    } else {
      UnsetHome();
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The agent's folders in this home, as the code under test is handed them.
  state::StateDir Dir() const { return state::StateDir(path_.string()); }
  // ~/.brisvane/tokens
  std::filesystem::path TokensDir() const { return path_ / ".brisvane" / "tokens"; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_;
};

}  // namespace brisvane::testsupport
