#pragma once
// The bridge's Windows service: its fixed configuration, the command-line
// commands (install, uninstall, start, stop) and the status the tray polls.
// The sequences live here, platform-neutral, over a small ServiceManager;
// the calls into the service control manager, the registry and sc.exe are
// the Windows side of that interface (service_windows.cpp), and tests drive
// the sequences with a scripted manager.
//
// A command's fatal failure comes back as an error whose text is the whole
// message; the caller logs it and ends the process with status 1.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace dravon::service {

inline constexpr const char* kServiceName = "DravonSidecar";
inline constexpr const char* kDisplayName = "Dravon K2600 Sidecar";
inline constexpr const char* kDescription =
    "On-prem WebSocket bridge between ORBEK Proxy and the Dravon K2600 ECR (path /orders). Auto-restarts on crash "
    "via SCM recovery.";
// Full control for administrators; query, start and stop for interactive and
// authenticated users, so that the tray of an ordinary user can control it.
inline constexpr const char* kSDDL =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWRPWPLORC;;;IU)"
    "(A;;CCLCSWRPWPLORC;;;AU)(A;;CCLCSWLOCRRC;;;SU)";
// Fallback sign that the service exists, readable without rights to the manager.
inline constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\DravonSidecar";

// The service control manager's state numbers.
enum class State : int { Unknown = 0, Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };
inline constexpr int kErrorServiceAlreadyRunning = 1056;
inline constexpr int kErrorServiceMarkedForDelete = 1072;

// Recovery: restart after 30 s, 30 s, 60 s; the failure count resets daily.
inline constexpr std::chrono::milliseconds kRestartDelays[] = {std::chrono::seconds(30), std::chrono::seconds(30),
                                                               std::chrono::seconds(60)};
inline constexpr std::chrono::seconds kFailureReset{86400};

// An error of the service control manager: its code and its text.
struct SysError {
  int code = 0;
  std::string text;
};

struct ServiceState {
  State state = State::Unknown;
  uint32_t pid = 0;
};

struct CommandResult {
  bool started = false;  // false: the program could not be run
  int exitStatus = 0;
  std::string output;    // standard output and error together
  std::string error;     // why it could not be run
};

// The calls the service commands make. One manager connection and at most
// one opened service at a time; close() releases both.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Connects to the local service control manager, with full access or only
  // to connect; the error otherwise.
  virtual std::optional<SysError> connect(bool fullAccess) = 0;
  // Opens the service by name, with full access or only to query its status.
  virtual std::optional<SysError> open(bool fullAccess) = 0;
  virtual std::optional<ServiceState> query() = 0;
  virtual std::optional<SysError> create(const std::string& binaryPath) = 0;  // and keeps it open
  virtual std::optional<SysError> setDescription() = 0;
  virtual std::optional<SysError> setRecovery() = 0;
  virtual std::optional<SysError> start() = 0;
  virtual std::optional<SysError> stop() = 0;
  virtual std::optional<SysError> remove() = 0;  // marks the opened service for deletion
  virtual void closeService() = 0;
  virtual void close() = 0;                       // the service and the manager
  virtual bool serviceKeyExists() = 0;
  // Deletes the tray monitor's logon entry of the current user, if any.
  virtual void removeMonitorRunKey() = 0;
  virtual CommandResult run(const std::string& program, const std::vector<std::string>& args) = 0;
  virtual void pause(std::chrono::milliseconds d) = 0;
};

// The executable path as the service's command line: enclosed in double
// quotes when it holds a blank or a tab, with the usual escaping.
std::string commandLinePath(const std::string& exe);

// Replaces an existing service (waiting for it to settle, killing a stuck
// one, stopping and deleting it, waiting for its name to be free), creates
// it anew with recovery and user rights, and starts it.
Status installService(ServiceManager& m, const std::string& exePath);
Status uninstallService(ServiceManager& m);
Status startService(ServiceManager& m);
Status stopService(ServiceManager& m);
// Gives ordinary users the rights to query, start and stop; only logs a failure.
void grantServiceUserControl(ServiceManager& m);

struct InstalledRunning {
  bool installed = false;
  bool running = false;
};
// Without administrator rights.
InstalledRunning serviceStatus(ServiceManager& m);
bool serviceInstalled(ServiceManager& m);

// The service commands of the command line.
enum class Command { Install, Uninstall, Start, Stop };
// The command named by the second argument (case-sensitive), none otherwise.
std::optional<Command> parseCommand(const std::string& arg);
// "Usage: <name> [install|uninstall|start|stop|run|tray|setup]\n" with the
// last element of the program path.
std::string usageLine(const std::string& programPath);

}  // namespace dravon::service
