// The Windows side of the run modes: the service and its commands, one-step
// setup, the tray and its monitor.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <filesystem>
#include <utility>

#include "common/paths.hpp"
#include "common/wide_windows.hpp"
#include "logging/log.hpp"
#include "platform/platform.hpp"
#include "windows/service.hpp"
#include "windows/service_host.hpp"
#include "windows/install_options.hpp"
#include "windows/setup.hpp"
#include "windows/setup_host.hpp"
#include "windows/tray_host.hpp"

namespace dravon::platform {
void prepareProcess() {
  // A GUI-subsystem process has no console of its own; dravon-sidecar.com
  // hands it the standard handles of the shell it was typed in. On
  // Windows 8 and later those are real handles that work anywhere; Windows
  // 7's console handles are pseudo-handles (their two low bits set) that
  // mean something only to a process attached to that console, so there
  // this process attaches to its parent's.
  auto pseudoConsole = [](DWORD which) {
    HANDLE h = ::GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE && (reinterpret_cast<uintptr_t>(h) & 3) == 3;
  };
  if (pseudoConsole(STD_OUTPUT_HANDLE) || pseudoConsole(STD_ERROR_HANDLE)) ::AttachConsole(ATTACH_PARENT_PROCESS);
  // Nothing to do for broken pipes: Windows has no SIGPIPE, a write whose
  // reader went away fails with ERROR_BROKEN_PIPE / ERROR_NO_DATA. Nor for
  // missing standard handles: the log writes through handles, and a handle
  // the process was started without stays empty instead of being reused by
  // a file opened later. The log is UTF-8, so the console is told so (a
  // process without a console just gets an error here).
  ::SetConsoleOutputCP(CP_UTF8);
  // A failing disk or a missing drive must come back as an error from the
  // call, never as a dialog box that nobody at a service can answer.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

std::vector<std::string> commandLine(int argc, char** argv) {
  int n = 0;
  LPWSTR* words = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!words) return {argv, argv + argc};
  std::vector<std::string> out;
  out.reserve(size_t(n));
  for (int i = 0; i < n; ++i) out.push_back(win::narrow(words[i]));
  ::LocalFree(words);
  return out;
}

bool isServiceStart() { return service::startedByServiceManager(); }

bool hasServiceManager() { return true; }

bool serviceInstalled() {
  auto scm = service::systemServiceManager();
  return service::serviceInstalled(*scm);
}

namespace {

// The settings the installer was given, into the settings file of the data
// folder; every other setting kept. Nothing when none was given.
void writeSettings(const std::string& dataDir, const setup::CommandOptions& o) {
  std::vector<std::pair<std::string, std::string>> values;
  if (!o.apiKey.empty()) values.emplace_back("DRAVON_BRIDGE_API_KEY", o.apiKey);
  if (!o.port.empty()) values.emplace_back("SIDECAR_PORT", o.port);
  if (values.empty()) return;
  const std::string path = paths::join(dataDir, ".env");
  auto host = setup::systemSetupHost();
  auto old = host->readFile(path);
  if (!old) fatalf("Failed to install service: the settings {} cannot be read: {}", path, old.error().text());
  if (auto st = host->writeFile(path, setup::withSettings(old->value_or(""), values)); !st)
    fatalf("Failed to install service: the settings {} cannot be written: {}", path, st.error().text());
  std::string names;
  for (const auto& v : values) names += (names.empty() ? "" : ", ") + v.first;
  logf("Settings written to {}: {}", path, names);
}

// Everything of an installed copy's data folder: settings, store, logs.
// This process's own log file is still open: it goes at the next restart.
void removeDataFolder(const std::string& dataDir) {
  std::error_code ec;
  const auto dir = paths::fsPath(dataDir);
  logf("Removing the data folder {} (settings, store, logs)", dataDir);
  logging::flushLog();
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code one;
    std::filesystem::remove_all(entry.path(), one);
    if (one) ::MoveFileExW(entry.path().c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  }
  std::filesystem::remove(dir, ec);
  if (ec) ::MoveFileExW(dir.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

}  // namespace

void handleServiceCommand(const std::vector<std::string>& args) {
  auto command = args.size() > 1 ? service::parseCommand(args[1]) : std::nullopt;
  if (!command) {
    std::fputs(service::usageLine(args.empty() ? "" : args[0]).c_str(), stdout);
    std::fflush(stdout);
    std::_Exit(1);
  }
  auto options = setup::parseCommandOptions(args);
  if (!options) fatalf("{}: {}", args[1], options.error().text());
  const std::string dataDir = paths::dataDir();
  auto exe = paths::executablePath();
  // An installed copy (under Program Files) keeps its data in a folder of
  // its own, which the installer's commands look after.
  const bool ownDataFolder = exe && !dataDir.empty() && dataDir != paths::dirOf(*exe);
  auto scm = service::systemServiceManager();
  Status st;
  switch (*command) {
    case service::Command::Install: {
      if (!exe) fatalf("Failed to install service: the executable's path is unknown");
      if (ownDataFolder) {
        if (auto sec = setup::secureFolder(dataDir); !sec)
          logf("Warning: could not limit the data folder {} to administrators: {}", dataDir, sec.error().text());
      }
      writeSettings(dataDir, *options);
      if (options->firewall) setup::addFirewallRule(*setup::systemSetupHost());
      st = service::installService(*scm, *exe);
      break;
    }
    case service::Command::Uninstall:
      st = service::uninstallService(*scm);
      // The users' tray monitors hold the program file: an upgrade or an
      // uninstall could not replace it until the next restart.
      if (st && exe) setup::stopCopiesIn(*setup::systemSetupHost(), paths::dirOf(*exe));
      if (st && options->removeData) {
        if (ownDataFolder)
          removeDataFolder(dataDir);
        else
          logf("Warning: --remove-data removes only the data folder of an installed copy; {} is the program's own "
               "folder and stays as it is",
               dataDir);
      }
      break;
    case service::Command::Start:
      st = service::startService(*scm);
      break;
    case service::Command::Stop:
      st = service::stopService(*scm);
      break;
  }
  if (!st) fatalf("{}", st.error().text());
}

std::string setupRefusal(const std::string& key) {
  auto host = setup::systemSetupHost();
  auto st = setup::checkSetup(*host, key);
  return st ? "" : st.error().text();
}

void setupAutoStart(const std::string& key) {
  auto host = setup::systemSetupHost();
  if (auto st = setup::setupAutoStart(*host, key); !st) fatalf("{}", st.error().text());
}

void runMonitor(const TraySettings& settings) {
  // The service writes its log in the data folder (beside the program, or
  // the machine's data folder of an installed copy), wherever this
  // monitor's own log went.
  tray::runServiceMonitor({settings.port, settings.apiKey, paths::join(paths::dataDir(), "dravon-sidecar.log")});
}

void runTray(const std::function<void()>& server, const TraySettings& settings) {
  std::string logFile = logging::logPath();
  tray::runAppTray(server, {settings.port, settings.apiKey, logFile.empty() ? "dravon-sidecar.log" : logFile});
}

void serviceProcessStarting() { service::prepareServiceProcess(); }

void serverListening(int64_t port) { service::reportServing(port); }

void runAsService(const std::function<void()>& server, const std::function<void()>& finish) {
  if (auto st = service::runServiceDispatcher(server, finish); !st) fatalf("Service failed: {}", st.error().text());
}

}  // namespace dravon::platform
