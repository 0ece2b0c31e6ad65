#include "app/usage.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "logging/log.hpp"
#include "windows/service.hpp"

namespace dravon::app {
namespace {

constexpr std::array<std::string_view, 8> kWords{"install", "uninstall", "start", "stop", "run", "tray", "setup", "help"};
constexpr std::array<std::string_view, 3> kHelpFlags{"--help", "-h", "/?"};

// Edit distance, small words only (a typed argument is cut before this).
size_t distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The known argument nearest to what was typed, if any is near: the word
// without its dashes or slash is compared with the run modes and with
// "help" and "version".
std::string nearest(std::string_view typed) {
  std::string bare = text::toLowerAscii(std::string(typed.substr(0, 32)));
  bare.erase(0, bare.find_first_not_of("-/"));
  if (bare == "h" || bare == "?") return "--help";
  if (bare == "v") return "--version";
  std::string best;
  size_t bestDistance = 3;  // at most two edits away
  auto consider = [&](std::string_view word, std::string suggestion) {
    size_t d = distance(bare, word);
    if (d < bestDistance) {
      bestDistance = d;
      best = std::move(suggestion);
    }
  };
  consider("help", "--help");
  consider("version", "--version");
  for (auto w : kWords)
    if (w != "help") consider(w, std::string(w));
  return best;
}

}  // namespace

ArgumentVerdict judgeFirstArgument(std::string_view first) {
  if (first == "help" || std::find(kHelpFlags.begin(), kHelpFlags.end(), first) != kHelpFlags.end())
    return {FirstArgument::Help, ""};
  if (first == "--version") return {FirstArgument::Version, ""};
  if (first.starts_with('-') || first.starts_with('/')) return {FirstArgument::Refused, nearest(first)};
  std::string lower = text::toLowerAscii(std::string(first));
  for (auto w : kWords)
    if (lower == w && first != w) return {FirstArgument::Refused, std::string(w)};
  return {FirstArgument::Mode, ""};
}

std::string versionText() { return fmt::format("Dravon Sidecar {}\n", kVersion); }

std::string refusalText(std::string_view first, const ArgumentVerdict& v) {
  // The argument is shown as typed, but safe for a console.
  std::string shown = logging::sanitizeHead(first, 64);
  if (v.didYouMean.empty()) return fmt::format("unknown argument \"{}\"\n", shown);
  return fmt::format("unknown argument \"{}\" (did you mean \"{}\"?)\n", shown, v.didYouMean);
}

std::string usageText(const std::string& programPath, const std::string& logDir, const std::string& storePath) {
  std::string out = service::usageLine(programPath);
  out += fmt::format(R"(
Dravon Sidecar {}: the bridge between a point of sale and a Dravon K2600 payment terminal.

Run modes (the first argument):
  run                     serve the API in this console
  tray, or none           serve with a tray icon; when the service is installed, show its monitor
  install                 install the service DravonSidecar and start it (Windows); with
                          --api-key KEY, --port PORT: set those in .env; --firewall: open it
  uninstall               stop the service and remove it and its firewall rule (Windows);
                          --remove-data: an installed copy's settings, store and log too
  start, stop             start or stop the installed service; start waits until it serves (Windows)
  setup --api-key KEY     one step: the key into .env, the firewall, the service, the tray (Windows)
  --help, -h, /?, help    this text
  --version               the version

Settings: environment variables, or a .env file next to the program, in the folder of the
program path as typed, or in the working directory (the first of these that sets a name wins,
and the environment wins over every file):
  SIDECAR_PORT            9096: the API's TCP port
  SIDECAR_DB              data/dravon-sidecar.db: the store file; a relative path is under the
                          program's folder
  DRAVON_BRIDGE_API_KEY   none: the Bearer key every /api request must carry (BRIDGE_API_KEY is
                          read when it is not set); with no key every /api request is refused
  DRAVON_METRICS_KEY      none: a Bearer key that opens GET /metrics and nothing else, for a
                          monitoring system; ignored (with a warning) when it equals the API key
  DRAVON_AUTO_LOCATE      on: 0, false or off stop the search for a terminal that moved

Files:
  log     {}
          (the system's temporary folder when that one cannot be written); it rolls over each
          day and at 10 MiB into dravon-sidecar-YYYYMMDD-N.log beside it, and the log files
          together never take more than 200 MiB (the oldest are removed first)
  store   {}
)",
                     kVersion, logDir.empty() ? std::string("dravon-sidecar.log next to the program")
                                              : paths::join(logDir, "dravon-sidecar.log"),
                     storePath);
  return out;
}

}  // namespace dravon::app
