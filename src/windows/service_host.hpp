#pragma once
// The Windows service control manager behind the service commands, and the
// service runner. Windows only (service_windows.cpp).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "windows/service.hpp"

namespace dravon::service {

// The local machine's service control manager, registry and programs.
std::unique_ptr<ServiceManager> systemServiceManager();

// Runs a program without a window and waits for it: its exit status and
// its standard output and error together (bounded), converted to UTF-8
// from the OEM code page the console tools write in. A program named
// without a folder ("netsh", "sc.exe") is one of Windows' own tools and is
// started by its full path in the system directory.
CommandResult runProgram(const std::string& program, const std::vector<std::string>& args);

// The full path of one of Windows' own tools ("cmd" gives
// "C:\Windows\system32\cmd.exe"); a path with a folder is returned as it is.
std::string systemProgram(const std::string& program);

// Text in the OEM code page (what console tools such as netsh write into a
// pipe: 857 on a Turkish Windows) as UTF-8.
std::string fromOemCodePage(std::string_view bytes);

// True when the service control manager started this process.
bool startedByServiceManager();

// Runs this process as the service: reports it starting, runs `run` on a
// thread of its own, and returns once the service is told to stop or the
// machine shuts down. The service reports itself running only when
// reportServing() says its port is bound; a fatal error before or after
// that stops it with its own exit code (kServiceExitServeFailed), which the
// service manager records and counts as a failure for the recovery
// actions. The error when the process was not started as a service.
Status runServiceDispatcher(std::function<void()> run, std::function<void()> finish);

// A service process, first thing after its log is open: its start, stop,
// failure and crash go to the event log from now on, and a fatal error is
// reported to the service manager.
void prepareServiceProcess();
// The server's port is bound: the service reports itself running.
void reportServing(int64_t port);

}  // namespace dravon::service
