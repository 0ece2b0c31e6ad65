#pragma once
// Starting and stopping the bridge's service from the tray, for a user who
// may lack the rights: the service manager is tried first, and when it
// refuses, the executable is re-run elevated with "start" or "stop" (the
// user sees the elevation prompt). Either way the state is then polled for
// a few seconds; a service still on its way counts as done, and the next
// refresh of the monitor shows where it got.
#include <chrono>
#include <string>
#include <system_error>

#include "common/error.hpp"

namespace dravon::tray {

// Service states as the service manager numbers them.
inline constexpr int kServiceStopped = 1;
inline constexpr int kServiceRunning = 4;
// StartService's answer for a service that already runs.
inline constexpr int kErrorServiceAlreadyRunning = 1056;

inline constexpr int kStatePolls = 25;
inline constexpr std::chrono::milliseconds kStatePollGap{200};

// The calls behind the tray controls (Windows: the service manager and
// ShellExecute; tests: a scripted stand-in). An opened service stays open
// until `closeService`.
class ServiceCalls {
 public:
  virtual ~ServiceCalls() = default;
  // Connects to the service manager and opens the service for query plus
  // start (forStop false) or query plus stop; false when either fails.
  virtual bool openService(bool forStop) = 0;
  virtual void closeService() = 0;
  // The Windows error code of StartService or of the stop control; 0 on success.
  virtual int startOpened() = 0;
  virtual int stopOpened() = 0;
  // The opened service's current state; 0 when the query fails.
  virtual int stateOpened() = 0;
  // Installed and running, asked without special rights.
  virtual bool serviceRunning() = 0;
  // Re-runs this executable elevated with one argument; the launch error, if any.
  virtual Status runElevated(const std::string& command) = 0;
  virtual void pause(std::chrono::milliseconds d) = 0;
};

Status startServiceFromTray(ServiceCalls& calls);
Status stopServiceFromTray(ServiceCalls& calls);

}  // namespace dravon::tray
