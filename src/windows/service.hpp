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
  // A stopped service's error as the service manager recorded it: the
  // Windows error code, and the service's own code when that is
  // ERROR_SERVICE_SPECIFIC_ERROR (1066).
  int exitCode = 0;
  int serviceExitCode = 0;
};
inline constexpr int kErrorServiceSpecificError = 1066;
// The service's own exit code when serving could not begin or went on no
// more (its port, its store): recorded by the service manager, which counts
// it as a failure, so that the recovery actions restart it.
inline constexpr int kServiceExitServeFailed = 1;

// The inbound firewall rule that setup adds and uninstall removes.
inline constexpr const char* kFirewallRule = "ORBEK Dravon Sidecar";

// The recovery actions as the service manager holds them.
struct Recovery {
  std::vector<std::chrono::milliseconds> restartDelays;  // one per failure, each a restart
  std::chrono::seconds resetAfter{0};
  // A stop with an error counts as a failure; none where the system cannot
  // say (a service manager without that setting, as Wine's).
  std::optional<bool> onNonCrashFailures;
  bool operator==(const Recovery&) const = default;
};
// What install sets: restarts after kRestartDelays, the count reset after
// kFailureReset, and a stop with the service's own error counted too.
Recovery wantedRecovery();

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
  // The opened service's recovery actions, read back; none when they cannot
  // be read.
  virtual std::optional<Recovery> queryRecovery() = 0;
  virtual std::optional<SysError> start() = 0;
  virtual std::optional<SysError> stop() = 0;
  virtual std::optional<SysError> remove() = 0;  // marks the opened service for deletion
  virtual void closeService() = 0;
  virtual void close() = 0;                       // the service and the manager
  virtual bool serviceKeyExists() = 0;
  // Deletes the tray monitor's logon entries (the machine's, and the current
  // user's of older setups), if any.
  virtual void removeMonitorRunKey() = 0;
  virtual CommandResult run(const std::string& program, const std::vector<std::string>& args) = 0;
  virtual void pause(std::chrono::milliseconds d) = 0;
  // The last line of the service's log file ("" when there is none): what a
  // service that stopped while starting said last.
  virtual std::string lastLogLine() = 0;
  // Registers or removes the bridge's source of the Windows event log.
  virtual void registerEventSource(const std::string& exePath) = 0;
  virtual void removeEventSource() = 0;
};

// How long start and install wait for the service to answer (to report
// itself running, which it does once its port is bound): polls and gap.
inline constexpr int kStartPolls = 120;
inline constexpr std::chrono::milliseconds kStartGap{500};
// How long uninstall waits for the service to stop before removing it.
inline constexpr int kUninstallStopPolls = 60;

// The executable path as the service's command line: enclosed in double
// quotes when it holds a blank or a tab, with the usual escaping.
std::string commandLinePath(const std::string& exe);

// Replaces an existing service (waiting for it to settle, killing a stuck
// one, stopping and deleting it, waiting for its name to be free), creates
// it anew with recovery (read back) and user rights, registers the event
// log source, starts it and waits until it answers or has stopped.
Status installService(ServiceManager& m, const std::string& exePath);
// Stops the service (waiting for it), removes it, its firewall rule, its
// event log source and the monitor's logon entries. The data stays.
Status uninstallService(ServiceManager& m);
// Starts the service and waits until it runs (its port bound); when it
// stopped instead, or is still starting after the wait, the error says so
// with the reason of its log.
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
