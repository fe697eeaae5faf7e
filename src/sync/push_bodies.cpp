#include "sync/push_bodies.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "api/client.hpp"

namespace brisvane::sync::detail {

PushBodies::PushBodies(PlainRowEncoder& encoder, firebird::RowStore& rows, std::string table,
                       size_t batch)
    : encoder_(encoder), rows_(rows), table_(std::move(table)), batch_(std::max<size_t>(batch, 1)) {
  worker_ = std::thread([this] { run(); });
}

PushBodies::~PushBodies() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

Status PushBodies::Take(size_t begin, size_t end, std::string& out) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ready_ || error_; });
  if (error_) return *error_;
  if (readyBegin_ != begin || end != std::min(begin + batch_, rows_.size())) {
    return Error(fmt::format("push bodies taken out of order: rows {}-{}", begin, end));
  }
  out = std::move(*ready_);
  ready_.reset();
  lock.unlock();
  cv_.notify_all();
  return ok();
}

void PushBodies::run() {
  const size_t n = rows_.size();
  size_t lastSize = 0;
  for (size_t begin = 0; begin < n; begin += batch_) {
    const size_t end = std::min(begin + batch_, n);
    // Sized from the batch before, so the body is laid out without growing.
    std::string body;
    body.reserve(lastSize + lastSize / 8 + 256);
    api::AppendPushBodyStart(body, table_);
    Status st = ok();
    for (size_t i = begin; i < end && st; ++i) {
      if (i > begin) body.push_back(',');
      st = encoder_.Append(rows_, i, body);
    }
    api::AppendPushBodyEnd(body);
    lastSize = body.size();

    std::unique_lock lock(mu_);
    // One body waits while the one before it is sent; the next is encoded meanwhile.
    cv_.wait(lock, [&] { return !ready_ || stop_; });
    if (stop_) return;
    if (!st) {
      error_ = st.error();
      lock.unlock();
      cv_.notify_all();
      return;
    }
    ready_ = std::move(body);
    readyBegin_ = begin;
    lock.unlock();
    cv_.notify_all();
  }
}

}  // namespace brisvane::sync::detail
