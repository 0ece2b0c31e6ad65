#pragma once
// The two trays on Windows (tray_windows.cpp): the in-process tray around
// the bridge's own server, and the monitor of the installed service.
#include <cstdint>
#include <functional>
#include <string>

namespace dravon::tray {

struct TrayConfig {
  int64_t port = 9096;   // the bridge's API, for the probe and the live log page
  std::string apiKey;    // for the probe; empty: no key is sent
  std::string logFile;   // what "Open Log File" opens
};

// The monitor's single-instance name: one monitor per user logon session.
inline constexpr const char* kMonitorMutex = "Local\\DravonSidecarTray";

// Creates or opens the named mutex for the rest of the process's life, with
// rights that let every copy in the logon session see it, elevated or not.
// True when it existed already: another copy holds it.
bool instanceAlreadyRunning(const std::string& name);

// Runs `server` on a thread of its own and the tray on this one; returns
// when the tray ends. Without a desktop for the tray, serves on without it.
void runAppTray(const std::function<void()>& server, const TrayConfig& config);

// Watches and controls the installed service; returns when the tray ends,
// or at once when another monitor runs in this logon.
void runServiceMonitor(const TrayConfig& config);

}  // namespace dravon::tray
