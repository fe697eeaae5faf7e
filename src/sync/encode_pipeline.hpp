#pragma once
// Internal to the export: plain rows are encoded and compressed on a second thread while the
// cursor goes on reading, so the client library's fetching and our encoding run side by side
// instead of taking turns. Rows keep their order; their value buffers are reused.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "api/encoded_rows.hpp"
#include "core/error.hpp"
#include "core/value.hpp"
#include "sync/row_json.hpp"

namespace brisvane::sync::detail {

class EncodePipeline {
 public:
  // Encodes with `encoder` into `out`; neither may be touched until Finish returns.
  EncodePipeline(PlainRowEncoder& encoder, api::EncodedRows& out);
  EncodePipeline(const EncodePipeline&) = delete;
  EncodePipeline& operator=(const EncodePipeline&) = delete;
  ~EncodePipeline();  // finishes if Finish was not called

  // The slot for the next row's values (its previous content is there to be overwritten).
  std::vector<Value>& Slot();
  // Takes the row in the slot. False once encoding has failed: reading can stop.
  bool Commit();
  // Waits for every taken row to be encoded; the first encoding error, if any.
  Status Finish();

 private:
  struct Batch {
    std::vector<std::vector<Value>> rows;
    size_t used = 0;
  };

  void run();
  void handOver();

  PlainRowEncoder& encoder_;
  api::EncodedRows& out_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Batch>> full_;   // waiting to be encoded, in order
  std::deque<std::unique_ptr<Batch>> spare_;  // encoded, ready to be filled again
  bool closing_ = false;
  bool failed_ = false;  // read by the reader under mu_ at each hand-over
  std::optional<Error> error_;

  std::unique_ptr<Batch> filling_;
  bool finished_ = false;
  std::thread worker_;
};

}  // namespace brisvane::sync::detail
