#pragma once
// One-step setup of a point-of-sale PC, run once as administrator: the
// rights and the key checked before anything changes, the download marks
// removed, the firewall opened for the bridge, other copies stopped, the key
// written into the settings (every other line kept), the service
// (re)installed, and the tray monitor registered for every logon and started
// now with the signed-in user's own rights. Only the rights, the key and the
// service installation can end it early; every other step logs its failure
// and setup goes on.
// The sequence is platform-neutral over SetupHost; its Windows side is in
// setup_windows.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "windows/service.hpp"

namespace dravon::setup {

using service::kFirewallRule;
inline constexpr const char* kMonitorValue = "DravonSidecarMonitor";
inline constexpr const char* kOldRunValue = "DravonSidecar";
// Other copies of the bridge are found by this image name (any letter case).
inline constexpr const char* kImageName = "dravon-sidecar.exe";
// The program's own files, whose download mark is removed: nothing else in
// the folder (a script or a program someone put beside it) is vouched for.
inline constexpr const char* kOwnFiles[] = {"dravon-sidecar.exe", "dravon-sidecar.com"};

// One running process, as the system's process list names it.
struct ProcessEntry {
  uint32_t pid = 0;
  std::string image;  // the executable's file name, e.g. "dravon-sidecar.exe"
  std::string path;   // its full path, "" when the system does not tell
};

class SetupHost {
 public:
  virtual ~SetupHost() = default;
  // Whether this process holds administrator rights (Windows: an elevated
  // token, not only a member of the group whose rights UAC has filtered).
  virtual bool isAdministrator() = 0;
  virtual std::optional<std::string> executablePath() = 0;
  // The folder of the settings file (.env): beside the program, or the
  // machine's data folder of an installed copy (paths::dataDir).
  virtual std::string settingsDir() = 0;
  virtual uint32_t processId() = 0;
  virtual service::CommandResult run(const std::string& program, const std::vector<std::string>& args) = 0;
  // A file's whole content; none when it does not exist, the error when it
  // exists but cannot be read.
  virtual Result<std::optional<std::string>> readFile(const std::string& path) = 0;
  // Replaces the file's content; the error otherwise.
  virtual Status writeFile(const std::string& path, const std::string& content) = 0;
  virtual void removeZoneIdentifier(const std::string& file) = 0;  // errors ignored
  // The machine's logon key (HKLM "...\CurrentVersion\Run": a tray for
  // every user of the PC), opened to set values.
  virtual Status openRunKey() = 0;
  virtual void deleteRunValue(const std::string& name) = 0;  // errors ignored
  // Deletes the value from the current user's own logon key, where older
  // setups wrote it (errors ignored).
  virtual void deleteUserRunValue(const std::string& name) = 0;
  virtual Status setRunValue(const std::string& name, const std::string& data) = 0;
  virtual void closeRunKey() = 0;
  // The running processes (empty when the system will not list them).
  virtual std::vector<ProcessEntry> processes() = 0;
  // Ends the process by its id and waits (briefly) until it is gone.
  virtual Status endProcess(uint32_t pid) = 0;
  // Starts the program with one argument, without waiting for it, as the
  // signed-in user's desktop would: with that user's ordinary (unelevated)
  // rights and the settings a new logon gives, not with this elevated
  // process's token and environment (which holds what the old .env files
  // said before setup rewrote them). A browser or Notepad the monitor opens
  // must not run as administrator.
  virtual Status startAsDesktopUser(const std::string& program, const std::string& arg) = 0;
  // Gives the folder the rights of kFolderSDDL (install_options.hpp): only
  // the system and administrators may change what is in it.
  virtual Status secureFolder(const std::string& dir) = 0;
  // The service installation; its error is fatal.
  virtual Status installService(const std::string& exePath) = 0;
};

// The one line setup says, with nothing changed, when it lacks the rights.
inline constexpr const char* kNeedsAdministrator =
    "Setup needs administrator rights: right-click Command Prompt, choose \"Run as administrator\", and run "
    "\"dravon-sidecar.com setup --api-key KEY\" there again (nothing was changed)";

// Whether setup may run here: the rights, and a key that the settings file
// can hold as given. The error is the one line to show; nothing is changed.
Status checkSetup(SetupHost& host, const std::string& key);
// The whole setup; an error is the fatal message (rights, key, or the
// service installation).
Status setupAutoStart(SetupHost& host, const std::string& key);
// The settings file's text with the API key set to `key`: every
// DRAVON_BRIDGE_API_KEY assignment replaced in place (its line ending kept),
// or one line added at the end when there is none; every other line, the
// comments included, kept byte for byte.
std::string withApiKey(std::string_view envText, const std::string& key);
// The same for any setting's name.
std::string withSetting(std::string_view envText, const std::string& name, const std::string& value);
// Whether the key can stand in a settings line unquoted and read back the
// same: printable ASCII without blanks, quotes, '#' or backslashes.
bool keyFitsSettings(const std::string& key);
void addFirewallRule(SetupHost& host);
// Removes the download mark from the program's own files beside the
// executable (kOwnFiles), and from nothing else.
void unblockDir(SetupHost& host);
// Ends every running copy of the bridge but this process, each by its id,
// and logs each.
void stopOtherCopies(SetupHost& host);
// Ends every other running copy of the bridge started from `dir` (the tray
// monitors of the users), so that the program's files can be replaced or
// removed; each is logged. A copy whose path the system does not tell is
// left alone.
void stopCopiesIn(SetupHost& host, const std::string& dir);

}  // namespace dravon::setup
