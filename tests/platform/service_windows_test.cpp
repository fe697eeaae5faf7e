// The service end to end, as an administrator would use it: the built program installs
// itself, the service manager starts it, it logs in and runs a cycle against the fake
// backend, stops cleanly when told, and uninstalls. Runs where there is a service manager
// (Windows, or Wine for the cross build).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_backend.hpp"

namespace brisvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const wchar_t kName[] = L"brisvane";
const wchar_t kServiceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\brisvane";
const wchar_t kEventSourceKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\brisvane";

// The build gives the program's path as the build machine sees it; under Wine that
// machine's root is drive Z:.
fs::path programPath() {
  std::string p = BRISVANE_CLI;
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  return fs::path(p).make_preferred();
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct ProgramRun {
  DWORD ExitCode = 0xffffffff;
  std::string Out;
};

// Runs the program with the given extra environment, standard output and error together.
ProgramRun runProgram(const fs::path& exe, const std::wstring& args,
                      const std::map<std::wstring, std::wstring>& extraEnv,
                      const fs::path& cwd = {}) {
  std::map<std::wstring, std::wstring> env;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    std::wstring kv(p);
    size_t eq = kv.find(L'=', 1);
    if (eq != std::wstring::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  ::FreeEnvironmentStringsW(block);
  for (const auto& [k, v] : extraEnv) env[k] = v;
  std::wstring envblock;
  for (const auto& [k, v] : env) envblock += k + L"=" + v + L'\0';
  envblock += L'\0';

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  EXPECT_TRUE(::CreatePipe(&r, &w, &sa, 0));
  ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = w;
  si.hStdError = w;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = L"\"" + exe.wstring() + L"\" " + args;
  ProgramRun run;
  if (!::CreateProcessW(exe.wstring().c_str(), cmd.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT, envblock.data(),
                        cwd.empty() ? nullptr : cwd.wstring().c_str(), &si, &pi)) {
    ADD_FAILURE() << "CreateProcess failed: " << ::GetLastError();
    ::CloseHandle(r);
    ::CloseHandle(w);
    return run;
  }
  ::CloseHandle(w);
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(r, buf, sizeof buf, &n, nullptr) && n > 0) run.Out.append(buf, n);
  ::CloseHandle(r);
  ::WaitForSingleObject(pi.hProcess, 60000);
  ::GetExitCodeProcess(pi.hProcess, &run.ExitCode);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  return run;
}

std::vector<std::wstring> multiString(HKEY root, const wchar_t* key, const wchar_t* value) {
  DWORD size = 0;
  if (::RegGetValueW(root, key, value, RRF_RT_REG_MULTI_SZ, nullptr, nullptr, &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  if (::RegGetValueW(root, key, value, RRF_RT_REG_MULTI_SZ, nullptr, buf.data(), &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  std::vector<std::wstring> out;
  for (const wchar_t* p = buf.c_str(); *p; p += wcslen(p) + 1) out.emplace_back(p);
  return out;
}

bool keyExists(const wchar_t* key) {
  HKEY h = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  ::RegCloseKey(h);
  return true;
}

SERVICE_STATUS queryStatus(SC_HANDLE svc) {
  SERVICE_STATUS st{};
  ::QueryServiceStatus(svc, &st);
  return st;
}

// Wine's service manager runs services without the Environment value of their key; what
// depends on it is checked only where the manager applies it.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

// A service left behind by an earlier run that died is removed first.
void removeLeftover() {
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) return;
  if (SC_HANDLE svc = ::OpenServiceW(scm, kName, SERVICE_ALL_ACCESS)) {
    SERVICE_STATUS st{};
    ::ControlService(svc, SERVICE_CONTROL_STOP, &st);
    waitFor([&] { return queryStatus(svc).dwCurrentState == SERVICE_STOPPED; }, 20s);
    ::DeleteService(svc);
    ::CloseServiceHandle(svc);
  }
  ::CloseServiceHandle(scm);
}

TEST(ServiceTest, InstallStartCycleStopUninstall) {
  removeLeftover();
  fs::path dir =
      fs::path(::testing::TempDir()) / ("service-" + std::to_string(::GetCurrentProcessId()));
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  fs::copy_file(programPath(), dir / "brisvane-cli.exe");
  const fs::path exe = dir / "brisvane-cli.exe";

  testsupport::FakeBackend backend;
  backend.SetApiKey("Taller Uno", "key-uno-secret");
  // Beside the program: the service's own profile folder has none.
  std::ofstream(dir / ".brisvane.yaml") << "api_url: " << backend.Url()
                                        << "\ninterval: 300\n"
                                           "firebird:\n  firebird_host: 127.0.0.1\n"
                                           "companies:\n  - name: Taller Uno\n"
                                           "    tenant_id: uno-01\n"
                                           "    database: C:\\data\\UNO.FDB\n";

  // Install, from a window where the secrets were set.
  ProgramRun inst = runProgram(exe, L"service install",
                               {{L"FB_PASSWORD", L"fb-secret"},
                                {L"VESKAR_API_KEY_UNO_01", L"key-uno-secret"},
                                {L"UNRELATED_SECRET", L"not-copied"}});
  ASSERT_EQ(inst.ExitCode, 0u) << inst.Out;
  EXPECT_NE(inst.Out.find("Installed the service brisvane"), std::string::npos) << inst.Out;
  EXPECT_NE(inst.Out.find("FB_PASSWORD, VESKAR_API_KEY_UNO_01 (readable by administrators only)"),
            std::string::npos)
      << inst.Out;
  EXPECT_EQ(inst.Out.find("secret"), std::string::npos) << "a secret was printed: " << inst.Out;
  EXPECT_NE(inst.Out.find("systemprofile\\.brisvane.yaml"), std::string::npos) << inst.Out;

  ProgramRun again = runProgram(exe, L"service install", {});
  EXPECT_EQ(again.ExitCode, 1u);
  EXPECT_NE(again.Out.find("already installed"), std::string::npos) << again.Out;

  // status as an operator runs it in the program's folder, reading the service's state files.
  auto status = [&](const wchar_t* args) {
    ProgramRun r = runProgram(exe, args, {{L"USERPROFILE", (dir / "home").wstring()}}, dir);
    r.Out.erase(std::remove(r.Out.begin(), r.Out.end(), '\r'), r.Out.end());
    return r.Out;
  };
  auto serviceLine = [&] {
    std::string out = status(L"status");
    size_t at = out.find("Service brisvane: ");
    return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
  };
  // Wine's service manager has no delayed start.
  const std::string startType = underWine() ? "automatic start." : "automatic (delayed) start.";
  EXPECT_EQ(serviceLine(), "Service brisvane: stopped, " + startType);

  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE svc = ::OpenServiceW(scm, kName, SERVICE_ALL_ACCESS);
  ASSERT_NE(svc, nullptr) << ::GetLastError();

  {
    std::vector<char> buf(8192);
    DWORD need = 0;
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    ASSERT_TRUE(::QueryServiceConfigW(svc, cfg, static_cast<DWORD>(buf.size()), &need));
    EXPECT_EQ(cfg->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(cfg->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(std::wstring(cfg->lpBinaryPathName), L"\"" + exe.wstring() + L"\" service run");
    EXPECT_EQ(std::wstring(cfg->lpDisplayName), L"brisvane sync agent");
    if (cfg->lpServiceStartName) {
      EXPECT_EQ(std::wstring(cfg->lpServiceStartName), L"LocalSystem");
    }

    auto* delayed = reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO*>(buf.data());
    if (::QueryServiceConfig2W(svc, SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                               reinterpret_cast<BYTE*>(buf.data()), static_cast<DWORD>(buf.size()),
                               &need)) {
      EXPECT_TRUE(delayed->fDelayedAutostart);
      EXPECT_NE(inst.Out.find("automatic (delayed) start"), std::string::npos) << inst.Out;
    } else {
      // Wine's service manager has no delayed start; the install says so and goes on.
      EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
      EXPECT_NE(inst.Out.find("this system has no delayed start"), std::string::npos) << inst.Out;
      // What was asked and not kept is not claimed.
      EXPECT_EQ(inst.Out.find("(delayed)"), std::string::npos) << inst.Out;
    }

    auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf.data());
    if (::QueryServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS,
                               reinterpret_cast<BYTE*>(buf.data()), static_cast<DWORD>(buf.size()),
                               &need)) {
      EXPECT_EQ(fa->dwResetPeriod, 86400u);
      ASSERT_EQ(fa->cActions, 3u);
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(fa->lpsaActions[i].Type, SC_ACTION_RESTART) << i;
        EXPECT_EQ(fa->lpsaActions[i].Delay, 60000u) << i;
      }
      EXPECT_EQ(fa->lpsaActions[2].Type, SC_ACTION_NONE);
      EXPECT_NE(inst.Out.find(", restarted 60 s after a failure."), std::string::npos) << inst.Out;
    } else {
      // Wine's service manager accepts recovery actions but keeps none to show: the install
      // says so instead of claiming them.
      EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
      EXPECT_TRUE(underWine());
      EXPECT_EQ(inst.Out.find("restarted 60 s"), std::string::npos) << inst.Out;
      EXPECT_NE(inst.Out.find("⚠ the restarts after a failure did not hold"), std::string::npos)
          << inst.Out;
    }
  }

  auto env = multiString(HKEY_LOCAL_MACHINE, kServiceKey, L"Environment");
  EXPECT_EQ(env, (std::vector<std::wstring>{L"FB_PASSWORD=fb-secret",
                                            L"VESKAR_API_KEY_UNO_01=key-uno-secret"}));
  EXPECT_TRUE(keyExists(kEventSourceKey));
  {
    // The key that holds the secrets: the system and administrators only.
    HKEY key = nullptr;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, READ_CONTROL, &key),
              ERROR_SUCCESS);
    DWORD size = 0;
    ::RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size);
    std::vector<BYTE> sd(size ? size : 1);
    EXPECT_EQ(::RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, sd.data(), &size), ERROR_SUCCESS);
    ::RegCloseKey(key);
    LPWSTR sddl = nullptr;
    ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        sd.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr));
    EXPECT_EQ(std::wstring(sddl), L"D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)");
    ::LocalFree(sddl);
  }

  // The test's own profile folder for the service, so its tokens and sync log stay here.
  {
    std::wstring block;
    for (const auto& e : env) block += e + L'\0';
    block += L"USERPROFILE=" + (dir / "home").wstring() + L'\0' + L'\0';
    HKEY key = nullptr;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    ::RegSetValueExW(key, L"Environment", 0, REG_MULTI_SZ,
                     reinterpret_cast<const BYTE*>(block.data()),
                     static_cast<DWORD>(block.size() * sizeof(wchar_t)));
    ::RegCloseKey(key);
  }

  // Start: it logs in with the key from its environment and runs a cycle.
  ASSERT_TRUE(::StartServiceW(svc, 0, nullptr)) << ::GetLastError();
  const fs::path log = dir / "service.log";
  bool cycled =
      waitFor([&] { return readFile(log).find("Next sync in 5m0s...") != std::string::npos; }, 60s);
  std::string text = readFile(log);
  ASSERT_TRUE(cycled) << text;
  EXPECT_EQ(queryStatus(svc).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(serviceLine(), "Service brisvane: running, " + startType);
  {
    const std::string json = status(L"status --json");
    for (const char* field : {R"("installed": true)", R"("state": "running")"}) {
      EXPECT_NE(json.find(field), std::string::npos) << field << json;
    }
    // The service's loop holds the sync lock between its cycles; under Wine it has another
    // profile folder (no Environment value), so its lock is elsewhere.
    const std::string plain = status(L"status");
    EXPECT_EQ(
        plain.find("A sync is running or waiting for its next cycle (pid ") != std::string::npos,
        !underWine())
        << plain;
  }
  EXPECT_NE(text.find("Service brisvane started in " + dir.string()), std::string::npos) << text;
  EXPECT_NE(text.find("Starting sync loop (interval: 5m0s)."), std::string::npos) << text;
  EXPECT_NE(text.find("=== Syncing company: Taller Uno ==="), std::string::npos) << text;
  EXPECT_NE(text.find("✗ Firebird connection failed for Taller Uno: "), std::string::npos)
      << "no Firebird client here: the cycle ends at the connection" << text;
  // The log's line says where the client was looked for, and the fix.
  EXPECT_NE(text.find("the Firebird client library fbclient.dll was not found: looked beside the "
                      "program (" +
                      dir.string() + ")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("; fix: copy fbclient.dll and the DLLs beside it from the Firebird "
                      "server's folder"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("All companies processed."), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << "a secret reached the log";
  auto logins = backend.Requests("POST", "/api/v1/auth/login");
  if (underWine()) {
    EXPECT_NE(text.find("⚠ Skipping Taller Uno: no API key in env"), std::string::npos) << text;
    EXPECT_TRUE(logins.empty());
  } else {
    // The key reached the service through its own environment.
    EXPECT_NE(text.find("✓ Logged in: Taller Uno"), std::string::npos) << text;
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_NE(logins[0].Body.find("key-uno-secret"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "home" / ".brisvane" / "sync.log"));
  }

  // Stop during the pause: ends at once, cleanly.
  SERVICE_STATUS st{};
  ASSERT_TRUE(::ControlService(svc, SERVICE_CONTROL_STOP, &st)) << ::GetLastError();
  auto stopAsked = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return queryStatus(svc).dwCurrentState == SERVICE_STOPPED; }, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, 15s);
  EXPECT_EQ(serviceLine(), "Service brisvane: stopped, " + startType);
  st = queryStatus(svc);
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  text = readFile(log);
  EXPECT_NE(text.find("\nSync loop stopped.\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" Service brisvane stopped\n"), std::string::npos) << text;
  // Windows stops a service, not Ctrl+C: its log does not say otherwise.
  EXPECT_NE(text.find("Starting sync loop (interval: 5m0s).\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Ctrl+C"), std::string::npos) << text;
  EXPECT_EQ(text.find("All companies processed."), text.rfind("All companies processed."))
      << "one cycle only";
  ::CloseServiceHandle(svc);

  ProgramRun un = runProgram(exe, L"service uninstall", {});
  EXPECT_EQ(un.ExitCode, 0u) << un.Out;
  EXPECT_NE(un.Out.find("Removed the service brisvane"), std::string::npos) << un.Out;
  EXPECT_EQ(serviceLine(),
            "Service brisvane: not installed (\"brisvane-cli service install\" sets it up).");
  SC_HANDLE gone = ::OpenServiceW(scm, kName, SERVICE_QUERY_STATUS);
  EXPECT_EQ(gone, nullptr);
  if (gone) ::CloseServiceHandle(gone);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_FALSE(keyExists(kEventSourceKey));
  ::CloseServiceHandle(scm);

  ProgramRun twice = runProgram(exe, L"service uninstall", {});
  EXPECT_EQ(twice.ExitCode, 0u);
  EXPECT_NE(twice.Out.find("is not installed"), std::string::npos) << twice.Out;
  fs::remove_all(dir);
}

// An account Windows does not know is refused before its password is asked for.
TEST(ServiceTest, AnUnknownAccountIsRefusedBeforeThePassword) {
  removeLeftover();
  ProgramRun r =
      runProgram(fs::path(BRISVANE_CLI), L"service install --account no-such-user-bv", {});
  EXPECT_EQ(r.ExitCode, 1u) << r.Out;
  EXPECT_NE(r.Out.find("✗ Failed to install the service: unknown account no-such-user-bv"),
            std::string::npos)
      << r.Out;
  EXPECT_EQ(r.Out.find("Password for"), std::string::npos) << r.Out;
}

// The process logger's fatal path inside the service: a stop with status 1 that the manager
// sees as such (no crash, so no restart loop), with the reason in the service's log.
TEST(ServiceTest, ABrokenConfigurationStopsItWithStatusOne) {
  removeLeftover();
  fs::path dir =
      fs::path(::testing::TempDir()) / ("service-bad-" + std::to_string(::GetCurrentProcessId()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(programPath(), dir / "brisvane-cli.exe");
  std::ofstream(dir / ".brisvane.yaml") << "companies: [\n";

  ProgramRun inst = runProgram(dir / "brisvane-cli.exe", L"service install", {});
  ASSERT_EQ(inst.ExitCode, 0u) << inst.Out;
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE svc = ::OpenServiceW(scm, kName, SERVICE_ALL_ACCESS);
  ASSERT_NE(svc, nullptr);
  EXPECT_TRUE(::StartServiceW(svc, 0, nullptr)) << ::GetLastError();
  EXPECT_TRUE(waitFor([&] { return queryStatus(svc).dwCurrentState == SERVICE_STOPPED; }, 60s));
  SERVICE_STATUS st = queryStatus(svc);
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(st.dwServiceSpecificExitCode, 1u);
  std::string text = readFile(dir / "service.log");
  EXPECT_NE(text.find("Error loading config: While parsing config: "), std::string::npos) << text;
  ::CloseServiceHandle(svc);
  ::CloseServiceHandle(scm);

  ProgramRun un = runProgram(dir / "brisvane-cli.exe", L"service uninstall", {});
  EXPECT_EQ(un.ExitCode, 0u) << un.Out;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brisvane
