#pragma once
// What the installer package hands the service commands:
//   install [--api-key KEY] [--port PORT] [--firewall]
//                                           the settings to write before the
//                                           service starts (an empty value
//                                           keeps what the settings hold), and
//                                           the inbound firewall rule setup adds
//   uninstall [--remove-data]               also remove the data folder of an
//                                           installed copy (settings, store, log)
// and the rights the data and program folders get.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace dravon::setup {

struct CommandOptions {
  std::string apiKey;  // "" keeps the key the settings hold
  std::string port;    // "" keeps the port
  bool removeData = false;
  bool firewall = false;
};
// The options after the command word (args[2] on); the error names the
// word that cannot be used. A key must fit a settings line
// (keyFitsSettings), a port be 1-65535 in decimal digits.
Result<CommandOptions> parseCommandOptions(const std::vector<std::string>& args);

// The settings file's text with each (name, value) set: every assignment of
// the name replaced in place, or one line added at the end; every other
// line, comments included, kept byte for byte.
std::string withSettings(std::string_view envText, const std::vector<std::pair<std::string, std::string>>& values);

// The rights of a folder the service runs from or keeps its data in: full
// control for the system and administrators, read and run for the users of
// the PC (the tray reads the settings and the log), nothing inherited from
// the folder above (which may let every user write). As an SDDL text.
inline constexpr const char* kFolderSDDL = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

}  // namespace dravon::setup
