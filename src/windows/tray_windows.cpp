// The trays on Windows: the service manager as the tray controls use it
// (rights of an ordinary user, the elevated fallback), the desktop programs
// the menus open, and the tasks around the notification-area loop.
#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "common/paths.hpp"
#include "common/wide_windows.hpp"
#include "logging/log.hpp"
#include "windows/icon.hpp"
#include "windows/monitor.hpp"
#include "windows/notify_area.hpp"
#include "windows/probe.hpp"
#include "windows/service.hpp"
#include "windows/service_host.hpp"
#include "windows/setup.hpp"
#include "windows/setup_host.hpp"
#include "windows/tray_host.hpp"
#include "windows/tray_service.hpp"

namespace dravon::tray {
namespace {

constexpr std::chrono::seconds kRefreshEvery{3};

// The monitor's single-instance mutex: every right for the system,
// administrators and interactive users (the person at the desk, elevated or
// not), and the right to see it for any signed-in user. Without it the
// mutex of an elevated monitor (the one setup starts) carries the elevated
// token's default rights, which an unelevated copy may not open: it would
// get "access denied" instead of "already exists" and show a second icon.
constexpr const wchar_t* kInstanceSDDL =
    L"D:(A;;0x001F0001;;;SY)(A;;0x001F0001;;;BA)(A;;0x001F0001;;;IU)(A;;0x00100000;;;AU)";

bool serviceRunsNow() {
  auto scm = service::systemServiceManager();
  return service::serviceStatus(*scm).running;
}

// The service with only the rights the tray needs, so that an ordinary user
// gets as far as the service's access rights allow.
class WindowsServiceCalls final : public ServiceCalls {
 public:
  ~WindowsServiceCalls() override { closeService(); }

  bool openService(bool forStop) override {
    closeService();
    scm_ = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm_) return false;
    DWORD access = SERVICE_QUERY_STATUS | (forStop ? SERVICE_STOP : SERVICE_START);
    service_ = ::OpenServiceW(scm_, win::widen(service::kServiceName).c_str(), access);
    return service_ != nullptr;
  }
  void closeService() override {
    if (service_) ::CloseServiceHandle(service_);
    if (scm_) ::CloseServiceHandle(scm_);
    service_ = scm_ = nullptr;
  }
  int startOpened() override { return ::StartServiceW(service_, 0, nullptr) ? 0 : int(::GetLastError()); }
  int stopOpened() override {
    SERVICE_STATUS status{};
    return ::ControlService(service_, SERVICE_CONTROL_STOP, &status) ? 0 : int(::GetLastError());
  }
  int stateOpened() override {
    SERVICE_STATUS status{};
    return ::QueryServiceStatus(service_, &status) ? int(status.dwCurrentState) : 0;
  }
  bool serviceRunning() override { return serviceRunsNow(); }
  Status runElevated(const std::string& command) override {
    auto exe = paths::executablePath();
    if (!exe) return fail("the executable's path is unknown");
    // The elevated process runs the command-line command and ends; it needs
    // no window. The user sees the elevation prompt, and may decline it.
    auto rc = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"runas", win::widen(*exe).c_str(),
                                                        win::widen(command).c_str(), nullptr, SW_HIDE));
    if (rc <= 32) return fail(win::errorText(::GetLastError()));
    return {};
  }
  void pause(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }

 private:
  SC_HANDLE scm_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

// Starts a program without waiting for it; a failure only means that
// nothing opens, which the user sees.
// Windows' own tools (cmd, notepad) start from the system directory.
void launch(const std::string& program, const std::vector<std::string>& args) {
  const std::string path = service::systemProgram(program);
  std::string line = service::commandLinePath(path);
  for (const auto& a : args) line += " " + service::commandLinePath(a);
  std::wstring app = win::widen(path);
  std::wstring cmd = win::widen(line);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                       &pi)) {
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
}

class WindowsMonitorHost final : public MonitorHost {
 public:
  explicit WindowsMonitorHost(TrayConfig config) : config_(std::move(config)) {}

