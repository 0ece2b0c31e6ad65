#include "windows/service.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "logging/log.hpp"

namespace dravon::service {
namespace {
using std::chrono::milliseconds;

// Polls of the reinstall sequence: a start still pending is waited for 10 s,
// a killed process 5 s, a stop 5 s, and the old name 15 s.
constexpr int kSettlePolls = 50;
constexpr milliseconds kSettleGap{200};
constexpr int kKilledPolls = 25;
constexpr int kStopPolls = 10;
constexpr milliseconds kStopGap{500};
constexpr int kNamePolls = 30;
constexpr milliseconds kNameGap{500};

ServiceState queried(ServiceManager& m) {
  // A failed query counts as a state that is neither pending nor stopped,
  // so that the stop control is still sent.
  return m.query().value_or(ServiceState{});
}

// Waits (up to `polls` times `gap`) until `done` holds for the state; the
// last state seen.
template <class Done>
ServiceState pollState(ServiceManager& m, int polls, milliseconds gap, Done done) {
  ServiceState s{};
  for (int i = 0; i < polls; ++i) {
    m.pause(gap);
    s = queried(m);
    if (done(s.state)) break;
  }
  return s;
}

// Takes the opened, existing service out of the way of a new one.
void removeExisting(ServiceManager& m) {
  ServiceState s = queried(m);
  if (s.state == State::StartPending) {
    logf("Service '{}' is still starting — waiting for it to settle…", kServiceName);
    const uint32_t pid = s.pid;
    s = pollState(m, kSettlePolls, kSettleGap, [](State st) { return st != State::StartPending; });
    if (s.state == State::StartPending && pid != 0) {
      logf("Service stuck in START_PENDING (pid {}) — terminating it", pid);
      (void)m.run("taskkill", {"/f", "/pid", std::to_string(pid)});
      s = pollState(m, kKilledPolls, kSettleGap, [](State st) { return st == State::Stopped; });
    }
  }
  if (s.state != State::Stopped) {
    if (auto e = m.stop()) logf("Warning: stop request for '{}' failed: {}", kServiceName, e->text);
    pollState(m, kStopPolls, kStopGap, [](State st) { return st == State::Stopped; });
  }
  (void)m.remove();
  m.closeService();
  for (int i = 0; i < kNamePolls; ++i) {
    m.pause(kNameGap);
    if (m.open(true)) return;  // the name is free
    m.closeService();
  }
  logf("Warning: old '{}' entry is still marked for deletion — close services.msc and retry setup if the install "
       "below fails",
       kServiceName);
}

// Waits until a service asked to start runs (its port bound) or has
// stopped; the reason when it does not run, nothing when it does.
std::optional<std::string> awaitStart(ServiceManager& m) {
  ServiceState s = pollState(m, kStartPolls, kStartGap,
                             [](State st) { return st == State::Running || st == State::Stopped; });
  if (s.state == State::Running) return std::nullopt;
  const std::string last = logging::sanitize(text::trimSpace(m.lastLogLine()));
  const std::string said = last.empty() ? "" : " — the log says: " + last;
  if (s.state == State::Stopped) {
    const std::string code = s.exitCode == kErrorServiceSpecificError
                                 ? fmt::format("service error {}", s.serviceExitCode)
                                 : fmt::format("Windows error {}", s.exitCode);
    return fmt::format("it stopped while starting ({}){}", code, said);
  }
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(kStartGap * kStartPolls);
  return fmt::format("it has not reported running within {} s{}", waited.count(), said);
}

// What was read back holds what was set; a system that cannot say whether
// a stop with an error counts is taken at its word for the restarts.
bool sameRecovery(const Recovery& got, const Recovery& want) {
  return got.restartDelays == want.restartDelays && got.resetAfter == want.resetAfter &&
         (!got.onNonCrashFailures || got.onNonCrashFailures == want.onNonCrashFailures);
}

std::string describe(const Recovery& r) {
  std::string delays;
  for (auto d : r.restartDelays)
    delays += fmt::format("{}{} s", delays.empty() ? "" : ", ",
                          std::chrono::duration_cast<std::chrono::seconds>(d).count());
  return fmt::format("restart after [{}], reset after {} s, on error stops: {}", delays, r.resetAfter.count(),
                     !r.onNonCrashFailures ? "unknown" : *r.onNonCrashFailures ? "yes" : "no");
}

void removeFirewallRule(ServiceManager& m) {
  CommandResult r = m.run("netsh", {"advfirewall", "firewall", "delete", "rule", fmt::format("name={}", kFirewallRule)});
  if (r.started && r.exitStatus == 0) {
    logf("[FIREWALL] inbound rule \"{}\" removed", kFirewallRule);
    return;
  }
  logf("Warning: [FIREWALL] could not remove rule \"{}\": {} — {}", kFirewallRule,
       r.started ? fmt::format("exit status {}", r.exitStatus) : r.error,
       logging::sanitize(text::trimSpace(r.output)));
}

}  // namespace

Recovery wantedRecovery() {
  return Recovery{{std::begin(kRestartDelays), std::end(kRestartDelays)}, kFailureReset, true};
}

std::string commandLinePath(const std::string& exe) {
  if (!exe.empty() && exe.find_first_of(" \t\"") == std::string::npos) return exe;
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : exe) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');  // before the closing quote
  out += '"';
  return out;
}

