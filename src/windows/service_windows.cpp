// The service control manager, the registry and sc.exe / taskkill, as the
// service commands use them; and the service runner.
#include <windows.h>
#include <tlhelp32.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#include <filesystem>
#include <iterator>

#include <fstream>

#include <fmt/format.h>

#include "common/version.hpp"
#include "common/wide_windows.hpp"
#include "logging/eventlog.hpp"
#include "logging/log.hpp"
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
      return ServiceState{static_cast<State>(ssp.dwCurrentState), ssp.dwProcessId, int(ssp.dwWin32ExitCode),
                          int(ssp.dwServiceSpecificExitCode)};
    }
    // A handle opened only to query its status may still answer the older call.
    SERVICE_STATUS ss{};
    if (!::QueryServiceStatus(svc_, &ss)) return std::nullopt;
    return ServiceState{static_cast<State>(ss.dwCurrentState), 0, int(ss.dwWin32ExitCode),
                        int(ss.dwServiceSpecificExitCode)};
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
    // A stop with the service's own error (a port that cannot be bound)
    // counts as a failure too, not only a process that vanished.
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    if (!::ChangeServiceConfig2W(svc_, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
      // The restarts after a crash stand; only a stop with an error (a port
      // that cannot be bound) is then not restarted.
      SysError e = lastError();
      logf("Warning: a stop with an error will not count as a failure for the restarts: {}", e.text);
    }
    return std::nullopt;
  }
  std::optional<Recovery> queryRecovery() override {
    DWORD needed = 0;
    ::QueryServiceConfig2W(svc_, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
    if (needed == 0 || needed > 64 * 1024) return std::nullopt;
    std::vector<BYTE> buf(needed);
    if (!::QueryServiceConfig2W(svc_, SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(), needed, &needed))
      return std::nullopt;
    const auto* fa = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buf.data());
    Recovery r;
    r.resetAfter = std::chrono::seconds(fa->dwResetPeriod);
    for (DWORD i = 0; i < fa->cActions && fa->lpsaActions; ++i) {
      // Only restarts count: any other action is not what was set.
      if (fa->lpsaActions[i].Type != SC_ACTION_RESTART) return r;
      r.restartDelays.push_back(std::chrono::milliseconds(fa->lpsaActions[i].Delay));
    }
    SERVICE_FAILURE_ACTIONS_FLAG flag{};
    if (::QueryServiceConfig2W(svc_, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, reinterpret_cast<LPBYTE>(&flag),
                               sizeof flag, &needed))
      r.onNonCrashFailures = flag.fFailureActionsOnNonCrashFailures != FALSE;
    else if (::GetLastError() != ERROR_INVALID_LEVEL)
      r.onNonCrashFailures = false;  // it exists and could not be read: not taken as set
    return r;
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
    // The machine's entry, and the current user's where older setups put it.
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      HKEY key = nullptr;
      if (::RegOpenKeyExW(root, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                          KEY_SET_VALUE | (root == HKEY_LOCAL_MACHINE ? KEY_WOW64_64KEY : 0), &key) != ERROR_SUCCESS)
        continue;
      ::RegDeleteValueW(key, L"DravonSidecarMonitor");
      ::RegCloseKey(key);
    }
  }
  CommandResult run(const std::string& program, const std::vector<std::string>& args) override {
    return runProgram(program, args);
  }
  void pause(std::chrono::milliseconds d) override { ::Sleep(static_cast<DWORD>(d.count())); }
  std::string lastLogLine() override {
    const std::string path = logging::logPath();
    if (path.empty()) return "";
    std::ifstream in(std::filesystem::path(win::widen(path)), std::ios::binary);
    if (!in) return "";
    // The end of the file is enough: the last line a service wrote.
    constexpr std::streamoff kTail = 8192;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(size > kTail ? size - kTail : 0);
    std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
    const auto nl = tail.rfind('\n');
    return nl == std::string::npos ? tail : tail.substr(nl + 1);
  }
  void registerEventSource(const std::string& exePath) override {
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, win::widen(eventlog::kSourceKey).c_str(), 0, nullptr, 0,
                          KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr) != ERROR_SUCCESS) {
      logf("Warning: could not register the event log source \"{}\"", eventlog::kSource);
      return;
    }
    // The executable carries the message table of its events.
    std::wstring file = win::widen(exePath);
    ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                     static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
    DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
    ::RegCloseKey(key);
  }
  void removeEventSource() override {
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, win::widen(eventlog::kSourceKey).c_str(), KEY_WOW64_64KEY, 0);
  }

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
  bool running = false;  // reported running: the port is bound
  bool ended = false;    // reported stopped

  // Under mu.
  void report(DWORD state, DWORD exitCode = NO_ERROR, DWORD serviceExitCode = 0) {
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = exitCode;
    status.dwServiceSpecificExitCode = serviceExitCode;
    // While starting, the manager waits as long as the hint says and sees
    // the checkpoint move; the store's lock wait and the bind fit in it.
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status.dwCheckPoint = pending ? status.dwCheckPoint + 1 : 0;
    status.dwWaitHint = pending ? 30000 : 0;
    ::SetServiceStatus(handle, &status);
  }
};
Runner* gRunner = nullptr;

DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE: {
      std::lock_guard lk(gRunner->mu);
      ::SetServiceStatus(gRunner->handle, &gRunner->status);
      return NO_ERROR;
    }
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
  {
    std::lock_guard lk(gRunner->mu);
    // Running is said once the port is bound (reportServing): a "started"
    // before that would be a promise the bind may break.
    gRunner->report(SERVICE_START_PENDING);
  }
  // The server is not waited for: the process ends after the stop.
  std::thread(gRunner->run).detach();
  std::unique_lock lk(gRunner->mu);
  gRunner->cv.wait(lk, [] { return gRunner->stopRequested; });
  // "Stopped" is said once the store's lock and the log are let go: a start
  // asked for right after the stop must find nothing of this copy in its way.
  gRunner->report(SERVICE_STOP_PENDING);
  lk.unlock();
  if (gRunner->finish) gRunner->finish();
  eventlog::report(eventlog::Event::Stopped,
                   fmt::format("Dravon Sidecar v{} stopped by the service manager", kVersion));
  lk.lock();
  gRunner->ended = true;
  gRunner->report(SERVICE_STOPPED);
}

// A fatal error of the service process, after its message is logged.
void onServiceFatal(std::string_view message) {
  bool wasRunning = false;
  if (gRunner && gRunner->handle) {
    std::lock_guard lk(gRunner->mu);
    wasRunning = gRunner->running;
    if (!gRunner->ended) {
      gRunner->ended = true;
      gRunner->report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, kServiceExitServeFailed);
    }
  }
  eventlog::report(wasRunning ? eventlog::Event::Failed : eventlog::Event::StartFailed, message);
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

void prepareServiceProcess() {
  eventlog::enable();
  logging::setFatalHook(onServiceFatal);
}

void reportServing(int64_t port) {
  if (!gRunner || !gRunner->handle) return;
  {
    std::lock_guard lk(gRunner->mu);
    if (gRunner->ended || gRunner->running) return;
    gRunner->running = true;
    gRunner->report(SERVICE_RUNNING);
  }
  eventlog::report(eventlog::Event::Started, fmt::format("Dravon Sidecar v{} started: serving on port {}", kVersion, port));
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
