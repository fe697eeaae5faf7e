// Windows stop requests: the console's control events (Ctrl+C, Ctrl+Break, the window
// closed, log-off, shut-down) and, for a process that has loaded user32 (which then no
// longer receives the log-off and shut-down events), the end-of-session messages of a hidden
// window. All feed the same one-slot queue.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

#include "platform/platform.hpp"

namespace brisvane::platform {

namespace {

std::atomic<bool> gStopPending{false};
std::atomic<StopAction> gStopAction{StopAction::queue};
std::atomic<const char*> gStopNotice{nullptr};
// Auto-reset: a wake-up left over from a request that was taken without waiting costs the
// waiter one extra look at the flag, never a spin.
HANDLE gStopEvent = nullptr;

// The same statuses a POSIX shell reports for a process ended by SIGINT or SIGTERM.
constexpr UINT kInterruptStatus = 130;
constexpr UINT kTerminateStatus = 143;

// At once, without running other threads' or libraries' shutdown code: state files are
// replaced atomically, so nothing is left half-written.
[[noreturn]] void end_now(UINT status) {
  ::TerminateProcess(::GetCurrentProcess(), status);
  for (;;) ::Sleep(INFINITE);
}

void write_notice() {
  const char* text = gStopNotice.load();
  if (text == nullptr) return;
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &n,
              nullptr);
}

void push_signal(UINT status) {
  const StopAction action = gStopAction.load();
  if (action == StopAction::exit) end_now(status);
  bool expected = false;
  if (gStopPending.compare_exchange_strong(expected, true)) {
    if (action == StopAction::queue_then_exit) write_notice();
    if (gStopEvent) ::SetEvent(gStopEvent);
  } else if (action == StopAction::queue_then_exit) {
    end_now(status);
  }
}

// A request from inside the process (the service's stop control): queued like Ctrl+C, a second
// one while it waits is dropped.
bool push_stop() {
  bool expected = false;
  if (!gStopPending.compare_exchange_strong(expected, true)) return false;
  if (gStopEvent) ::SetEvent(gStopEvent);
  return true;
}

// The system ends the process as soon as the handler of a close, log-off or shut-down
// returns. Holding it gives the loop the system's own grace period to finish its cycle;
// when the loop ends first, the process exits and this thread with it.
[[noreturn]] void hold_until_process_ends() {
  for (;;) ::Sleep(INFINITE);
}

bool in_services_session() {
  DWORD session = 0;
  return ::ProcessIdToSessionId(::GetCurrentProcessId(), &session) && session == 0;
}

BOOL WINAPI on_console_event(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      push_signal(kInterruptStatus);
      return TRUE;
    case CTRL_LOGOFF_EVENT:
      // Under a service wrapper this comes when any user logs off, not the one we run as.
      if (in_services_session()) return TRUE;
      push_signal(kTerminateStatus);
      hold_until_process_ends();
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      push_signal(kTerminateStatus);
      hold_until_process_ends();
    default:
      return FALSE;
  }
}

LRESULT CALLBACK on_session_message(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wp) {
        push_signal(kTerminateStatus);
        hold_until_process_ends();
      }
      return 0;
    default:
      return ::DefWindowProcW(w, msg, wp, lp);
  }
}

void run_session_window() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = on_session_message;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"brisvane-cli session end";
  if (!::RegisterClassW(&wc)) return;
  // A hidden top-level window: message-only windows are not told that the session ends.
  HWND w = ::CreateWindowExW(0, wc.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                             wc.hInstance, nullptr);
  if (!w) return;
  MSG m;
  while (::GetMessageW(&m, nullptr, 0, 0) > 0) ::DispatchMessageW(&m);
}

}  // namespace

void reclaim_stop_signals() {
  // Handlers added later are asked first; a library's own, added when it loaded, would
  // otherwise take the event and report it handled.
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void install_stop_handlers(StopAction action, const char* notice) {
  gStopNotice.store(notice);
  gStopAction.store(action);
  static const bool installed = [] {
    gStopEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
    std::thread(run_session_window).detach();
    return true;
  }();
  (void)installed;
}

bool request_stop() {
  return push_stop();
}

bool take_stop_request() {
  return gStopPending.exchange(false);
}

bool wait_stop_request(std::chrono::milliseconds d) {
  auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (take_stop_request()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    DWORD ms = static_cast<DWORD>(std::min<int64_t>(left.count(), 0x7fffffff));
    if (!gStopEvent) {
      ::Sleep(ms);
      continue;
    }
    ::WaitForSingleObject(gStopEvent, ms);
  }
}

}  // namespace brisvane::platform
