/*
 * Turns the words after a service command into checked options, and folds name and value pairs
 * into the settings text one after another.
 */
#include "windows/install_options.hpp"

#include <charconv>

#include "windows/setup.hpp"

namespace dravon::setup {

Result<CommandOptions> parseCommandOptions(const std::vector<std::string>& args) {
  CommandOptions o;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--remove-data") {
      o.removeData = true;
    } else if (a == "--firewall") {
      o.firewall = true;
    } else if ((a == "--api-key" || a == "--port") && i + 1 < args.size()) {
      (a == "--api-key" ? o.apiKey : o.port) = args[++i];
    } else {
      // Also reached when --api-key or --port is the last word, since no value follows it.
      return fail("unknown option \"" + a + "\" (install takes --api-key KEY, --port PORT and --firewall, uninstall --remove-data)");
    }
  }
  // Checked after the loop, so of a repeated option only the last value counts; an empty one
  // passes.
  if (!o.apiKey.empty() && !keyFitsSettings(o.apiKey))
    return fail("the API key may hold only printable characters without blanks, quotes, '#' or backslashes");
  if (!o.port.empty()) {
    unsigned n = 0;
    // Parsing stops at the first non-digit: "80x" gives 80 with r.ptr short of the end, so it is
    // refused.
    auto r = std::from_chars(o.port.data(), o.port.data() + o.port.size(), n);
    if (r.ec != std::errc() || r.ptr != o.port.data() + o.port.size() || n < 1 || n > 65535 ||
        o.port.find_first_not_of("0123456789") != std::string::npos)
      return fail("the port \"" + o.port + "\" is no port number (1-65535)");
  }
  return o;
}

std::string withSettings(std::string_view envText, const std::vector<std::pair<std::string, std::string>>& values) {
  std::string text(envText);
  // Each pass edits the previous result, so order matters if a name repeats.
  for (const auto& [name, value] : values) text = withSetting(text, name, value);
  return text;
}

}  // namespace dravon::setup
