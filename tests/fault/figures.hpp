#pragma once
// The suite's figures, added up by every scenario and printed when the suite ends.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

namespace brisvane::fault {

struct Figures {
  std::atomic<long> Scenarios{0};
  std::atomic<long> RowsLost{0};
  std::atomic<long> DuplicateInserts{0};
  std::atomic<long> CorruptFiles{0};
  std::atomic<long> Kills{0};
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
        f.Scenarios.load(), f.RowsLost.load(), f.DuplicateInserts.load(), f.CorruptFiles.load(),
        f.Kills.load());
  }
};

}  // namespace brisvane::fault
