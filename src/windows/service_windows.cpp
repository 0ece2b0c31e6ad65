// The service control manager, the registry and sc.exe / taskkill, as the
// service commands use them; and the service runner.
#include <windows.h>
#include <tlhelp32.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/wide_windows.hpp"
#include "windows/service_host.hpp"

namespace dravon::service {
namespace {

SysError lastError() {
  DWORD code = ::GetLastError();
  return SysError{static_cast<int>(code), win::errorText(code)};
}

class SystemManager final : public ServiceManager {
 public:
  ~SystemManager() override { close(); }

  std::optional<SysError> connect(bool fullAccess) override {
    close();
    scm_ = ::OpenSCManagerW(nullptr, nullptr, fullAccess ? SC_MANAGER_ALL_ACCESS : SC_MANAGER_CONNECT);
    if (!scm_) return lastError();
    return std::nullopt;
  }
  std::optional<SysError> open(bool fullAccess) override {
    closeService();
    if (!scm_) return SysError{ERROR_INVALID_HANDLE, "not connected to the service control manager"};
    svc_ = ::OpenServiceW(scm_, name().c_str(), fullAccess ? SERVICE_ALL_ACCESS : SERVICE_QUERY_STATUS);
    if (!svc_) return lastError();
    return std::nullopt;
  }
  std::optional<ServiceState> query() override {
    if (!svc_) return std::nullopt;
    SERVICE_STATUS_PROCESS ssp{};
    DWORD needed = 0;
    if (::QueryServiceStatusEx(svc_, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&ssp), sizeof ssp, &needed)) {
      return ServiceState{static_cast<State>(ssp.dwCurrentState), ssp.dwProcessId};
    }
    // A handle opened only to query its status may still answer the older call.
    SERVICE_STATUS ss{};
    if (!::QueryServiceStatus(svc_, &ss)) return std::nullopt;
    return ServiceState{static_cast<State>(ss.dwCurrentState), 0};
  }
  std::optional<SysError> create(const std::string& binaryPath) override {
    closeService();
    std::wstring path = win::widen(binaryPath);
    std::wstring display = win::widen(kDisplayName);
    svc_ = ::CreateServiceW(scm_, name().c_str(), display.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                            SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, path.c_str(), nullptr, nullptr, nullptr,
                            nullptr /* LocalSystem */, nullptr);
    if (!svc_) return lastError();
    return std::nullopt;
  }
  std::optional<SysError> setDescription() override {
    std::wstring text = win::widen(kDescription);
    SERVICE_DESCRIPTIONW d{text.data()};
    if (!::ChangeServiceConfig2W(svc_, SERVICE_CONFIG_DESCRIPTION, &d)) return lastError();
    return std::nullopt;
  }
  std::optional<SysError> setRecovery() override {
    SC_ACTION actions[std::size(kRestartDelays)];
    for (size_t i = 0; i < std::size(kRestartDelays); ++i)
      actions[i] = SC_ACTION{SC_ACTION_RESTART, static_cast<DWORD>(kRestartDelays[i].count())};
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = static_cast<DWORD>(kFailureReset.count());
    fa.cActions = static_cast<DWORD>(std::size(actions));
    fa.lpsaActions = actions;
    if (!::ChangeServiceConfig2W(svc_, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) return lastError();
    return std::nullopt;
  }
  std::optional<SysError> start() override {
    if (!::StartServiceW(svc_, 0, nullptr)) return lastError();
    return std::nullopt;
  }
  std::optional<SysError> stop() override {
    SERVICE_STATUS ss{};
    if (!::ControlService(svc_, SERVICE_CONTROL_STOP, &ss)) return lastError();
    return std::nullopt;
  }
  std::optional<SysError> remove() override {
    if (!::DeleteService(svc_)) return lastError();
    return std::nullopt;
  }
  void closeService() override {
    if (svc_) ::CloseServiceHandle(svc_);
    svc_ = nullptr;
  }
  void close() override {
    closeService();
    if (scm_) ::CloseServiceHandle(scm_);
    scm_ = nullptr;
  }
  bool serviceKeyExists() override {
    HKEY key = nullptr;
    std::wstring path = win::widen(kServiceKey);
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    ::RegCloseKey(key);
    return true;
  }
  void removeMonitorRunKey() override {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, KEY_SET_VALUE,
                        &key) != ERROR_SUCCESS)
      return;
    ::RegDeleteValueW(key, L"DravonSidecarMonitor");
    ::RegCloseKey(key);
  }
  CommandResult run(const std::string& program, const std::vector<std::string>& args) override {
    return runProgram(program, args);
  }
  void pause(std::chrono::milliseconds d) override { ::Sleep(static_cast<DWORD>(d.count())); }

