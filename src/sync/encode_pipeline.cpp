/*
 * Passes rows from the reading thread to one encoding thread through a fixed set of batches that
 * circulate between two queues. For each row the reader calls Slot, then Commit; a full batch is
 * queued, encoded in order and returned for refilling. The mutex guards the queues and flags,
 * while a batch's rows belong to whichever thread holds it. Finish hands over the partial batch
 * and joins the worker.
 */
#include "sync/encode_pipeline.hpp"

#include <string>

namespace brisvane::sync::detail {
namespace {

// Small enough that the encoder starts soon and little is held twice, large enough that the
// two threads meet rarely.
constexpr size_t kBatchRows = 256;
// Caps the rows in flight at 4 * 256 = 1024; past that the reader waits.
constexpr size_t kBatches = 4;

}  // namespace

EncodePipeline::EncodePipeline(PlainRowEncoder& encoder, api::EncodedRows& out)
    : encoder_(encoder), out_(out) {
  for (size_t i = 1; i < kBatches; ++i) spare_.push_back(std::make_unique<Batch>());
  filling_ = std::make_unique<Batch>();
  worker_ = std::thread([this] { run(); });
}

EncodePipeline::~EncodePipeline() {
  (void)Finish();
}

std::vector<Value>& EncodePipeline::Slot() {
  Batch& b = *filling_;
  if (b.used == b.rows.size()) b.rows.emplace_back();
  return b.rows[b.used];
}

bool EncodePipeline::Commit() {
  if (++filling_->used < kBatchRows) return true;
  handOver();
  std::unique_lock lock(mu_);
  // Ends even after an encoding error, because run() still returns each drained batch.
  cv_.wait(lock, [&] { return !spare_.empty(); });
  filling_ = std::move(spare_.front());
  spare_.pop_front();
  filling_->used = 0;
  return !failed_;
}

void EncodePipeline::handOver() {
  {
    std::lock_guard lock(mu_);
    full_.push_back(std::move(filling_));
  }
  cv_.notify_all();
}

Status EncodePipeline::Finish() {
  // Only the first call reports the error; a repeat, such as the destructor's, gives ok.
  if (finished_) return ok();
  finished_ = true;
  if (filling_ && filling_->used > 0) handOver();
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  worker_.join();
  if (error_) return *error_;
  return ok();
}

void EncodePipeline::run() {
  std::string json;
  for (;;) {
    std::unique_ptr<Batch> b;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !full_.empty() || closing_; });
      // Closing ends the loop only once the queue is empty, so batches queued before it are still
      // taken.
      if (full_.empty()) return;
      b = std::move(full_.front());
      full_.pop_front();
    }
    // After a failure the rest is only drained: nothing more is pushed for this table.
    bool failed = error_.has_value();
    for (size_t i = 0; i < b->used && !failed; ++i) {
      if (Status st = encoder_.encode(b->rows[i], json); !st) {
        std::lock_guard lock(mu_);
        error_ = st.error();
        failed_ = failed = true;
        break;
      }
      out_.Append(json);
    }
    {
      std::lock_guard lock(mu_);
      spare_.push_back(std::move(b));
    }
    cv_.notify_all();
  }
}

}  // namespace brisvane::sync::detail
