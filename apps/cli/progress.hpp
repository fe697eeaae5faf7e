#pragma once
// The live line of the table being exported, on standard error, rewritten in place a few
// times a second. Only worth drawing on a terminal: in a file or a pipe the rewrites would
// pile up as noise.

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "sync/engine.hpp"

namespace brisvane::cli {

class ProgressLine : public sync::TableProgress {
 public:
  explicit ProgressLine(std::FILE* out, std::chrono::milliseconds every = kEvery)
      : out_(out), every_(every) {}
  ~ProgressLine() override { Clear(); }

  void Reading(std::string_view table, size_t rows) override;
  void Pushing(std::string_view table, size_t batchesDone, size_t batches, size_t bytes) override;
  void Clear() override;

  static constexpr std::chrono::milliseconds kEvery{250};

 private:
  using Clock = std::chrono::steady_clock;
  // Starts the rate over when the table or the phase changes; false when it is too soon.
  bool due(std::string_view table, int phase);
  void draw(const std::string& text);
  std::optional<double> rate(double amount) const;

  std::FILE* out_;
  std::chrono::milliseconds every_;
  std::string table_;
  int phase_ = 0;  // 1 reading, 2 pushing
  Clock::time_point phaseStart_{};
  Clock::time_point lastDraw_{};
  bool shown_ = false;
};

// "12.3 MB": bytes in the largest unit that keeps the number at least 1.
std::string FormatBytes(double bytes);

}  // namespace brisvane::cli
