// Services are a Windows matter; here the calls say so instead of pretending.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "platform/service.hpp"

// Stands in for the service calls where there is no service manager: those that return a value
// wrapped in Status or Result fail with one shared error, while finishing the output log and
// reporting an event do nothing. The program's path, the working directory and the environment are
// real here and come from /proc, chdir and environ.
extern char** environ;

namespace brisvane::platform {

namespace {
Error unsupported() {
  return Error("Windows services are not available on this system");
}
}  // namespace

bool services_supported() {
  return false;
}

Status start_output_log(const std::string&, uint64_t) {
  return unsupported();
}
void finish_output_log() {}
void report_event(EventType, std::string_view) {}

Result<ServiceInstalled> install_service(const ServiceSettings&) {
  return unsupported();
}
Result<bool> uninstall_service(const std::string&, std::chrono::seconds,
                               const std::function<void(std::string_view)>&) {
  return unsupported();
}
Result<ServiceQuery> query_service(const std::string&) {
  return unsupported();
}
Result<int> run_service(const std::string&, const std::function<int()>&) {
  return unsupported();
}
Status check_account(const std::string&) {
  return unsupported();
}
Result<std::string> account_profile_dir(const std::string&) {
  return unsupported();
}
Result<std::string> read_secret(std::string_view) {
  return unsupported();
}

Result<std::string> exe_path() {
  std::string buf(4096, '\0');
  // readlink writes no terminating zero; the count it returns becomes the string's length.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return Error(fmt::format("readlink /proc/self/exe: {}", std::strerror(errno)));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// The directory belongs to the whole process, so relative paths in every thread follow it.
Status set_current_dir(const std::string& path) {
  if (::chdir(path.c_str()) != 0) {
    return Error(fmt::format("chdir {}: {}", path, std::strerror(errno)));
  }
  return ok();
}

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> out;
  // environ can be null, for instance after clearenv(); otherwise a null pointer ends the list.
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Split at the first '=': A=b=c gives A and b=c.
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

}  // namespace brisvane::platform
