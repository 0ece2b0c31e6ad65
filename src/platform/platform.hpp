#pragma once
// The operating system's side of the run modes: service detection and
// control, the tray, one-step setup. Windows has the real thing; elsewhere a
// stand-in does the least that keeps the bridge usable, and says so in the log.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dravon::platform {

// Called first thing in the process. A write to a pipe, a socket or a
// console whose reader went away must come back as an error the caller
// handles, never end the process (POSIX: SIGPIPE is ignored). Standard
// descriptors the process was started without are opened on the null
// device, so that no file opened later takes their place and receives
// console output.
void prepareProcess();

// The command line as UTF-8 words, the program first. Windows hands main()
// its words in the ANSI code page, which cannot hold every folder name (a
// Turkish user name under another code page): there they are read again
// from the UTF-16 command line.
std::vector<std::string> commandLine(int argc, char** argv);

// True when the service control manager started this process.
bool isServiceStart();
// True when the bridge's service is installed on this machine.
bool serviceInstalled();
// Whether this system has a service manager that the service commands and
// setup can work with (Windows); elsewhere they only say they cannot.
bool hasServiceManager();
// install / uninstall / start / stop.
void handleServiceCommand(const std::vector<std::string>& args);
// Whether setup may run (the rights, a key the settings can hold): checked
// before the log or any settings file is touched. The error is the one line
// to show.
std::string setupRefusal(const std::string& key);
// The one-step setup with the given key (may be empty).
void setupAutoStart(const std::string& key);
// What a tray needs to know: where the bridge's API answers (the monitor
// probes it, both open its live log page), with which key, and the program
// path the process was started by (the monitor opens the service's log
// file beside it).
struct TraySettings {
  int64_t port = 9096;
  std::string apiKey;
  std::string programPath;
};

// The tray monitor of an installed service.
void runMonitor(const TraySettings& settings);
// Runs `server` with a tray icon (on a task of its own), returns when the
// tray ends.
void runTray(const std::function<void()>& server, const TraySettings& settings);
// A process the service manager started, once its log is open: its start,
// stop and failures go to the system's event log from now on, and a fatal
// error stops the service with an error the service manager records.
void serviceProcessStarting();
// The server function's port is bound and it accepts: a service reports
// itself running only now. Nothing outside a service.
void serverListening(int64_t port);
// Hands `server` to the service handler; returns when the service stopped.
// `finish` runs when the service manager asks the service to stop, before
// the service reports itself stopped: whatever must be let go before another
// copy may start (the store's lock, the log) is let go there.
void runAsService(const std::function<void()>& server, const std::function<void()>& finish);

}  // namespace dravon::platform
