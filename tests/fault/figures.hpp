#pragma once
// The suite's figures, added up by every scenario and printed when the suite ends.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

namespace brisvane::fault {

struct Figures {
  std::atomic<long> scenarios{0};
  std::atomic<long> rows_lost{0};
  std::atomic<long> duplicate_inserts{0};
  std::atomic<long> corrupt_files{0};
  std::atomic<long> kills{0};
};

inline Figures& figures() {
  static Figures f;
  return f;
}

class FiguresPrinter : public ::testing::Environment {
 public:
  void TearDown() override {
    const Figures& f = figures();
    std::printf(
        "fault suite: %ld scenarios run, %ld rows lost, %ld duplicate inserts, %ld corrupt "
        "files (%ld kills)\n",
        f.scenarios.load(), f.rows_lost.load(), f.duplicate_inserts.load(), f.corrupt_files.load(),
        f.kills.load());
  }
};

}  // namespace brisvane::fault
