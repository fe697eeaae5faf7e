// The Windows service: registration with the service control manager, its controls, the
// event log and the output log.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>
#include <ntsecapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <iostream>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "platform/service.hpp"
#include "platform/windows_text.hpp"

namespace brisvane::platform {

namespace {

// Installs, removes, queries and runs the program as a Windows service, and gives its output
// somewhere to go without a console. Installing creates the service first and deletes it again if
// a later step fails. While running, run_service gives its thread to the dispatcher and
// service_main runs the body on another; controls reach the live ServiceControl through gControl,
// and the body's status comes back through gResult. Both standard streams write into one pipe,
// which a pump thread empties into a rotating file until finish_output_log lets go of the writing
// end.
const std::wstring kServicesKey = L"SYSTEM\\CurrentControlSet\\Services\\";
const std::wstring kEventSourcesKey =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
// The service's key holds its environment, secrets included: the system and administrators
// only, for the key and what is created under it.
constexpr wchar_t kAdminsOnly[] = L"D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)";

// The code is a parameter because the registry calls return theirs instead of setting the last
// error, and LSA codes must be translated first.
Error os_error(std::string_view what, DWORD err) {
  std::string msg = fmt::format("{}: {}", what, system_message(err));
  if (err == ERROR_ACCESS_DENIED) {
    msg += " (run it from a command prompt opened with \"Run as administrator\")";
  }
  return Error(std::move(msg));
}

// Owns one handle of the service manager or of a service. A copy would close the same handle
// twice, so copying is deleted. Null is allowed: the result of an open call goes straight in and
// is tested afterwards.
struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE x) : h(x) {}
  ~ScHandle() {
    if (h) ::CloseServiceHandle(h);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
};

// The registry calls fill h through its address, and every return path after that closes it.
struct RegKey {
  HKEY h = nullptr;
  ~RegKey() {
    if (h) ::RegCloseKey(h);
  }
};

// For memory that the system allocates and the caller must free with LocalFree: here a security
// descriptor and the text of a SID.
struct LocalMem {
  void* p = nullptr;
  ~LocalMem() {
    if (p) ::LocalFree(p);
  }
};

std::wstring account_name(const std::string& account) {
  // CreateService wants a domain part; a bare name is a local account.
  if (account.find('\\') == std::string::npos && account.find('@') == std::string::npos) {
    // svc becomes .\svc, while CORP\svc and svc@corp go through as given.
    return L".\\" + widen(account);
  }
  return widen(account);
}

// Asks twice: the first call only fills in the two buffer sizes, the second writes the SID. For an
// unknown name the sizes stay 0; the buffers then get one element each, and the second call
// supplies the error that is returned. The domain is fetched because the call demands a buffer for
// it, and is then dropped.
Result<std::vector<BYTE>> account_sid(const std::string& account) {
  std::wstring name = widen(account);
  DWORD sidLen = 0, domLen = 0;
  SID_NAME_USE use;
  ::LookupAccountNameW(nullptr, name.c_str(), nullptr, &sidLen, nullptr, &domLen, &use);
  std::vector<BYTE> sid(sidLen ? sidLen : 1);
  std::wstring dom(domLen ? domLen : 1, L'\0');
  if (!::LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sidLen, dom.data(), &domLen,
                            &use)) {
    return os_error(fmt::format("unknown account {}", account), ::GetLastError());
  }
  return sid;
}

