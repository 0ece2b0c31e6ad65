#pragma once
// The Windows service control manager behind the service commands, and the
// service runner. Windows only (service_windows.cpp).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "windows/service.hpp"

namespace dravon::service {

// The local machine's service control manager, registry and programs.
std::unique_ptr<ServiceManager> systemServiceManager();

// Runs a program without a window and waits for it: its exit status and
// its standard output and error together (bounded).
CommandResult runProgram(const std::string& program, const std::vector<std::string>& args);

// True when the service control manager started this process.
bool startedByServiceManager();

// Runs this process as the service: reports it running, runs `run` on a
// thread of its own, and returns once the service is told to stop or the
// machine shuts down. The error when the process was not started as a
// service.
Status runServiceDispatcher(std::function<void()> run);

}  // namespace dravon::service
