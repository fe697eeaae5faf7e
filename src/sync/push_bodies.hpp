#pragma once
// Internal to the export: the push bodies of a table held in a row store, each encoded on a
// thread of its own while the body before it is on the wire, so encoding and the round trip
// to the backend overlap instead of taking turns.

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
  // Bodies of up to `batch` rows each for rows [0, rows.size()), cut earlier where a body
  // would pass `maxBytes` (a row above it alone makes a body of one row); neither `encoder`
  // nor `rows` may be touched by anyone else until this is destroyed.
  PushBodies(PlainRowEncoder& encoder, firebird::RowStore& rows, std::string table, size_t batch,
             size_t maxBytes);
  PushBodies(const PushBodies&) = delete;
  PushBodies& operator=(const PushBodies&) = delete;
  ~PushBodies();  // stops after the body being encoded

  // The next body, which begins at `begin`, into `out`, and where it ends; batches are taken
  // in order, each once.
  Status Take(size_t begin, size_t& end, std::string& out);
  // The body of rows [begin, end) of a batch already taken (the parts of a refused batch),
  // encoded on the caller's thread once the worker waits.
  Status Range(size_t begin, size_t end, std::string& out);
  // A body once sent: its room holds a later one instead of memory the kernel must clear.
  void Recycle(std::string body);

 private:
  void run();

  PlainRowEncoder& encoder_;
  firebird::RowStore& rows_;
  const std::string table_;
  const size_t batch_;
  const size_t maxBytes_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> ready_ BV_GUARDED_BY(mu_);  // the next body, encoded
  std::optional<Error> error_ BV_GUARDED_BY(mu_);        // instead of it
  size_t readyBegin_ BV_GUARDED_BY(mu_) = 0;
  size_t readyEnd_ BV_GUARDED_BY(mu_) = 0;
  bool idle_ BV_GUARDED_BY(mu_) = false;  // the worker waits or has ended: the encoder is free
  bool stop_ BV_GUARDED_BY(mu_) = false;
  std::vector<std::string> spare_ BV_GUARDED_BY(mu_);
  std::thread worker_;
};

}  // namespace brisvane::sync::detail
