#pragma once
// Running as a Windows service: registration, the service control manager's controls, the
// event log and an output log of bounded size. Elsewhere every registration and run call
// fails with a message saying so.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/thread_annotations.hpp"

namespace brisvane::platform {

// False where the operating system has no services of this kind.
bool services_supported();

enum class ServiceState { start_pending, running, stop_pending, stopped };

struct ServiceStatus {
  ServiceState state = ServiceState::start_pending;
  uint32_t checkpoint = 0;
  uint32_t wait_hint_ms = 0;
  uint32_t exit_code = 0;
};

// Turns the stop and shutdown controls into the process's stop request (the one an
// interrupt makes, with its one-slot rule) and tells the service manager what follows. While
// the running cycle finishes it reports stop-pending with a new checkpoint every third of
// the wait hint, so the manager keeps waiting instead of declaring the service hung.
// `report` is called with the lock held, never concurrently.
class ServiceControl {
 public:
  using Report = std::function<void(const ServiceStatus&)>;
  explicit ServiceControl(Report report,
                          std::chrono::milliseconds waitHint = std::chrono::seconds(30));
  ~ServiceControl();
  ServiceControl(const ServiceControl&) = delete;
  ServiceControl& operator=(const ServiceControl&) = delete;

  void running();
  // A stop or shutdown control. False when a stop request was already pending (dropped).
  bool stop();
  // The manager asks for the current status.
  void interrogate();
  // The work has ended; reported once, later calls do nothing.
  void stopped(uint32_t exitCode);
  ServiceStatus status() const;

 private:
  void set_locked(ServiceStatus s) BV_REQUIRES(mu_);
  void tick_while_stopping();

  Report report_;
  std::chrono::milliseconds hint_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  ServiceStatus status_ BV_GUARDED_BY(mu_);
  std::thread ticker_;
};

// Standard output and error of the process, from now on, appended to `path` through a
// RotatingFile, whole lines at a time.
Status start_output_log(const std::string& path, uint64_t maxSize);
// Writes out what the process has written so far and closes the file.
void finish_output_log();

// Appends to a file; once it has reached `max_size` it becomes `path` + ".1" (replacing the
// older one) before the next text, so at most two generations exist. Not thread-safe.
class RotatingFile {
 public:
  RotatingFile(std::string path, uint64_t maxSize) : path_(std::move(path)), max_(maxSize) {}
  Status append(std::string_view text);

 private:
  std::string path_;
  uint64_t max_;
};

enum class EventType { info, warning, error };
// A record in the system's Application event log under the registered source; does nothing
// where there is none.
void report_event(EventType type, std::string_view text);

struct ServiceSettings {
  std::string name;
  std::string display_name;
  std::string description;
  std::vector<std::string> arguments;  // after the program's own path
  std::string account;                 // empty: LocalSystem
  std::string password;
  // Written into the service's own environment, readable by administrators and the system
  // only.
  std::vector<std::pair<std::string, std::string>> environment;
};

// What the service manager holds once the service is installed, read back from it: a system
// may take a setting and keep another.
struct ServiceInstalled {
  bool delayed_start = false;         // automatic start, delayed after the others
  bool restarts_on_failure = false;   // restarted 60 s after its first and second failure
  std::vector<std::string> warnings;  // what could not be set up as asked, without harm
};

// Registers the service for automatic, delayed start, restarted 60 s after its first and
// second failure, with this program as the event source of the same name.
Result<ServiceInstalled> install_service(const ServiceSettings& settings);
// Stops the service (waiting up to `wait` for the running cycle) and removes it with its
// event source. False when it was not installed. `progress` hears what is happening.
Result<bool> uninstall_service(const std::string& name, std::chrono::seconds wait,
                               const std::function<void(std::string_view)>& progress);
// The service as the service manager holds it, read without changing anything (any user may
// ask). `state` and `start_type` are empty when it is not installed.
struct ServiceQuery {
  bool installed = false;
  std::string state;       // running, stopped, start_pending, stop_pending, paused, ...
  std::string start_type;  // delayed_auto, auto, manual, disabled, boot, system
};
Result<ServiceQuery> query_service(const std::string& name);
// Hands the process to the service manager: `body` runs as the service `name` and its
// result becomes the service's exit code. Fails when the process was not started by the
// service manager.
Result<int> run_service(const std::string& name, const std::function<int()>& body);

// This program's own path and folder.
Result<std::string> exe_path();
Status set_current_dir(const std::string& path);
// Every variable of this process's environment.
std::vector<std::pair<std::string, std::string>> environment();
// Whether Windows knows the account ("unknown account NAME: …" otherwise).
Status check_account(const std::string& account);
// The profile folder of an account ("" for LocalSystem); a guess when it has never logged on.
Result<std::string> account_profile_dir(const std::string& account);
// Reads a line from the console without echoing it.
Result<std::string> read_secret(std::string_view prompt);

}  // namespace brisvane::platform
