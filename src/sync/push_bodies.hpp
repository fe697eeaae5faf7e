#pragma once
// Internal to the export: the push bodies of a table held in a row store, encoded on threads
// of their own while the bodies before them are on the wire, so encoding and the round trips
// to the backend overlap instead of taking turns.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/thread_annotations.hpp"
#include "firebird/connection.hpp"
#include "sync/row_json.hpp"

namespace brisvane::sync::detail {

class PushBodies {
 public:
  // Bodies of `batch` rows each for rows [0, rows.size()); neither `encoder` nor `rows` may be
  // touched by anyone else until this is destroyed.
  PushBodies(PlainRowEncoder& encoder, firebird::RowStore& rows, std::string table, size_t batch);
  PushBodies(const PushBodies&) = delete;
  PushBodies& operator=(const PushBodies&) = delete;
  ~PushBodies();  // stops after the bodies being encoded

  // The body of rows [begin, end) into `out`; batches are taken in order, each once.
  Status Take(size_t begin, size_t end, std::string& out);

 private:
  // Once every row is read both cores are free: two threads encode the next batches while
  // the sending thread and the backend take the one before.
  static constexpr size_t kWorkers = 2;
  // Bodies encoded or being encoded ahead of the one being sent.
  static constexpr size_t kAhead = 3;

  struct Slot {
    size_t batch = SIZE_MAX;  // which batch it holds
    std::optional<std::string> body;
    std::optional<Error> error;  // instead of the body
  };

  void run(size_t worker);

  PlainRowEncoder& encoder_;
  firebird::RowStore& rows_;
  const std::string table_;
  const size_t batch_;
  const size_t batches_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::array<Slot, kAhead> slots_ BV_GUARDED_BY(mu_);  // batch k in slot k % kAhead
  size_t next_ BV_GUARDED_BY(mu_) = 0;                 // the next batch to encode
  size_t taken_ BV_GUARDED_BY(mu_) = 0;                // batches taken so far
  bool stop_ BV_GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_;
};

}  // namespace brisvane::sync::detail