// A service account needs the right to log on as a service, which only the Services
// console grants by itself.
Status grant_service_logon(const std::string& account) {
  BV_TRY_ASSIGN(std::vector<BYTE> sid, account_sid(account), "");
  LSA_OBJECT_ATTRIBUTES attrs{};
  LSA_HANDLE policy = nullptr;
  // POLICY_CREATE_ACCOUNT is needed because LsaAddAccountRights creates the account's entry in the
  // policy when it has none yet.
  NTSTATUS st =
      ::LsaOpenPolicy(nullptr, &attrs, POLICY_LOOKUP_NAMES | POLICY_CREATE_ACCOUNT, &policy);
  if (st != 0) return os_error("failed to open the security policy", ::LsaNtStatusToWinError(st));
  wchar_t rightName[] = L"SeServiceLogonRight";
  // Both lengths are in bytes, and the first leaves out the terminating zero: the name has 19
  // characters, so they are 38 and 40.
  LSA_UNICODE_STRING right{static_cast<USHORT>(sizeof rightName - sizeof(wchar_t)),
                           static_cast<USHORT>(sizeof rightName), rightName};
  // Granting a right the account already holds succeeds, so installing again with the same account
  // works.
  st = ::LsaAddAccountRights(policy, sid.data(), &right, 1);
  ::LsaClose(policy);
  if (st != 0) {
    return os_error(fmt::format("failed to grant {} the right to log on as a service", account),
                    ::LsaNtStatusToWinError(st));
  }
  return ok();
}

// size is in bytes and, for the string types, must count the terminating zeros. The text in what
// opens the error message.
Status set_value(HKEY key, const wchar_t* name, DWORD type, const void* data, size_t size,
                 std::string_view what) {
  LONG rc = ::RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data),
                             static_cast<DWORD>(size));
  if (rc != ERROR_SUCCESS) return os_error(what, static_cast<DWORD>(rc));
  return ok();
}

Status write_environment(const std::string& name,
                         const std::vector<std::pair<std::string, std::string>>& env) {
  RegKey key;
  // Opens the key and does not create it, so the service must exist already. WRITE_DAC allows the
  // new permissions to be set. Access is decided at the open, so this handle can still write the
  // value after the permissions have changed.
  LONG rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kServicesKey + widen(name)).c_str(), 0,
                            KEY_SET_VALUE | WRITE_DAC | READ_CONTROL, &key.h);
  if (rc != ERROR_SUCCESS) return os_error("failed to open the service's key", rc);
  // Locked down before anything secret is written into it.
  LocalMem sd;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdminsOnly, SDDL_REVISION_1, &sd.p,
                                                              nullptr)) {
    return os_error("failed to build the service key's permissions", ::GetLastError());
  }
  // The protected flag cuts off entries inherited from the parent key, which could let other
  // accounts read the values.
  rc = ::RegSetKeySecurity(key.h, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                           sd.p);
  if (rc != ERROR_SUCCESS) return os_error("failed to restrict the service's key", rc);
  // The key stays restricted even when there is no environment to write.
  if (env.empty()) return ok();
  // A=1 and B=2 become A=1\0B=2\0\0: a zero ends each string and one more ends the list. These
  // zeros are part of the wstring, so its size() counts them.
  std::wstring block;
  for (const auto& [k, v] : env) {
    block += widen(k);
    block += L'=';
    block += widen(v);
    block += L'\0';
  }
  block += L'\0';
  return set_value(key.h, L"Environment", REG_MULTI_SZ, block.data(),
                   block.size() * sizeof(wchar_t), "failed to write the service's environment");
}

// The message file is the program itself, since its message table holds the text that report_event
// refers to. Event viewers look for it at this path.
Status register_event_source(const std::string& name, const std::wstring& exe) {
  RegKey key;
  // Opens the key if it exists, so a source left by an earlier installation is overwritten and not
  // refused.
  LONG rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kEventSourcesKey + widen(name)).c_str(), 0,
                              nullptr, 0, KEY_SET_VALUE, nullptr, &key.h, nullptr);
  if (rc != ERROR_SUCCESS) return os_error("failed to register the event log source", rc);
  // The stored string includes its terminating zero: a path of 30 characters is written as (30 +
  // 1) * 2 = 62 bytes.
  BV_TRY(set_value(key.h, L"EventMessageFile", REG_EXPAND_SZ, exe.c_str(),
                   (exe.size() + 1) * sizeof(wchar_t), "failed to register the event log source"),
         "");
  DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  return set_value(key.h, L"TypesSupported", REG_DWORD, &types, sizeof types,
                   "failed to register the event log source");
}

