#pragma once
// One-step setup of a point-of-sale PC, run once as administrator: the
// download marks removed, the firewall opened for the bridge, other copies
// stopped, the key written, the service (re)installed, and the tray monitor
// registered for every logon and started now. Only the service installation
// can end it early; every other step logs its failure and setup goes on.
// The sequence is platform-neutral over SetupHost; its Windows side is in
// setup_windows.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "windows/service.hpp"

namespace dravon::setup {

inline constexpr const char* kFirewallRule = "ORBEK Dravon Sidecar";
inline constexpr const char* kMonitorValue = "DravonSidecarMonitor";
inline constexpr const char* kOldRunValue = "DravonSidecar";
inline constexpr const char* kImageName = "dravon-sidecar.exe";
// Files that Windows may have marked as downloaded, by lower-case extension.
inline constexpr const char* kUnblocked[] = {".exe", ".dll", ".bat", ".cmd", ".ps1"};

class SetupHost {
 public:
  virtual ~SetupHost() = default;
  virtual std::optional<std::string> executablePath() = 0;
  virtual uint32_t processId() = 0;
  virtual service::CommandResult run(const std::string& program, const std::vector<std::string>& args) = 0;
  // Replaces the file's content; the error otherwise.
  virtual Status writeFile(const std::string& path, const std::string& content) = 0;
  // Every entry below `dir` that is not a directory, sub-directories
  // included; entries that cannot be read are passed over.
  virtual std::vector<std::string> filesBelow(const std::string& dir) = 0;
  virtual void removeZoneIdentifier(const std::string& file) = 0;  // errors ignored
  // The current user's logon key ("...\CurrentVersion\Run"), opened to set values.
  virtual Status openRunKey() = 0;
  virtual void deleteRunValue(const std::string& name) = 0;  // errors ignored
  virtual Status setRunValue(const std::string& name, const std::string& data) = 0;
  virtual void closeRunKey() = 0;
  // Starts the program with one argument, without waiting for it.
  virtual Status startDetached(const std::string& program, const std::string& arg) = 0;
  // The service installation; its error is fatal.
  virtual Status installService(const std::string& exePath) = 0;
};

// The whole setup; an error is the service installation's fatal message.
Status setupAutoStart(SetupHost& host, const std::string& key);
void addFirewallRule(SetupHost& host);
void unblockDir(SetupHost& host);

}  // namespace dravon::setup
