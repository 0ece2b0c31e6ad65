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
// Other copies of the bridge are found by this image name (any letter case).
inline constexpr const char* kImageName = "dravon-sidecar.exe";
// Files that Windows may have marked as downloaded, by lower-case extension.
inline constexpr const char* kUnblocked[] = {".exe", ".dll", ".bat", ".cmd", ".ps1"};

// One entry of a directory listing.
struct DirEntry {
  std::string path;  // the folder joined with the entry's name
  bool directory = false;
  // A directory that is a link elsewhere (a junction, a symbolic link): not
  // descended into, so that a link cannot make the walk go round.
  bool link = false;
};

// One running process, as the system's process list names it.
struct ProcessEntry {
  uint32_t pid = 0;
  std::string image;  // the executable's file name, e.g. "dravon-sidecar.exe"
};

class SetupHost {
 public:
  virtual ~SetupHost() = default;
  virtual std::optional<std::string> executablePath() = 0;
  virtual uint32_t processId() = 0;
  virtual service::CommandResult run(const std::string& program, const std::vector<std::string>& args) = 0;
  // Replaces the file's content; the error otherwise.
  virtual Status writeFile(const std::string& path, const std::string& content) = 0;
  // The entries of one directory ("." and ".." left out): those that could
  // be read, possibly none when the directory cannot be read at all.
  virtual std::vector<DirEntry> listDirectory(const std::string& dir) = 0;
  virtual void removeZoneIdentifier(const std::string& file) = 0;  // errors ignored
  // The current user's logon key ("...\CurrentVersion\Run"), opened to set values.
  virtual Status openRunKey() = 0;
  virtual void deleteRunValue(const std::string& name) = 0;  // errors ignored
  virtual Status setRunValue(const std::string& name, const std::string& data) = 0;
  virtual void closeRunKey() = 0;
  // The running processes (empty when the system will not list them).
  virtual std::vector<ProcessEntry> processes() = 0;
  // Ends the process by its id and waits (briefly) until it is gone.
  virtual Status endProcess(uint32_t pid) = 0;
  // Starts the program with one argument, without waiting for it, with the
  // settings a new logon of this user would give it: not with this
  // process's environment, which holds what the old .env files said before
  // setup rewrote them.
  virtual Status startDetached(const std::string& program, const std::string& arg) = 0;
  // The service installation; its error is fatal.
  virtual Status installService(const std::string& exePath) = 0;
};

// The whole setup; an error is the service installation's fatal message.
Status setupAutoStart(SetupHost& host, const std::string& key);
void addFirewallRule(SetupHost& host);
// Walks the executable's directory tree and removes the download mark from
// the program files; a directory or entry that cannot be read is passed
// over and the walk goes on.
void unblockDir(SetupHost& host);
// Ends every running copy of the bridge but this process, each by its id,
// and logs each.
void stopOtherCopies(SetupHost& host);

}  // namespace dravon::setup