// Only a missing delayed start is tolerated and turned into a warning. Any other failure is
// returned, and install_service then deletes the service.
Status configure(SC_HANDLE svc, const ServiceSettings& settings,
                 std::vector<std::string>& warnings) {
  std::wstring desc = widen(settings.description);
  // The structure takes a non-const pointer into desc, which must live until the call returns.
  SERVICE_DESCRIPTIONW d{desc.data()};
  if (!::ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &d)) {
    return os_error("failed to set the service's description", ::GetLastError());
  }
  // Delayed: the database server and the network are up before the first cycle.
  SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
  if (!::ChangeServiceConfig2W(svc, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed)) {
    DWORD err = ::GetLastError();
    // A service manager without delayed start still starts the service at boot.
    if (err != ERROR_INVALID_LEVEL) return os_error("failed to set the delayed start", err);
    warnings.push_back("this system has no delayed start: the service starts with the others");
  }
  // The first and second failure each restart the service after 60000 ms, one minute. The third
  // leaves it down, and so do later ones, because the last action repeats. A day without failures
  // (86400 seconds) resets the count. By default the manager counts only a process that ends
  // without reporting that it stopped. restarts_hold() checks for these same values.
  SC_ACTION actions[3] = {
      {SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000}, {SC_ACTION_NONE, 0}};
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = 24 * 60 * 60;
  fa.cActions = 3;
  fa.lpsaActions = actions;
  if (!::ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
    return os_error("failed to set the recovery actions", ::GetLastError());
  }
  return ok();
}

// The delayed start and the restarts as the service manager holds them, not as asked.
bool delayed_start_holds(SC_HANDLE svc) {
  SERVICE_DELAYED_AUTO_START_INFO info{};
  DWORD need = 0;
  if (!::QueryServiceConfig2W(svc, SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                              reinterpret_cast<LPBYTE>(&info), sizeof info, &need)) {
    // A manager that does not know this setting fails the query, which counts as not delayed.
    return false;
  }
  return info.fDelayedAutostart != FALSE;
}

// Compares with the numbers configure() sets, so a delay changed only there would make
// install_service warn about restarts that did hold.
bool restarts_hold(SC_HANDLE svc) {
  DWORD need = 0;
  ::QueryServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &need);
  // The first call asks for the size, because the actions lie behind the structure in the same
  // buffer. Anything smaller than the structure means the size could not be had.
  if (need < sizeof(SERVICE_FAILURE_ACTIONSW)) return false;
  std::vector<BYTE> buf(need);
  if (!::QueryServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(), need, &need)) {
    return false;
  }
  const auto* fa = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buf.data());
  // Checked before the loop, which reads the first two actions without looking at the count.
  if (fa->cActions < 2 || fa->lpsaActions == nullptr) return false;
  for (DWORD i = 0; i < 2; ++i) {
    if (fa->lpsaActions[i].Type != SC_ACTION_RESTART || fa->lpsaActions[i].Delay != 60000) {
      return false;
    }
  }
  return true;
}

DWORD query_state(SC_HANDLE svc) {
  SERVICE_STATUS st{};
  // 0 is not a service state, so a failed query is not mistaken for SERVICE_STOPPED and a wait for
  // the stop runs on to its deadline.
  if (!::QueryServiceStatus(svc, &st)) return 0;
  return st.dwCurrentState;
}

// ---- Running as the service ----

std::wstring gName;
// Borrowed from the caller of run_service, so it is valid only while the dispatcher runs.
const std::function<int()>* gBody = nullptr;
int gResult = 1;  // the body never ran
// Must be set before the first report, since report_status passes it on without a check.
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
// Atomic because controls arrive on the dispatcher's thread while service_main sets and clears it
// on another. Null means that no body is running: a stop is then acknowledged and has no effect.
std::atomic<ServiceControl*> gControl{nullptr};

DWORD to_state(ServiceState s) {
  switch (s) {
    case ServiceState::start_pending:
      return SERVICE_START_PENDING;
    case ServiceState::running:
      return SERVICE_RUNNING;
    case ServiceState::stop_pending:
      return SERVICE_STOP_PENDING;
    case ServiceState::stopped:
      return SERVICE_STOPPED;
  }
  return SERVICE_STOPPED;
}

