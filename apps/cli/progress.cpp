/*
 * Draws one progress line that is rewritten in place while a table is read and then pushed. Both
 * report methods ask first whether a redraw is due, which also restarts the clock for a new table
 * or phase, and then compute the rate since that start. Clearing erases the line and forgets the
 * table.
 */
#include "progress.hpp"

#include <fmt/format.h>

namespace brisvane::cli {

std::string FormatBytes(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  size_t u = 0;
  // The bound on u keeps anything larger in TB. 1536 is divided once and gives "1.5 KB".
  while (bytes >= 1024 && u + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{:.0f} B", bytes) : fmt::format("{:.1f} {}", bytes, kUnits[u]);
}

bool ProgressLine::due(std::string_view table, int phase) {
  const Clock::time_point now = Clock::now();
  if (table != table_ || phase != phase_) {
    table_ = std::string(table);
    phase_ = phase;
    phaseStart_ = now;
    lastDraw_ = now;
    return true;
  }
  // A refused call leaves lastDraw_ alone, so frequent reports cannot keep postponing the next
  // redraw.
  if (now - lastDraw_ < every_) return false;
  lastDraw_ = now;
  return true;
}

std::optional<double> ProgressLine::rate(double amount) const {
  // Over the first moments a rate says nothing.
  double s = std::chrono::duration<double>(Clock::now() - phaseStart_).count();
  // This also keeps the division away from zero.
  if (s < 0.2) return std::nullopt;
  return amount / s;
}

void ProgressLine::Reading(std::string_view table, size_t rows) {
  if (!due(table, 1)) return;
  auto r = rate(static_cast<double>(rows));
  draw(r ? fmt::format("{}: {} rows read, {:.0f} rows/s", table, rows, *r)
         : fmt::format("{}: {} rows read", table, rows));
}

void ProgressLine::Pushing(std::string_view table, size_t batchesDone, size_t batches,
                           size_t bytes) {
  if (!due(table, 2)) return;
  auto r = rate(static_cast<double>(bytes));
  std::string text = fmt::format("{}: {} of {} batches pushed, {}", table, batchesDone, batches,
                                 FormatBytes(static_cast<double>(bytes)));
  if (r) text += fmt::format(", {}/s", FormatBytes(*r));
  draw(text);
}

void ProgressLine::draw(const std::string& text) {
  // Back to the start of the line, erase it, write the new text.
  fmt::print(out_, "\r\x1b[K{}", text);
  std::fflush(out_);
  shown_ = true;
}

void ProgressLine::Clear() {
  // Reset even when nothing is shown, so that the same table counts as new next time.
  table_.clear();
  phase_ = 0;
  if (!shown_) return;
  fmt::print(out_, "\r\x1b[K");
  std::fflush(out_);
  shown_ = false;
}

}  // namespace brisvane::cli