Status installService(ServiceManager& m, const std::string& exePath) {
  if (auto e = m.connect(true)) return fail("Failed to connect to SCM: " + e->text);
  if (!m.open(true)) removeExisting(m);

  if (auto e = m.create(commandLinePath(exePath))) {
    if (e->code == kErrorServiceMarkedForDelete)
      return fail(fmt::format("Failed to install service: the old '{}' is still marked for deletion — close "
                              "services.msc (and any sc/net stop shells) and run setup again, or reboot once",
                              kServiceName));
    return fail("Failed to install service: " + e->text);
  }
  (void)m.setDescription();
  if (auto e = m.setRecovery()) {
    logf("Warning: could not set recovery actions: {}", e->text);
  } else if (auto got = m.queryRecovery(); !got || !sameRecovery(*got, wantedRecovery())) {
    // Read back: a manager that accepted the call and kept nothing would
    // leave a crashed service down for good.
    logf("Warning: the recovery actions read back as {}, not {}", got ? describe(*got) : "unreadable",
         describe(wantedRecovery()));
  }
  grantServiceUserControl(m);
  m.registerEventSource(exePath);

  if (auto e = m.start(); !e) {
    if (auto why = awaitStart(m))
      logf("Service '{}' installed but not running: {}", kServiceName, *why);
    else
      logf("Service '{}' installed (auto-start at boot, auto-restart on crash) and started\n  Binary: {}", kServiceName,
           exePath);
  } else if (e->code == kErrorServiceAlreadyRunning) {
    logf("Service '{}' is already running — nothing to start", kServiceName);
  } else {
    logf("Service '{}' installed but not started (will auto-start at next boot): {}", kServiceName, e->text);
  }
  m.close();
  return {};
}

void grantServiceUserControl(ServiceManager& m) {
  CommandResult r = m.run("sc.exe", {"sdset", kServiceName, kSDDL});
  if (r.started && r.exitStatus == 0) return;
  std::string why = r.started ? fmt::format("exit status {}", r.exitStatus) : r.error;
  logf("Warning: could not set service DACL for tray start/stop: {} ({})", why,
       logging::sanitize(text::trimSpace(r.output)));
}

// Connects and opens the service with full access, or the fatal message.
static Status openForCommand(ServiceManager& m) {
  if (auto e = m.connect(true)) return fail("Failed to connect to SCM: " + e->text);
  if (auto e = m.open(true)) return fail("Service not found: " + e->text);
  return {};
}

Status uninstallService(ServiceManager& m) {
  if (auto st = openForCommand(m); !st) return st;
  // Stopped first: the manager would remove a running service only once it
  // stops, and until then it would go on serving the point of sale.
  if (queried(m).state != State::Stopped) {
    if (auto e = m.stop()) logf("Warning: stop request for '{}' failed: {}", kServiceName, e->text);
    if (pollState(m, kUninstallStopPolls, kStopGap, [](State st) { return st == State::Stopped; }).state ==
        State::Stopped)
      logf("Service '{}' stopped", kServiceName);
    else
      logf("Warning: '{}' has not stopped within {} s — it is removed once it stops", kServiceName,
           std::chrono::duration_cast<std::chrono::seconds>(kStopGap * kUninstallStopPolls).count());
  }
  if (auto e = m.remove()) return fail("Failed to uninstall service: " + e->text);
  logf("Service '{}' uninstalled", kServiceName);
  removeFirewallRule(m);
  m.removeEventSource();
  m.removeMonitorRunKey();
  m.close();
  return {};
}

Status startService(ServiceManager& m) {
  if (auto st = openForCommand(m); !st) return st;
  if (auto e = m.start()) return fail("Failed to start service: " + e->text);
  if (auto why = awaitStart(m)) return fail("Failed to start service: " + *why);
  logf("Service '{}' started", kServiceName);
  m.close();
  return {};
}

Status stopService(ServiceManager& m) {
  if (auto st = openForCommand(m); !st) return st;
  if (auto e = m.stop()) return fail("Failed to stop service: " + e->text);
  logf("Service '{}' stopped", kServiceName);
  m.close();
  return {};
}

InstalledRunning serviceStatus(ServiceManager& m) {
  if (!m.connect(false) && !m.open(false)) {
    auto s = m.query();
    m.close();
    // Starting or stopping is not running.
    return {true, s && s->state == State::Running};
  }
  m.close();
  return {m.serviceKeyExists(), false};
}

bool serviceInstalled(ServiceManager& m) {
  if (m.connect(true)) return m.serviceKeyExists();
  const bool opened = !m.open(true);
  m.close();
  return opened;
}

std::optional<Command> parseCommand(const std::string& arg) {
  if (arg == "install") return Command::Install;
  if (arg == "uninstall") return Command::Uninstall;
  if (arg == "start") return Command::Start;
  if (arg == "stop") return Command::Stop;
  return std::nullopt;
}

std::string usageLine(const std::string& programPath) {
  const auto cut = programPath.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? programPath : programPath.substr(cut + 1);
  return fmt::format("Usage: {} [install|uninstall|start|stop|run|tray|setup]\n", name);
}

}  // namespace dravon::service