void report_status(const ServiceStatus& s) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = to_state(s.state);
  // While the service starts or stops, the manager itself turns down a stop request;
  // uninstall_service expects that answer.
  st.dwControlsAccepted =
      s.state == ServiceState::running ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  // The manager reads the specific code only together with ERROR_SERVICE_SPECIFIC_ERROR. A status
  // of 2 is reported as specific code 2, while 0 leaves both fields zero, which means success.
  if (s.exit_code != 0) {
    st.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    st.dwServiceSpecificExitCode = s.exit_code;
  }
  st.dwCheckPoint = s.checkpoint;
  st.dwWaitHint = s.wait_hint_ms;
  ::SetServiceStatus(gStatusHandle, &st);
}

// Runs on the dispatcher's thread, which cannot deliver another control until this returns. stop()
// therefore starts the ticker and does not wait for the body to end.
DWORD WINAPI on_control(DWORD control, DWORD, LPVOID, LPVOID) {
  ServiceControl* ctl = gControl.load();
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      if (ctl) ctl->stop();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      if (ctl) ctl->interrogate();
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Should anything end the process with exit() while the body runs (the agent returns its
// status instead, but a library may not), the manager hears of a stop with status 1 rather
// than of a crash, which it would answer with a restart.
void stopped_by_exit() {
  // The exchange takes the pointer away, so later controls find null. After a normal run it is
  // null already and this does nothing.
  if (ServiceControl* ctl = gControl.exchange(nullptr)) ctl->stopped(1);
}

// The order matters: registering the handler gives the handle that reports need, and gControl is
// set before running() because the manager sends stops once the running state is reported.
void WINAPI service_main(DWORD, LPWSTR*) {
  gStatusHandle = ::RegisterServiceCtrlHandlerExW(gName.c_str(), on_control, nullptr);
  // Without a handle nothing can be reported. gResult keeps its initial 1.
  if (!gStatusHandle) return;
  ServiceControl ctl(report_status);
  // Checkpoint 1 with a hint of 10000 ms asks the manager for ten seconds before it expects the
  // next report.
  report_status(ServiceStatus{ServiceState::start_pending, 1, 10000, 0});
  install_stop_handlers();
  gControl = &ctl;
  // A static is initialised once, so the exit handler is registered once however often this
  // function runs.
  static const bool atExit = std::atexit(stopped_by_exit) == 0;
  (void)atExit;
  ctl.running();
  // Stored before the stopped report, because that report lets the dispatcher return in
  // run_service, which then reads it.
  gResult = (*gBody)();
  // ctl dies with this function, so the pointer is withdrawn before the last report.
  gControl = nullptr;
  ctl.stopped(static_cast<uint32_t>(gResult));
}

// ---- Output log ----

HANDLE gPipeRead = nullptr;
// Joinable from start_output_log until finish_output_log has joined it; both use this to tell
// whether the log is running.
std::thread gPump;

// Owns the reading end of the pipe and passes on whole lines, so a rotation does not split one. A
// read of "ab\ncd" appends "ab\n" and keeps "cd" for the next round.
void pump(std::unique_ptr<RotatingFile> file) {
  std::string pending;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    // A read fails with a broken pipe once the last writing descriptor is closed, which is the
    // normal end.
    if (!::ReadFile(gPipeRead, buf, sizeof buf, &n, nullptr) || n == 0) break;
    pending.append(buf, n);
    size_t end = pending.rfind('\n');
    if (end == std::string::npos) continue;
    (void)file->append(std::string_view(pending).substr(0, end + 1));
    // The lines go even if the append failed. The pump has to keep reading, or the program would
    // block on its own output once the pipe is full.
    pending.erase(0, end + 1);
  }
  // The last output may lack a newline and would otherwise be lost.
  if (!pending.empty()) (void)file->append(pending);
  ::CloseHandle(gPipeRead);
  gPipeRead = nullptr;
}

// Makes descriptors 1 and 2 duplicates of fd and points the Win32 standard handles at them, so
// code that asks GetStdHandle follows too. fd itself stays with the caller, who closes it.
void point_std_streams_at(int fd) {
  std::FILE* streams[2] = {stdout, stderr};
  const DWORD ids[2] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 2; ++i) {
    const int target = i + 1;
    // Flushed before the switch, or text meant for the old target would land in the new one. When
    // the log is being finished, this sends the last buffered output into the pipe.
    std::fflush(streams[i]);
    ::_dup2(fd, target);
#if !defined(_UCRT)
    // Without a console some runtimes (Wine's) give the stream no descriptor at all, and
    // freopen will not touch such a stream: it is pointed at the descriptor directly.
    if (::_fileno(streams[i]) != target) streams[i]->_file = target;
#endif
    // Earlier writes may have failed for want of a console, and the stream would keep that error
    // flag.
    std::clearerr(streams[i]);
    ::_setmode(target, _O_BINARY);
    ::SetStdHandle(ids[i], reinterpret_cast<HANDLE>(::_get_osfhandle(target)));
  }
}

}  // namespace