 private:
  static std::wstring name() { return win::widen(kServiceName); }
  SC_HANDLE scm_ = nullptr;
  SC_HANDLE svc_ = nullptr;
};

}  // namespace

std::string systemProgram(const std::string& program) {
  if (program.find_first_of("\\/:") != std::string::npos) return program;
  // A bare name would be looked for in this executable's folder and the
  // current folder before System32; setup runs as administrator.
  std::wstring dir(MAX_PATH, L'\0');
  UINT n = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  if (n >= dir.size()) {
    dir.resize(n);
    n = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  }
  dir.resize(n < dir.size() ? n : 0);
  if (dir.empty()) dir = L"C:\\Windows\\System32";
  std::string name = program;
  if (name.find('.') == std::string::npos) name += ".exe";
  return win::narrow(dir) + "\\" + name;
}

std::string fromOemCodePage(std::string_view bytes) {
  if (bytes.empty()) return {};
  const int size = static_cast<int>(bytes.size());
  int n = ::MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), size, nullptr, 0);
  if (n <= 0) return std::string(bytes);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), size, wide.data(), n);
  return win::narrow(wide);
}

CommandResult runProgram(const std::string& program, const std::vector<std::string>& args) {
  constexpr size_t kKeptOutput = 64 * 1024;
  CommandResult r;
  const std::string path = systemProgram(program);
  std::string line = commandLinePath(path);
  for (const auto& a : args) line += " " + commandLinePath(a);
  std::wstring app = win::widen(path);
  std::wstring cmd = win::widen(line);

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    r.error = lastError().text;
    return r;
  }
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                             &pi);
  ::CloseHandle(writeEnd);
  if (!ok) {
    r.error = lastError().text;
    ::CloseHandle(readEnd);
    return r;
  }
  r.started = true;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) {
    if (r.output.size() < kKeptOutput) r.output.append(buf, std::min<size_t>(n, kKeptOutput - r.output.size()));
  }
  ::CloseHandle(readEnd);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  r.exitStatus = static_cast<int>(code);
  r.output = fromOemCodePage(r.output);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return r;
}

namespace {

// ------------------------------------------------------------ the runner

// The one service of this process: its status handle and the control
// requests handed from the dispatcher's thread to ServiceMain.
struct Runner {
  std::function<void()> run;
  std::function<void()> finish;
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  std::mutex mu;
  std::condition_variable cv;
  bool stopRequested = false;

  void report(DWORD state) {
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = NO_ERROR;
    status.dwServiceSpecificExitCode = 0;
    ::SetServiceStatus(handle, &status);
  }
};
Runner* gRunner = nullptr;

DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
      ::SetServiceStatus(gRunner->handle, &gRunner->status);
      return NO_ERROR;
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      std::lock_guard lk(gRunner->mu);
      gRunner->stopRequested = true;
      gRunner->cv.notify_all();
      return NO_ERROR;
    }
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  std::wstring serviceName = win::widen(kServiceName);
  gRunner->handle = ::RegisterServiceCtrlHandlerExW(serviceName.c_str(), controlHandler, nullptr);
  if (!gRunner->handle) return;
  gRunner->report(SERVICE_RUNNING);
  // The server is not waited for: the process ends after the stop.
  std::thread(gRunner->run).detach();
  std::unique_lock lk(gRunner->mu);
  gRunner->cv.wait(lk, [] { return gRunner->stopRequested; });
  // "Stopped" is said once the store's lock and the log are let go: a start
  // asked for right after the stop must find nothing of this copy in its way.
  gRunner->report(SERVICE_STOP_PENDING);
  if (gRunner->finish) gRunner->finish();
  gRunner->report(SERVICE_STOPPED);
}

}  // namespace

std::unique_ptr<ServiceManager> systemServiceManager() { return std::make_unique<SystemManager>(); }

bool startedByServiceManager() {
  // The service control manager (services.exe) is the parent of every
  // service process it starts.
  const DWORD self = ::GetCurrentProcessId();
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  DWORD parent = 0;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  }
  bool fromServices = false;
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok && parent != 0; ok = ::Process32NextW(snap, &e)) {
    if (e.th32ProcessID == parent) {
      fromServices = ::lstrcmpiW(e.szExeFile, L"services.exe") == 0;
      break;
    }
  }
  ::CloseHandle(snap);
  return fromServices;
}

Status runServiceDispatcher(std::function<void()> run, std::function<void()> finish) {
  static Runner runner;
  runner.run = std::move(run);
  runner.finish = std::move(finish);
  gRunner = &runner;
  std::wstring serviceName = win::widen(kServiceName);
  SERVICE_TABLE_ENTRYW table[] = {{serviceName.data(), serviceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) return fail(lastError().text);
  return {};
}

}  // namespace dravon::service
