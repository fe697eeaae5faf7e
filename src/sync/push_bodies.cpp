#include "sync/push_bodies.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "api/client.hpp"

namespace brisvane::sync::detail {

PushBodies::PushBodies(PlainRowEncoder& encoder, firebird::RowStore& rows, std::string table,
                       size_t batch, size_t maxBytes)
    : encoder_(encoder),
      rows_(rows),
      table_(std::move(table)),
      batch_(std::max<size_t>(batch, 1)),
      maxBytes_(maxBytes) {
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

Status PushBodies::Take(size_t begin, size_t& end, std::string& out) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ready_ || error_; });
  if (error_) return *error_;
  if (readyBegin_ != begin) {
    return Error(
        fmt::format("push bodies taken out of order: row {} asked, {} ready", begin, readyBegin_));
  }
  end = readyEnd_;
  out = std::move(*ready_);
  ready_.reset();
  lock.unlock();
  cv_.notify_all();
  return ok();
}

Status PushBodies::Range(size_t begin, size_t end, std::string& out) {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return idle_ || error_; });
  }
  // The worker stays waiting until the next Take, made by this same caller.
  out.clear();
  api::AppendPushBodyStart(out, table_);
  for (size_t i = begin; i < end; ++i) {
    if (i > begin) out.push_back(',');
    BV_TRY(encoder_.Append(rows_, i, out), "");
  }
  api::AppendPushBodyEnd(out);
  return ok();
}

void PushBodies::Recycle(std::string body) {
  std::lock_guard lock(mu_);
  // One body is on the wire while the next waits and a third is encoded: the one sent is the
  // next to be encoded into, so one spare is enough and no more memory is held than before.
  if (spare_.empty()) spare_.push_back(std::move(body));
}

void PushBodies::run() {
  const size_t n = rows_.size();
  size_t lastSize = 0;
  // A row encoded past the end of the body before it begins the next one.
  std::string carry;
  for (size_t begin = 0; begin < n;) {
    // Sized from the batch before, so the body is laid out without growing.
    std::string body;
    {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        body = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    body.clear();
    body.reserve(lastSize + lastSize / 8 + 256);
    api::AppendPushBodyStart(body, table_);
    size_t end = begin;
    if (!carry.empty()) {
      body += carry;
      carry.clear();
      ++end;
    }
    Status st = ok();
    while (end < n && end - begin < batch_) {
      const size_t mark = body.size();
      if (end > begin) body.push_back(',');
      st = encoder_.Append(rows_, end, body);
      if (!st) break;
      // 2: the "]}" that closes the body.
      if (end > begin && body.size() + 2 > maxBytes_) {
        carry.assign(body, mark + 1, std::string::npos);
        body.resize(mark);
        break;
      }
      ++end;
    }
    api::AppendPushBodyEnd(body);
    lastSize = body.size();

    std::unique_lock lock(mu_);
    // One body waits while the one before it is sent; the next is encoded meanwhile.
    idle_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !ready_ || stop_; });
    idle_ = false;
    if (stop_) return;
    if (!st) {
      error_ = st.error();
      lock.unlock();
      cv_.notify_all();
      return;
    }
    ready_ = std::move(body);
    readyBegin_ = begin;
    readyEnd_ = end;
    begin = end;
    lock.unlock();
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  idle_ = true;
  cv_.notify_all();
}

}  // namespace brisvane::sync::detail