bool services_supported() {
  return true;
}

Status start_output_log(const std::string& path, uint64_t maxSize) {
  // Assigning to a std::thread that is still joinable would terminate the program.
  if (gPump.joinable()) return Error("the output log is already started");
  HANDLE r = nullptr, w = nullptr;
  // 1 << 16 asks for a buffer of 65536 bytes, which absorbs bursts while the pump writes to the
  // file.
  if (!::CreatePipe(&r, &w, nullptr, 1 << 16)) {
    return os_error("failed to create the output pipe", ::GetLastError());
  }
  // On success the descriptor owns w, and closing the one closes the other. On failure both
  // handles must be closed by hand.
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(w), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(r);
    ::CloseHandle(w);
    return Error("failed to create the output pipe: no free file descriptor");
  }
  // Set before the thread starts, since the pump reads it at once.
  gPipeRead = r;
  // Once fd is closed as well, only descriptors 1 and 2 hold the writing end. Left open, fd would
  // keep the pump waiting for more.
  point_std_streams_at(fd);
  ::_close(fd);
  // stderr is buffered like stdout, so text reaches the log when 16384 bytes have gathered or the
  // stream is flushed.
  std::setvbuf(stdout, nullptr, _IOFBF, 16384);
  std::setvbuf(stderr, nullptr, _IOFBF, 16384);
  gPump = std::thread(pump, std::make_unique<RotatingFile>(path, maxSize));
  return ok();
}

void finish_output_log() {
  if (!gPump.joinable()) return;
  // The pump sees the end once no descriptor holds the pipe's writing end.
  int nul = ::_open("NUL", _O_WRONLY | _O_BINARY);
  if (nul >= 0) {
    // Replaces the last two writers of the pipe. Anything printed from here on is discarded.
    point_std_streams_at(nul);
    ::_close(nul);
  }
  // Waits until the pump has written what was still in the pipe. The thread is no longer joinable
  // afterwards, so a second call returns at once.
  gPump.join();
}

void report_event(EventType type, std::string_view text) {
  // run_service sets the name, so events raised outside a service run are dropped.
  if (gName.empty()) return;
  // Opened at the first event and kept for the life of the process.
  static HANDLE source = ::RegisterEventSourceW(nullptr, gName.c_str());
  if (!source) return;
  WORD wtype = type == EventType::error     ? EVENTLOG_ERROR_TYPE
               : type == EventType::warning ? EVENTLOG_WARNING_TYPE
                                            : EVENTLOG_INFORMATION_TYPE;
  std::wstring w = widen(text);
  LPCWSTR strings[1] = {w.c_str()};
  // Event 1 is "%1" in the program's message table: the text stands as given.
  ::ReportEventW(source, wtype, 0, 1, nullptr, 1, 0, strings, nullptr);
}

