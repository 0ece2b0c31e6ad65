#include "windows/setup.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "logging/log.hpp"

namespace dravon::setup {
namespace {

std::string lowerExtension(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return text::toLowerAscii(path.substr(dot));
}

bool sameImage(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// What went wrong with an external command, as the log says it.
std::string commandError(const service::CommandResult& r) {
  return r.started ? fmt::format("exit status {}", r.exitStatus) : r.error;
}

}  // namespace

void unblockDir(SetupHost& host) {
  auto exe = host.executablePath();
  if (!exe) return;
  // Depth first, in listing order, with a stack of its own: a deep tree
  // costs memory, not the call stack. A directory that cannot be read
  // lists nothing, and the walk goes on with the next one.
  std::vector<std::string> pending{paths::dirOf(*exe)};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    const auto entries = host.listDirectory(dir);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->directory && !it->link) pending.push_back(it->path);
    }
    for (const auto& e : entries) {
      if (e.directory) continue;
      const std::string ext = lowerExtension(e.path);
      if (std::find(std::begin(kUnblocked), std::end(kUnblocked), ext) != std::end(kUnblocked))
        host.removeZoneIdentifier(e.path);
    }
  }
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

void addFirewallRule(SetupHost& host) {
  const std::string exe = host.executablePath().value_or("");
  const std::string name = fmt::format("name={}", kFirewallRule);
  // Deleting first keeps one rule of this name, also when the executable moved.
  (void)host.run("netsh", {"advfirewall", "firewall", "delete", "rule", name});
  auto r = host.run("netsh", {"advfirewall", "firewall", "add", "rule", name, "dir=in", "action=allow",
                              "program=" + exe, "enable=yes", "profile=any"});
  if (!r.started || r.exitStatus != 0) {
    logf("[FIREWALL] could not add rule \"{}\" (re-run setup.bat as Administrator once): {} — {}", kFirewallRule,
         commandError(r), logging::sanitize(text::trimSpace(r.output)));
    return;
  }
  logf("[FIREWALL] inbound allow rule \"{}\" installed for {}", kFirewallRule, exe);
}

Status setupAutoStart(SetupHost& host, const std::string& key) {
  const std::string exe = host.executablePath().value_or("");
  const std::string dir = paths::dirOf(exe);
  unblockDir(host);
  addFirewallRule(host);
  // Every other copy of the bridge, this one spared: a tray, a monitor, a
  // console copy, the service's process.
  stopOtherCopies(host);

  if (!key.empty()) {
    const std::string envPath = paths::join(dir, ".env");
    if (auto st = host.writeFile(envPath, "DRAVON_BRIDGE_API_KEY=" + key + "\r\n"); st)
      logf("Created: {}", envPath);
    else
      logf("Warning: could not create {}: {}", envPath, st.error().text());
  }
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
      logf("Tray status monitor will start at logon (HKCU Run: {})", kMonitorValue);
    host.closeRunKey();
  }

  if (auto st = host.startDetached(exe, "tray"); !st)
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