  bool serviceRunning() override { return serviceRunsNow(); }
  std::optional<std::string> probeVersion() override {
    if (config_.port <= 0 || config_.port > 65535) return std::nullopt;
    return probeSidecar(static_cast<int>(config_.port), config_.apiKey);
  }
  Status startService() override {
    WindowsServiceCalls calls;
    return startServiceFromTray(calls);
  }
  Status stopService() override {
    WindowsServiceCalls calls;
    return stopServiceFromTray(calls);
  }
  void openLogViewer() override {
    launch("cmd", {"/c", "start", fmt::format("http://localhost:{}/logs", config_.port)});
  }
  void openStatusPage() override {
    launch("cmd", {"/c", "start", fmt::format("http://localhost:{}/status", config_.port)});
  }
  void openLogFile() override { launch("notepad", {config_.logFile}); }
  void openServicesMsc() override {
    // Through the shell: the console asks for elevation itself, which a
    // plain process start would refuse for an ordinary user.
    ::ShellExecuteW(nullptr, L"open", win::widen(service::systemProgram("mmc.exe")).c_str(), L"services.msc", nullptr,
                    SW_SHOWNORMAL);
  }
  void pause(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  void exit(int status) override {
    logging::flushLog();
    std::_Exit(status);
  }

 private:
  TrayConfig config_;
};

void unblockOwnFolder() {
  auto host = setup::systemSetupHost();
  setup::unblockDir(*host);
}

// Puts a refresh signal into the channel every few seconds until stopped.
void tickEvery(std::stop_token stop, EventChannel& events) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  while (!cv.wait_for(lk, stop, kRefreshEvery, [] { return false; })) {
    if (stop.stop_requested()) return;
    events.tick();
  }
}

}  // namespace

bool instanceAlreadyRunning(const std::string& name) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(kInstanceSDDL, SDDL_REVISION_1, &sd, nullptr))
    sa.lpSecurityDescriptor = sd;
  // Only the right to wait on it is asked for: that is all an existing
  // mutex of another copy grants everybody in the session.
  ::SetLastError(0);
  HANDLE mutex = ::CreateMutexExW(&sa, win::widen(name).c_str(), 0, SYNCHRONIZE);
  DWORD err = ::GetLastError();
  if (sd) ::LocalFree(sd);
  // The handle stays open for the life of the process. Any other failure
  // than an existing mutex is no reason to stop.
  (void)mutex;
  return err == ERROR_ALREADY_EXISTS;
}

void runAppTray(const std::function<void()>& server, const TrayConfig& config) {
  unblockOwnFolder();
  std::thread serving([server] {
    try {
      server();
    } catch (const std::exception& e) {
      logf("[ERROR] Server panic: {}", logging::sanitize(e.what()));
    } catch (...) {
      logf("[ERROR] Server panic: {}", "an exception of unknown type");
    }
  });

  WindowsMonitorHost host(config);
  EventChannel clicks;
  std::optional<AppTray> app;
  std::jthread task;
  TrayCallbacks callbacks;
  callbacks.ready = [&](TrayUI& ui) {
    app.emplace(ui, host);
    app->ready(getIconBytes());
    task = std::jthread([&] { app->run(clicks); });
  };
  callbacks.exited = [] { logf("Tray exited"); };
  callbacks.stopTasks = [&] {
    clicks.close();
    if (task.joinable()) task.join();
  };
  if (auto st = runNotifyTray(clicks, callbacks); !st) {
    // A bridge without its icon still serves the shop.
    logf("[TRAY] the tray could not start: {}; serving without it", st.error().text());
    serving.join();
    return;
  }
  serving.detach();  // the caller ends the process under it
}

void runServiceMonitor(const TrayConfig& config) {
  // One monitor per user logon, and a second one does nothing at all: not
  // even start a service that the shop's IT has stopped.
  if (instanceAlreadyRunning(kMonitorMutex)) return;

  if (auto st = [] {
        auto scm = service::systemServiceManager();
        return service::serviceStatus(*scm);
      }();
      st.installed && !st.running) {
    WindowsServiceCalls calls;
    (void)startServiceFromTray(calls);
  }

  unblockOwnFolder();
  logf("Monitor mode: service '{}' is installed — showing status only (no port, no DB)", service::kServiceName);

  WindowsMonitorHost host(config);
  EventChannel events;
  std::optional<Monitor> monitor;
  std::jthread ticker, task;
  TrayCallbacks callbacks;
  callbacks.ready = [&](TrayUI& ui) {
    monitor.emplace(ui, host);
    monitor->ready(getIconBytes());  // with the first refresh
    ticker = std::jthread([&events](std::stop_token stop) { tickEvery(stop, events); });
    task = std::jthread([&] { monitor->run(events); });
  };
  callbacks.exited = [] { logf("Tray exited"); };
  callbacks.stopTasks = [&] {
    events.close();
    if (ticker.joinable()) {
      ticker.request_stop();
      ticker.join();
    }
    if (task.joinable()) task.join();
  };
  if (auto st = runNotifyTray(events, callbacks); !st) logf("[TRAY] the tray could not start: {}", st.error().text());
}

}  // namespace dravon::tray