Result<ServiceInstalled> install_service(const ServiceSettings& settings) {
  BV_TRY_ASSIGN(std::string exe, exe_path(), "");
  std::wstring wexe = widen(exe);
  // The quotes keep a path with spaces whole: without them C:\Program Files\x.exe could be taken
  // for C:\Program with arguments. The arguments themselves are added as they come.
  std::wstring cmd = L"\"" + wexe + L"\"";
  for (const auto& a : settings.arguments) cmd += L" " + widen(a);

  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!scm.h) return os_error("failed to open the service control manager", ::GetLastError());

  std::wstring name = widen(settings.name), display = widen(settings.display_name);
  // With no account both the name and the password are passed as null, and the service runs as
  // LocalSystem.
  std::wstring account = settings.account.empty() ? std::wstring() : account_name(settings.account);
  std::wstring password = widen(settings.password);
  ScHandle svc(::CreateServiceW(
      scm.h, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
      SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr, nullptr, nullptr,
      account.empty() ? nullptr : account.c_str(), account.empty() ? nullptr : password.c_str()));
  ::SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
  if (!svc.h) {
    DWORD err = ::GetLastError();
    // Returns before the clean-up further down, which would otherwise delete the service that was
    // already there.
    if (err == ERROR_SERVICE_EXISTS) {
      return Error(fmt::format("the service {} is already installed", settings.name));
    }
    return os_error("failed to create the service", err);
  }
  std::vector<std::string> warnings;
  // Each step runs only if the ones before it succeeded, so st holds the first error.
  Status st = configure(svc.h, settings, warnings);
  if (st) st = write_environment(settings.name, settings.environment);
  if (st) st = register_event_source(settings.name, wexe);
  // LocalSystem needs no such right. The grant comes last, so there is no later step whose failure
  // would have to take it back.
  if (st && !settings.account.empty()) st = grant_service_logon(settings.account);
  // Deleting the service takes its key and environment along. The event source lies under another
  // key and needs its own removal.
  if (!st) {
    // Nothing half installed stays behind.
    ::DeleteService(svc.h);
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, (kEventSourcesKey + name).c_str());
    return st.error();
  }
  ServiceInstalled out;
  out.delayed_start = delayed_start_holds(svc.h);
  out.restarts_on_failure = restarts_hold(svc.h);
  // A warning already present comes from configure() and tells of the missing delayed start, so it
  // is not said twice.
  if (!out.delayed_start && warnings.empty()) {
    warnings.push_back("the delayed start did not hold: the service starts with the others");
  }
  if (!out.restarts_on_failure) {
    warnings.push_back(
        "the restarts after a failure did not hold: set them in services.msc (Recovery)");
  }
  out.warnings = std::move(warnings);
  return out;
}

// Returns true if the service was there and false if there was none. progress is called without a
// check, so it must hold a function.
Result<bool> uninstall_service(const std::string& name, std::chrono::seconds wait,
                               const std::function<void(std::string_view)>& progress) {
  std::wstring wname = widen(name);
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm.h) return os_error("failed to open the service control manager", ::GetLastError());
  ScHandle svc(::OpenServiceW(scm.h, wname.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!svc.h) {
    DWORD err = ::GetLastError();
    // A missing service is no error, and an event source it may have left behind is still removed.
    if (err != ERROR_SERVICE_DOES_NOT_EXIST) return os_error("failed to open the service", err);
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, (kEventSourcesKey + wname).c_str());
    return false;
  }
  if (query_state(svc.h) != SERVICE_STOPPED) {
    SERVICE_STATUS st{};
    if (!::ControlService(svc.h, SERVICE_CONTROL_STOP, &st)) {
      DWORD err = ::GetLastError();
      // Either the service stopped in the meantime or it is in a pending state that takes no
      // controls. The wait below covers both.
      if (err != ERROR_SERVICE_NOT_ACTIVE && err != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
        return os_error("failed to stop the service", err);
      }
    }
    // Asked again because a quick stop needs neither the message nor the wait.
    if (query_state(svc.h) != SERVICE_STOPPED) {
      progress("Stopping the service (it finishes the running cycle first)...");
      // The steady clock is not moved by changes to the system time. The state is polled every 250
      // ms, so the wait can overrun by about that much.
      auto deadline = std::chrono::steady_clock::now() + wait;
      while (query_state(svc.h) != SERVICE_STOPPED && std::chrono::steady_clock::now() < deadline) {
        ::Sleep(250);
      }
      if (query_state(svc.h) != SERVICE_STOPPED) {
        progress("The service is still finishing its cycle; it is removed when it stops.");
      }
    }
  }
  // This only marks the service. The manager removes it when it has stopped and the last open
  // handle, svc included, is closed.
  if (!::DeleteService(svc.h)) {
    DWORD err = ::GetLastError();
    // An earlier removal has already marked it, which is the result wanted here.
    if (err != ERROR_SERVICE_MARKED_FOR_DELETE)
      return os_error("failed to remove the service", err);
  }
  ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, (kEventSourcesKey + wname).c_str());
  return true;
}

