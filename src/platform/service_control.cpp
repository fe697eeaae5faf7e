// The parts of running as a service that need nothing of the operating system.
#include <algorithm>
#include <utility>

#include "platform/platform.hpp"
#include "platform/service.hpp"

namespace brisvane::platform {

// Keeps the state a service reports to its manager and repeats the stop-pending report while the
// service winds down. One mutex guards the status and stays held during the report callback, so
// these reports leave in the order the state changes. stop() starts a ticker thread that raises
// the checkpoint until stopped() or the destructor changes the state, wakes the thread and joins
// it. RotatingFile works apart from this: it appends text to a file and renames that file once it
// is full.
ServiceControl::ServiceControl(Report report, std::chrono::milliseconds waitHint)
    : report_(std::move(report)), hint_(waitHint) {}

ServiceControl::~ServiceControl() {
  {
    std::lock_guard lock(mu_);
    if (status_.state != ServiceState::stopped) status_.state = ServiceState::stopped;
  }
  cv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

void ServiceControl::set_locked(ServiceStatus s) {
  status_ = s;
  if (report_) report_(status_);
}

void ServiceControl::running() {
  std::lock_guard lock(mu_);
  // A stop that came first wins: the state does not go back from stop_pending to running.
  if (status_.state != ServiceState::start_pending) return;
  set_locked(ServiceStatus{ServiceState::running, 0, 0, 0});
}

bool ServiceControl::stop() {
  const bool queued = request_stop();
  std::lock_guard lock(mu_);
  if (status_.state == ServiceState::stopped) return queued;
  if (status_.state != ServiceState::stop_pending) {
    set_locked(
        ServiceStatus{ServiceState::stop_pending, 1, static_cast<uint32_t>(hint_.count()), 0});
    ticker_ = std::thread([this] { tick_while_stopping(); });
  } else {
    // The manager wants an answer to every control, even one that changes nothing.
    set_locked(status_);
  }
  return queued;
}

void ServiceControl::interrogate() {
  std::lock_guard lock(mu_);
  set_locked(status_);
}

void ServiceControl::stopped(uint32_t exitCode) {
  {
    std::lock_guard lock(mu_);
    if (status_.state == ServiceState::stopped) return;
    set_locked(ServiceStatus{ServiceState::stopped, 0, 0, exitCode});
  }
  cv_.notify_all();
  // The ticker needs the mutex to leave its wait, so joining it with the mutex held would
  // deadlock. A thread cannot join itself either.
  if (ticker_.joinable() && ticker_.get_id() != std::this_thread::get_id()) ticker_.join();
}

ServiceStatus ServiceControl::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void ServiceControl::tick_while_stopping() {
  std::unique_lock lock(mu_);
  // With a hint of 9000 ms a report goes out every 3000 ms, ahead of the promised time. The floor
  // of 1 ms keeps a tiny hint from making the loop spin.
  const auto step = std::max(hint_ / 3, std::chrono::milliseconds(1));
  while (status_.state == ServiceState::stop_pending) {
    if (cv_.wait_for(lock, step, [this] { return status_.state != ServiceState::stop_pending; })) {
      break;
    }
    ServiceStatus next = status_;
    ++next.checkpoint;
    set_locked(next);
  }
}

Status RotatingFile::append(std::string_view text) {
  // The size is checked before the write, so a file just under max_ still takes the whole text.
  if (auto info = stat_path(path_); info && info->size >= max_) {
    const std::string old = path_ + ".1";
    (void)remove_file(old);
    (void)rename_file(path_, old);
  }
  BV_TRY_ASSIGN(AppendFile f, AppendFile::open(path_, 0644), "failed to open output log");
  BV_TRY(f.write(text), "failed to write output log");
  return f.close();
}

}  // namespace brisvane::platform
