#include "sync/push_bodies.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "api/client.hpp"

namespace brisvane::sync::detail {

PushBodies::PushBodies(PlainRowEncoder& encoder, firebird::RowStore& rows, std::string table,
                       size_t batch)
    : encoder_(encoder),
      rows_(rows),
      table_(std::move(table)),
      batch_(std::max<size_t>(batch, 1)),
      batches_((rows.size() + batch_ - 1) / batch_) {
  const size_t n = std::min(kWorkers, batches_);
  for (size_t w = 0; w < n; ++w) workers_.emplace_back([this, w] { run(w); });
}

PushBodies::~PushBodies() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : workers_) t.join();
}

Status PushBodies::Take(size_t begin, size_t end, std::string& out) {
  const size_t k = begin / batch_;
  if (begin % batch_ != 0 || k >= batches_ || end != std::min(begin + batch_, rows_.size())) {
    return Error(fmt::format("push bodies taken out of order: rows {}-{}", begin, end));
  }
  std::unique_lock lock(mu_);
  if (k != taken_)
    return Error(fmt::format("push bodies taken out of order: rows {}-{}", begin, end));
  Slot& s = slots_[k % kAhead];
  cv_.wait(lock, [&] { return s.batch == k && (s.body || s.error); });
  if (s.error) return *s.error;
  out = std::move(*s.body);
  s.body.reset();
  ++taken_;
  lock.unlock();
  cv_.notify_all();
  return ok();
}

void PushBodies::run(size_t worker) {
  // The first thread uses the encoder it was given; another a copy, with its own clock.
  std::optional<PlainRowEncoder> copy;
  std::optional<firebird::RowStore::Clock> clock;
  PlainRowEncoder* enc = &encoder_;
  if (worker > 0) {
    enc = &copy.emplace(encoder_);
    clock.emplace(rows_);
  }
  firebird::RowStore::Clock* ownClock = clock ? &*clock : nullptr;
  const size_t n = rows_.size();
  size_t lastSize = 0;
  for (;;) {
    size_t k = 0;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || next_ >= batches_ || next_ < taken_ + kAhead; });
      if (stop_ || next_ >= batches_) return;
      k = next_++;
    }
    const size_t begin = k * batch_;
    const size_t end = std::min(begin + batch_, n);
    // Sized from the batch before, so the body is laid out without growing.
    std::string body;
    body.reserve(lastSize + lastSize / 8 + 256);
    api::AppendPushBodyStart(body, table_);
    Status st = ok();
    for (size_t i = begin; i < end && st; ++i) {
      if (i > begin) body.push_back(',');
      st = enc->append(rows_, i, body, ownClock);
    }
    api::AppendPushBodyEnd(body);
    lastSize = body.size();

    std::unique_lock lock(mu_);
    Slot& s = slots_[k % kAhead];
    s.batch = k;
    if (st) {
      s.body = std::move(body);
    } else {
      s.error = st.error();
      next_ = batches_;  // nothing after a failed batch is sent
    }
    lock.unlock();
    cv_.notify_all();
  }
}

}  // namespace brisvane::sync::detail