Result<ServiceQuery> query_service(const std::string& name) {
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm.h) return os_error("failed to open the service control manager", ::GetLastError());
  ScHandle svc(
      ::OpenServiceW(scm.h, widen(name).c_str(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
  ServiceQuery out;
  if (!svc.h) {
    DWORD err = ::GetLastError();
    // Not being installed is an answer, not a failure: out goes back as it was built.
    if (err == ERROR_SERVICE_DOES_NOT_EXIST) return out;
    return os_error("failed to open the service", err);
  }
  out.installed = true;
  SERVICE_STATUS st{};
  if (!::QueryServiceStatus(svc.h, &st)) {
    return os_error("failed to read the service's state", ::GetLastError());
  }
  switch (st.dwCurrentState) {
    case SERVICE_STOPPED:
      out.state = "stopped";
      break;
    case SERVICE_START_PENDING:
      out.state = "start_pending";
      break;
    case SERVICE_STOP_PENDING:
      out.state = "stop_pending";
      break;
    case SERVICE_RUNNING:
      out.state = "running";
      break;
    case SERVICE_CONTINUE_PENDING:
      out.state = "continue_pending";
      break;
    case SERVICE_PAUSE_PENDING:
      out.state = "pause_pending";
      break;
    case SERVICE_PAUSED:
      out.state = "paused";
      break;
    default:
      out.state = fmt::format("state {}", st.dwCurrentState);
  }
  // The strings of the configuration lie behind the structure, so the first call asks for the full
  // size. The max leaves room for the structure even if need stayed 0.
  DWORD need = 0;
  ::QueryServiceConfigW(svc.h, nullptr, 0, &need);
  std::vector<BYTE> buf(std::max<DWORD>(need, sizeof(QUERY_SERVICE_CONFIGW)));
  if (!::QueryServiceConfigW(svc.h, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()),
                             static_cast<DWORD>(buf.size()), &need)) {
    return os_error("failed to read the service's configuration", ::GetLastError());
  }
  switch (reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buf.data())->dwStartType) {
    case SERVICE_AUTO_START:
      // The delay is a separate setting on top of the automatic start, so it takes a second query.
      out.start_type = delayed_start_holds(svc.h) ? "delayed_auto" : "auto";
      break;
    case SERVICE_DEMAND_START:
      out.start_type = "manual";
      break;
    case SERVICE_DISABLED:
      out.start_type = "disabled";
      break;
    case SERVICE_BOOT_START:
      out.start_type = "boot";
      break;
    // Of the standard start types only SERVICE_SYSTEM_START is left.
    default:
      out.start_type = "system";
  }
  return out;
}

// Blocks until the service has stopped. The body runs on the thread of service_main and is held by
// pointer, so it must outlive this call.
Result<int> run_service(const std::string& name, const std::function<int()>& body) {
  gName = widen(name);
  gBody = &body;
  // The null entry ends the table.
  SERVICE_TABLE_ENTRYW table[] = {{gName.data(), service_main}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) {
    DWORD err = ::GetLastError();
    // What a start from a command prompt gives, where no manager is waiting for the process to
    // connect.
    if (err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      return Error("not started by the service control manager");
    }
    return os_error("failed to connect to the service control manager", err);
  }
  return gResult;
}

Result<std::string> exe_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return os_error("failed to find the program's path", ::GetLastError());
    // When the buffer is too small the call cuts the path and returns the buffer's full size, so
    // only a smaller count proves it complete. The buffer grows from 260 to 520, then 1040.
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

