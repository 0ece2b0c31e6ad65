#include "windows/setup.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "logging/log.hpp"

namespace dravon::setup {
namespace {

bool sameImage(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// What went wrong with an external command, as the log says it.
std::string commandError(const service::CommandResult& r) {
  return r.started ? fmt::format("exit status {}", r.exitStatus) : r.error;
}

// Sets the key in the settings file, keeping every other setting: a port or
// a switch that silently fell back to its default would cut the point of
// sale off from the bridge.
void writeKey(SetupHost& host, const std::string& envPath, const std::string& key) {
  auto old = host.readFile(envPath);
  if (!old) {
    logf("Warning: could not read {}: {} — the key was not written", envPath, old.error().text());
    return;
  }
  const bool existed = old->has_value();
  const std::string content = existed ? withApiKey(**old, key) : withApiKey("", key);
  if (auto st = host.writeFile(envPath, content); !st)
    logf("Warning: could not write {}: {}", envPath, st.error().text());
  else if (existed)
    logf("API key set in {} (its other settings kept)", envPath);
  else
    logf("Created: {}", envPath);
}

}  // namespace

void unblockDir(SetupHost& host) {
  auto exe = host.executablePath();
  if (!exe) return;
  const std::string dir = paths::dirOf(*exe);
  for (const char* name : kOwnFiles) host.removeZoneIdentifier(paths::join(dir, name));
}

void stopOtherCopies(SetupHost& host) {
  const uint32_t self = host.processId();
  for (const auto& p : host.processes()) {
    if (p.pid == self || !sameImage(p.image, kImageName)) continue;
    if (auto st = host.endProcess(p.pid); st)
      logf("Stopped another copy of the bridge (pid {})", p.pid);
    else
      logf("Warning: could not stop another copy of the bridge (pid {}): {}", p.pid, st.error().text());
  }
}

void stopCopiesIn(SetupHost& host, const std::string& dir) {
  const uint32_t self = host.processId();
  for (const auto& p : host.processes()) {
    if (p.pid == self || !sameImage(p.image, kImageName) || p.path.empty()) continue;
    // The same folder (in any letter case, with either separator), not one below it.
    const auto cut = p.path.find_last_of("\\/");
    const std::string from = cut == std::string::npos ? "" : p.path.substr(0, cut);
    if (!paths::insideFolder(from, dir) || !paths::insideFolder(dir, from)) continue;
    if (auto st = host.endProcess(p.pid); st)
      logf("Ended another copy of the bridge (pid {}) running from {}, so that its files can be replaced", p.pid, dir);
    else
      logf("Warning: could not end another copy of the bridge (pid {}) running from {}: {}", p.pid, dir, st.error().text());
  }
}

void addFirewallRule(SetupHost& host) {
  const std::string exe = host.executablePath().value_or("");
  const std::string name = fmt::format("name={}", kFirewallRule);
  // Deleting first keeps one rule of this name, also when the executable moved.
  (void)host.run("netsh", {"advfirewall", "firewall", "delete", "rule", name});
  auto r = host.run("netsh", {"advfirewall", "firewall", "add", "rule", name, "dir=in", "action=allow",
                              "program=" + exe, "enable=yes", "profile=any"});
  if (!r.started || r.exitStatus != 0) {
    logf("[FIREWALL] could not add rule \"{}\" (run \"dravon-sidecar.com setup\" as administrator once): {} — {}",
         kFirewallRule,
         commandError(r), logging::sanitize(text::trimSpace(r.output)));
    return;
  }
  logf("[FIREWALL] inbound allow rule \"{}\" installed for {}", kFirewallRule, exe);
}

bool keyFitsSettings(const std::string& key) {
  if (key.empty()) return false;
  for (unsigned char c : key)
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\'' || c == '#' || c == '\\') return false;
  return true;
}

std::string withApiKey(std::string_view envText, const std::string& key) {
  return withSetting(envText, "DRAVON_BRIDGE_API_KEY", key);
}

std::string withSetting(std::string_view envText, const std::string& setting, const std::string& value) {
  const std::string assignment = setting + "=" + value;
  std::string out;
  bool replaced = false;
  while (!envText.empty()) {
    const size_t nl = envText.find('\n');
    std::string_view line = envText.substr(0, nl == std::string_view::npos ? envText.size() : nl + 1);
    envText.remove_prefix(line.size());
    // The line's own ending ("\r\n", "\n" or none at the end) is kept.
    size_t body = line.size();
    if (body && line[body - 1] == '\n') --body;
    if (body && line[body - 1] == '\r') --body;
    // The name as the settings reader sees it: blanks and "export " before
    // it, blanks before the "=".
    std::string_view name = line.substr(0, body);
    name.remove_prefix(std::min(name.find_first_not_of(" \t"), name.size()));
    if (name.starts_with("export ")) {
      name.remove_prefix(7);
      name.remove_prefix(std::min(name.find_first_not_of(" \t"), name.size()));
    }
    const size_t eq = name.find('=');
    std::string_view bare = eq == std::string_view::npos ? std::string_view{} : name.substr(0, eq);
    while (!bare.empty() && (bare.back() == ' ' || bare.back() == '\t')) bare.remove_suffix(1);
    if (bare == setting) {
      // Every assignment of it: the reader takes the last one.
      out += assignment;
      out += line.substr(body);
      replaced = true;
    } else {
      out += line;
    }
  }
  if (!replaced) {
    if (!out.empty() && out.back() != '\n') out += "\r\n";
    out += assignment + "\r\n";
  }
  return out;
}

Status checkSetup(SetupHost& host, const std::string& key) {
  if (!host.isAdministrator()) return fail(kNeedsAdministrator);
  if (!key.empty() && !keyFitsSettings(key))
    return fail(
        "Setup refuses this API key: it may hold only printable characters without blanks, quotes, '#' or "
        "backslashes (nothing was changed)");
  return {};
}

Status setupAutoStart(SetupHost& host, const std::string& key) {
  // Before anything changes: a setup without the rights would end the
  // user's own tray and rewrite what it can, then fail at the service.
  if (auto st = checkSetup(host, key); !st) return st;
  const std::string exe = host.executablePath().value_or("");
  // The service runs as the system from this folder: whoever may write in
  // it may replace the program, or plant a library it loads. A folder of its
  // own (not under Program Files, whose rights are right already) gets the
  // rights of Program Files; where that fails, setup goes no further.
  if (const std::string dir = paths::dirOf(exe); host.settingsDir() == dir) {
    if (auto st = host.secureFolder(dir); !st)
      return fail(fmt::format("Setup stops: the program folder {} cannot be limited to administrators ({}) — any "
                              "user could replace the program the service runs; move the folder under C:\\Program "
                              "Files and run setup there (nothing else was changed)",
                              dir, st.error().text()));
    logf("Program folder {}: only administrators and the system may change it", dir);
  } else if (auto st = host.secureFolder(host.settingsDir()); !st) {
    logf("Warning: could not limit the data folder {} to administrators: {}", host.settingsDir(), st.error().text());
  }
  unblockDir(host);
  addFirewallRule(host);
  // Every other copy of the bridge, this one spared: a tray, a monitor, a
  // console copy, the service's process.
  stopOtherCopies(host);

  if (!key.empty()) writeKey(host, paths::join(host.settingsDir(), ".env"), key);
  host.deleteUserRunValue(kOldRunValue);
  host.deleteUserRunValue(kMonitorValue);
  if (host.openRunKey()) {
    host.deleteRunValue(kOldRunValue);
    host.closeRunKey();
  }

  if (auto st = host.installService(exe); !st) return st;

  if (auto st = host.openRunKey(); !st) {
    logf("Warning: could not open Run key for the logon monitor: {}", st.error().text());
  } else {
    if (auto set = host.setRunValue(kMonitorValue, "\"" + exe + "\" tray"); !set)
      logf("Warning: could not set logon monitor Run key: {}", set.error().text());
    else
      logf("Tray status monitor will start at every user's logon (HKLM Run: {})", kMonitorValue);
    host.closeRunKey();
  }

  if (auto st = host.startAsDesktopUser(exe, "tray"); !st)
    logf("Warning: could not start the tray monitor now: {} — it starts at logon", st.error().text());
  else
    logf("Tray status monitor started — icon in the system tray (click ^ \"show hidden icons\" if hidden)");

  logf("Setup complete!\n  Mode: Windows service (auto-start at boot, auto-restart on crash)\n  Tray monitor at logon: "
       "Start/Stop/Restart the service from the menu; \"Simgeyi Kapat\" leaves the service running — "
       "'dravon-sidecar.exe tray' also works manually\n  Status: services.msc → {}",
       service::kServiceName);
  return {};
}

}  // namespace dravon::setup