// Applies to the whole process. A service starts in the system folder, so relative paths depend on
// this call.
Status set_current_dir(const std::string& path) {
  if (!::SetCurrentDirectoryW(widen(path).c_str())) {
    return os_error(fmt::format("chdir {}", path), ::GetLastError());
  }
  return ok();
}

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return out;
  // Each string ends with a zero and an empty one ends the block. For A=1 the step is 3 + 1
  // characters.
  for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
    std::wstring_view kv(p);
    size_t eq = kv.find(L'=', 1);  // "=C:=C:\dir" entries are the shell's, not variables
    if (kv.front() == L'=' || eq == std::wstring_view::npos) continue;
    out.emplace_back(narrow(kv.substr(0, eq)), narrow(kv.substr(eq + 1)));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

// Shows only that the name resolves to a SID; neither a password nor the logon right is tested.
Status check_account(const std::string& account) {
  BV_TRY(account_sid(account), "");
  return ok();
}

// Prefers the folder registered for the account's SID and otherwise builds the likely one from its
// name. The folder returned need not exist yet.
Result<std::string> account_profile_dir(const std::string& account) {
  // No account stands for LocalSystem, as in install_service; its profile lies inside the system
  // folder.
  if (account.empty()) {
    wchar_t sys[MAX_PATH];
    UINT n = ::GetSystemDirectoryW(sys, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
      return os_error("failed to find the system folder", ::GetLastError());
    return narrow(sys) + "\\config\\systemprofile";
  }
  const std::wstring profiles = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
  // Gives an empty string on any failure, including a value too long for the buffer, so the caller
  // moves on to its next choice.
  auto read = [](const std::wstring& key, const wchar_t* value) -> std::string {
    wchar_t buf[MAX_PATH * 2];
    DWORD size = sizeof buf;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ,
                       nullptr, buf, &size) != ERROR_SUCCESS) {
      return {};
    }
    return narrow(buf);
  };
  // A name that does not resolve is not reported here; the path is then built from the name alone.
  if (auto sid = account_sid(account)) {
    LocalMem text;
    if (::ConvertSidToStringSidW(sid->data(), reinterpret_cast<LPWSTR*>(&text.p))) {
      std::string dir = read(profiles + L"\\" + static_cast<wchar_t*>(text.p), L"ProfileImagePath");
      if (!dir.empty()) return dir;
    }
  }
  // Created when the account first runs something.
  std::string base = read(profiles, L"ProfilesDirectory");
  if (base.empty()) base = "C:\\Users";
  // CORP\svc gives svc, so with C:\Users as the base the result is C:\Users\svc. A name without a
  // backslash is used whole.
  size_t sep = account.find_last_of('\\');
  return base + "\\" + (sep == std::string::npos ? account : account.substr(sep + 1));
}

Result<std::string> read_secret(std::string_view prompt) {
  // The prompt goes to standard error, so it stays visible when standard output is redirected.
  std::fputs(std::string(prompt).c_str(), stderr);
  std::fflush(stderr);
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails for a pipe or a file. There is no echo to turn off then, and one line is
  // read as it comes.
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !::GetConsoleMode(in, &mode)) {
    std::string line;
    if (!std::getline(std::cin, line)) return Error("no password given");
    // getline removes the '\n', which leaves the '\r' of a Windows line ending.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  ::SetConsoleMode(in, (mode & ~ENABLE_ECHO_INPUT) | ENABLE_LINE_INPUT);
  std::wstring line;
  wchar_t buf[256];
  // Noted instead of returned at once, because the console's mode must be restored first or the
  // echo would stay off.
  bool okRead = true;
  for (;;) {
    DWORD n = 0;
    if (!::ReadConsoleW(in, buf, 256, &n, nullptr) || n == 0) {
      okRead = false;
      break;
    }
    line.append(buf, n);
    // One read gives at most 256 characters, so a longer line takes several rounds until its
    // newline arrives.
    if (line.find(L'\n') != std::wstring::npos) break;
  }
  ::SetConsoleMode(in, mode);
  // The Enter key was not echoed, so the cursor is still on the line of the prompt.
  std::fputs("\n", stderr);
  if (!okRead) return Error("no password given");
  while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r')) line.pop_back();
  std::string out = narrow(line);
  ::SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
  return out;
}

}  // namespace brisvane::platform
