// The service commands against a simulated service control manager: one
// service whose state moves as a real one would, with the time it takes
// counted in polls.
#include <gtest/gtest.h>

#include "support/log_lines.hpp"
#include "windows/service.hpp"

using namespace dravon;
using namespace dravon::service;
using namespace std::chrono_literals;

namespace {

struct SimulatedSCM : ServiceManager {
  // The machine.
  bool exists = false;
  ServiceState current{State::Stopped, 0};
  bool keyExists = false;
  bool adminRights = true;
  int settlesAfter = 0;       // queries until a start-pending service runs; -1: stuck
  bool killable = true;       // taskkill ends a stuck process
  int stopsAfter = 1;         // queries until a stopping service is stopped
  int nameFreeAfter = 0;      // opens that still succeed after a delete; -1: the name is never free
  std::optional<SysError> createError, startError, recoveryError;
  CommandResult sc{true, 0, "[SC] SetServiceObjectSecurity SUCCESS", ""};
  bool queryFails = false;
  // What a start leads to: running at once, or stopped with this error (a
  // bind that failed) after `startPolls` queries; -1: pending for good.
  std::optional<ServiceState> startEndsIn;
  int startPolls = 0;
  // Recovery as the manager keeps it: what was set, or nothing kept.
  bool keepsRecovery = true;
  std::optional<Recovery> recovery;
  std::string logTail = "2026/12/18 06:00:00 server failed: listen tcp :9096: bind: Only one usage (10048)";
  CommandResult netshDelete{true, 0, "Deleted 1 rule(s).\nOk.", ""};

  // What happened.
  std::vector<std::string> calls;
  std::string createdWith;
  std::chrono::milliseconds paused{0};
  bool connected = false, opened = false;

  int queries = 0, opensAfterDelete = 0;
  bool deleted = false, stopping = false, starting = false;

  std::optional<SysError> connect(bool fullAccess) override {
    calls.push_back(fullAccess ? "connect full" : "connect");
    if (fullAccess && !adminRights) return SysError{5, "Access is denied."};
    connected = true;
    return std::nullopt;
  }
  std::optional<SysError> open(bool fullAccess) override {
    if (deleted && (nameFreeAfter < 0 || opensAfterDelete++ < nameFreeAfter)) {
      opened = true;
      return std::nullopt;  // still marked for deletion: opens
    }
    if (deleted) exists = false, deleted = false;
    if (!exists) return SysError{1060, "The specified service does not exist as an installed service."};
    if (fullAccess && !adminRights) return SysError{5, "Access is denied."};
    opened = true;
    return std::nullopt;
  }
  std::optional<ServiceState> query() override {
    calls.push_back("query");
    if (queryFails) return std::nullopt;
    ++queries;
    if (current.state == State::StartPending && settlesAfter >= 0 && queries > settlesAfter)
      current = {State::Running, current.pid};
    if (stopping && queries >= stopsAfter) current = {State::Stopped, 0}, stopping = false;
    if (starting && startPolls >= 0 && queries > startPolls) current = *startEndsIn, starting = false;
    return current;
  }
  std::optional<SysError> create(const std::string& path) override {
    calls.push_back("create");
    if (createError) return createError;
    if (deleted || exists) return SysError{kErrorServiceMarkedForDelete, "marked for deletion"};
    createdWith = path;
    exists = true;
    current = {State::Stopped, 0};
    opened = true;
    return std::nullopt;
  }
  std::optional<SysError> setDescription() override { return std::nullopt; }
  std::optional<SysError> setRecovery() override {
    calls.push_back("recovery");
    if (!recoveryError && keepsRecovery) recovery = wantedRecovery();
    return recoveryError;
  }
  std::optional<Recovery> queryRecovery() override {
    calls.push_back("read recovery");
    return recovery.value_or(Recovery{});
  }
  std::optional<SysError> start() override {
    calls.push_back("start");
    if (startError) return startError;
    if (current.state == State::Running) return SysError{kErrorServiceAlreadyRunning, "already running"};
    if (startEndsIn) {
      current = {State::StartPending, 4711};
      starting = true;
      queries = 0;
    } else {
      current = {State::Running, 4711};
    }
    return std::nullopt;
  }
  std::optional<SysError> stop() override {
    calls.push_back("stop");
    if (current.state == State::Stopped) return SysError{1062, "The service has not been started."};
    stopping = true;
    queries = 0;
    return std::nullopt;
  }
  std::optional<SysError> remove() override {
    calls.push_back("delete");
    deleted = true;
    opensAfterDelete = 0;
    return std::nullopt;
  }
  void closeService() override { opened = false; }
  void close() override {
    calls.push_back("close");
    opened = connected = false;
  }
  bool serviceKeyExists() override { return keyExists || exists; }
  void removeMonitorRunKey() override { calls.push_back("remove run key"); }
  CommandResult run(const std::string& program, const std::vector<std::string>& args) override {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    calls.push_back(line.substr(0, 40));
    if (program == "taskkill" && killable) current = {State::Stopped, 0};
    if (program == "netsh") return netshDelete;
    return program == "sc.exe" ? sc : CommandResult{true, 0, "", ""};
  }
  void pause(std::chrono::milliseconds d) override { paused += d; }
  std::string lastLogLine() override { return logTail; }
  void registerEventSource(const std::string& exe) override { calls.push_back("register source " + exe); }
  void removeEventSource() override { calls.push_back("remove source"); }
};


const char* const kSdset = "sc.exe sdset DravonSidecar D:(A;;CCLCSWR";
const char* const kInstalled = "Service 'DravonSidecar' installed (auto-start at boot, auto-restart on crash) and "
                               "started\n  Binary: C:\\Program Files\\Dravon\\dravon-sidecar.exe";
const std::string kExe = "C:\\Program Files\\Dravon\\dravon-sidecar.exe";

TEST(InstallService, FreshMachine) {
  dravon::testing::LogLines logs;
  SimulatedSCM scm;
  ASSERT_TRUE(installService(scm, kExe));
  EXPECT_EQ(scm.calls, (std::vector<std::string>{"connect full", "create", "recovery", "read recovery", kSdset,
                                                 "register source " + kExe, "start", "query", "close"}));
  EXPECT_EQ(scm.createdWith, "\"C:\\Program Files\\Dravon\\dravon-sidecar.exe\"");
  EXPECT_EQ(scm.current.state, State::Running);
  EXPECT_EQ(logs.count(kInstalled), 1);
  EXPECT_EQ(logs.count("Warning"), 0);
}

TEST(InstallService, OverAnExistingService) {
  struct Case {
    const char* name;
    SimulatedSCM scm;
    std::vector<std::string> before;  // calls before "create"
    std::vector<const char*> logged;
    std::chrono::milliseconds paused;
  };
  auto with = [](auto change) {
    SimulatedSCM s;
    s.exists = true;
    s.current = {State::Running, 4711};
    change(s);
    return s;
  };
  const Case cases[] = {
      {"running: stopped, deleted, name free", with([](SimulatedSCM&) {}),
       {"connect full", "query", "stop", "query", "delete"}, {}, 500ms + 500ms + 500ms},
      {"stopped: no stop control", with([](SimulatedSCM& s) { s.current = {State::Stopped, 0}; }),
       {"connect full", "query", "delete"}, {}, 500ms + 500ms},
      {"starting, settles", with([](SimulatedSCM& s) {
         s.current = {State::StartPending, 4321};
         s.settlesAfter = 2;
       }),
       {"connect full", "query", "query", "query", "stop", "query", "delete"},
       {"Service 'DravonSidecar' is still starting — waiting for it to settle…"}, 2 * 200ms + 500ms + 500ms + 500ms},
      {"stuck in start pending: killed by pid", with([](SimulatedSCM& s) {
         s.current = {State::StartPending, 4321};
         s.settlesAfter = -1;
       }),
       {}, {"Service stuck in START_PENDING (pid 4321) — terminating it"}, 10s + 200ms + 500ms + 500ms},
      {"stuck, pid 0: not killed, stop control", with([](SimulatedSCM& s) {
         s.current = {State::StartPending, 0};
         s.settlesAfter = -1;
       }),
       {}, {}, 10s + 500ms + 500ms + 500ms},
      // Nor can it be seen running: install waits its whole time for it.
      {"status unreadable: the stop control is sent", with([](SimulatedSCM& s) { s.queryFails = true; }), {},
       {"Service 'DravonSidecar' installed but not running: it has not reported running within 60 s — the log says: "
        "2026/12/18 06:00:00 server failed: listen tcp :9096: bind: Only one usage (10048)"},
       10 * 500ms + 500ms + kStartPolls * kStartGap},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    dravon::testing::LogLines logs;
    ASSERT_TRUE(installService(c.scm, kExe));
    auto create = std::find(c.scm.calls.begin(), c.scm.calls.end(), "create");
    ASSERT_NE(create, c.scm.calls.end());
    std::vector<std::string> before(c.scm.calls.begin(), create);
    if (!c.before.empty()) {
      EXPECT_EQ(before, c.before);
    }
    for (const char* l : c.logged) EXPECT_EQ(logs.count(l), 1) << l;
    EXPECT_EQ(c.scm.paused, c.paused);
    EXPECT_EQ(logs.count(kInstalled), c.scm.queryFails ? 0 : 1);
    const bool killed = std::count(before.begin(), before.end(), "taskkill /f /pid 4321") == 1;
    EXPECT_EQ(killed, std::string(c.name).starts_with("stuck in start pending"));
    const bool stopped = std::count(before.begin(), before.end(), "stop") == 1;
    EXPECT_EQ(stopped, !std::string(c.name).starts_with("stopped") && !killed);
  }
}

TEST(InstallService, OutcomesOfTheLastSteps) {
  {
    SCOPED_TRACE("old entry stays marked for deletion");
    dravon::testing::LogLines logs;
    SimulatedSCM scm;
    scm.exists = true;
    scm.nameFreeAfter = -1;
    auto st = installService(scm, "C:\\dravon\\dravon-sidecar.exe");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "Failed to install service: the old 'DravonSidecar' is still marked for deletion — close services.msc "
              "(and any sc/net stop shells) and run setup again, or reboot once");
    EXPECT_EQ(scm.paused, 30 * 500ms);
    EXPECT_EQ(logs.count("Warning: old 'DravonSidecar' entry is still marked for deletion — close services.msc and "
                         "retry setup if the install below fails"),
              1);
  }
  struct Case {
    const char* name;
    std::optional<SysError> create, start, recovery;
    CommandResult sc;
    bool ok;
    std::vector<std::string> logged;
  };
  const CommandResult scOK{true, 0, "[SC] SUCCESS", ""};
  const Case cases[] = {
      {"no rights", std::nullopt, std::nullopt, std::nullopt, scOK, false, {}},
      {"create refused", SysError{1073, "The specified service already exists."}, {}, {}, scOK, false, {}},
      {"already running", {}, SysError{kErrorServiceAlreadyRunning, "x"}, {}, scOK, true,
       {"Service 'DravonSidecar' is already running — nothing to start"}},
      {"not started", {}, SysError{1053, "The service did not respond."}, {}, scOK, true,
       {"Service 'DravonSidecar' installed but not started (will auto-start at next boot): The service did not "
        "respond."}},
      {"recovery and rights refused", {}, {}, SysError{5, "Access is denied."},
       CommandResult{true, 5, "  [SC] OpenService FAILED 5:\n\nAccess is denied.\n\n", ""}, true,
       {"Warning: could not set recovery actions: Access is denied.",
        "Warning: could not set service DACL for tray start/stop: exit status 5 ([SC] OpenService FAILED 5:\\n\\nAccess "
        "is denied.)",
        kInstalled}},
      {"sc.exe missing", {}, {}, {}, CommandResult{false, 0, "", "executable file not found"}, true,
       {"Warning: could not set service DACL for tray start/stop: executable file not found ()", kInstalled}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dravon::testing::LogLines logs;
    SimulatedSCM scm;
    scm.adminRights = std::string(c.name) != "no rights";
    scm.createError = c.create;
    scm.startError = c.start;
    scm.recoveryError = c.recovery;
    scm.sc = c.sc;
    auto st = installService(scm, kExe);
    ASSERT_EQ(st.has_value(), c.ok);
    if (!scm.adminRights) {
      EXPECT_EQ(st.error().text(), "Failed to connect to SCM: Access is denied.");
    }
    if (c.create) {
      EXPECT_EQ(st.error().text(), "Failed to install service: The specified service already exists.");
    }
    for (const auto& l : c.logged) EXPECT_EQ(logs.count(l), 1) << l;
  }
}

TEST(ServiceCommands, UninstallStartStop) {
  struct Case {
    const char* name;
    Status (*command)(ServiceManager&);
    bool exists, admin;
    const char* result;  // the fatal text, or the logged line on success
  };
  const Case cases[] = {
      {"uninstall", uninstallService, true, true, "Service 'DravonSidecar' uninstalled"},
      {"uninstall, missing", uninstallService, false, true,
       "Service not found: The specified service does not exist as an installed service."},
      {"start", startService, true, true, "Service 'DravonSidecar' started"},
      {"start, no rights", startService, true, false, "Failed to connect to SCM: Access is denied."},
      {"stop", stopService, true, true, "Service 'DravonSidecar' stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dravon::testing::LogLines logs;
    SimulatedSCM scm;
    scm.exists = c.exists;
    scm.adminRights = c.admin;
    if (c.command == stopService) scm.current = {State::Running, 7};
    auto st = c.command(scm);
    if (st)
      EXPECT_EQ(logs.count(c.result), 1);
    else
      EXPECT_EQ(st.error().text(), c.result);
  }
  // Uninstalling stops a running service first and waits for it, then
  // removes it, its firewall rule, its event source and the monitor's
  // logon entries.
  dravon::testing::LogLines logs;
  SimulatedSCM running;
  running.exists = true;
  running.current = {State::Running, 7};
  running.stopsAfter = 3;
  ASSERT_TRUE(uninstallService(running));
  EXPECT_EQ(running.calls,
            (std::vector<std::string>{"connect full", "query", "stop", "query", "query", "query", "delete",
                                      "netsh advfirewall firewall delete rule n", "remove source", "remove run key",
                                      "close"}));
  EXPECT_EQ(logs.count("Service 'DravonSidecar' stopped"), 1);
  EXPECT_EQ(logs.count("[FIREWALL] inbound rule \"ORBEK Dravon Sidecar\" removed"), 1);
  // One that never stops is still removed (the manager does it once it
  // stops), and the wait says so; a rule netsh cannot delete is a warning.
  SimulatedSCM stuck;
  stuck.exists = true;
  stuck.current = {State::Running, 7};
  stuck.stopsAfter = 1000;
  stuck.netshDelete = {true, 1, "No rules match the specified criteria.", ""};
  ASSERT_TRUE(uninstallService(stuck));
  EXPECT_EQ(stuck.paused, kUninstallStopPolls * 500ms);
  EXPECT_EQ(logs.count("Warning: 'DravonSidecar' has not stopped within 30 s — it is removed once it stops"), 1);
  EXPECT_EQ(logs.count("Warning: [FIREWALL] could not remove rule \"ORBEK Dravon Sidecar\": exit status 1 — No rules "
                       "match the specified criteria."),
            1);
  EXPECT_EQ(std::count(stuck.calls.begin(), stuck.calls.end(), "delete"), 1);
  // Starting one that runs and stopping one that is stopped are failures.
  SimulatedSCM started;
  started.exists = true;
  started.current = {State::Running, 7};
  EXPECT_EQ(startService(started).error().text(), "Failed to start service: already running");
  SimulatedSCM stopped;
  stopped.exists = true;
  EXPECT_EQ(stopService(stopped).error().text(), "Failed to stop service: The service has not been started.");
}

TEST(ServiceCommands, StartSaysStartedOnlyOnceTheServiceRuns) {
  struct Case {
    const char* name;
    std::optional<ServiceState> endsIn;
    int polls;
    const char* fatal;  // nullptr: started
    std::chrono::milliseconds paused;
  };
  const Case cases[] = {
      {"runs after a few polls", ServiceState{State::Running, 4711}, 3, nullptr, 4 * 500ms},
      {"its port could not be bound", ServiceState{State::Stopped, 0, kErrorServiceSpecificError, 1}, 2,
       "Failed to start service: it stopped while starting (service error 1) — the log says: 2026/12/18 06:00:00 "
       "server failed: listen tcp :9096: bind: Only one usage (10048)",
       3 * 500ms},
      {"the process vanished", ServiceState{State::Stopped, 0, 1067, 0}, 0,
       "Failed to start service: it stopped while starting (Windows error 1067) — the log says: 2026/12/18 "
       "06:00:00 server failed: listen tcp :9096: bind: Only one usage (10048)",
       500ms},
      {"still starting after the wait", ServiceState{State::Running, 1}, -1,
       "Failed to start service: it has not reported running within 60 s — the log says: 2026/12/18 06:00:00 server "
       "failed: listen tcp :9096: bind: Only one usage (10048)",
       kStartPolls * kStartGap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dravon::testing::LogLines logs;
    SimulatedSCM scm;
    scm.exists = true;
    scm.startEndsIn = c.endsIn;
    scm.startPolls = c.polls;
    scm.settlesAfter = -1;  // only startEndsIn moves it
    auto st = startService(scm);
    if (c.fatal) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.fatal);
      EXPECT_EQ(logs.count("Service 'DravonSidecar' started"), 0);
    } else {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(logs.count("Service 'DravonSidecar' started"), 1);
    }
    EXPECT_EQ(scm.paused, c.paused);
  }
  // Install waits the same way, and says the truth without failing: the
  // service is installed, and its recovery actions will retry.
  dravon::testing::LogLines logs;
  SimulatedSCM scm;
  scm.settlesAfter = -1;
  scm.startEndsIn = ServiceState{State::Stopped, 0, kErrorServiceSpecificError, 1};
  scm.logTail = "a log line with a \x1b[31mcontrol character";
  ASSERT_TRUE(installService(scm, kExe));
  EXPECT_EQ(logs.count(kInstalled), 0);
  EXPECT_EQ(logs.count("Service 'DravonSidecar' installed but not running: it stopped while starting (service error "
                       "1) — the log says: a log line with a \\x1b[31mcontrol character"),
            1);
}

TEST(InstallService, RecoveryActionsAreReadBack) {
  // What install sets: three restarts, the count reset daily, and a stop
  // with the service's own error counted as a failure.
  const Recovery want = wantedRecovery();
  EXPECT_EQ(want.restartDelays, (std::vector<std::chrono::milliseconds>{30s, 30s, 60s}));
  EXPECT_EQ(want.resetAfter, 86400s);
  EXPECT_TRUE(want.onNonCrashFailures);
  {
    dravon::testing::LogLines logs;
    SimulatedSCM kept;
    ASSERT_TRUE(installService(kept, kExe));
    EXPECT_EQ(logs.count("recovery actions"), 0);
  }
  // A manager that accepts the call and keeps nothing is caught.
  dravon::testing::LogLines logs;
  SimulatedSCM forgets;
  forgets.keepsRecovery = false;
  ASSERT_TRUE(installService(forgets, kExe));
  EXPECT_EQ(logs.count("Warning: the recovery actions read back as restart after [], reset after 0 s, on error stops: "
                       "unknown, not restart after [30 s, 30 s, 60 s], reset after 86400 s, on error stops: yes"),
            1);
  // The restarts kept but a stop with an error not counted: caught too.
  dravon::testing::LogLines flagLogs;
  struct FlagLost : SimulatedSCM {
    std::optional<Recovery> queryRecovery() override {
      Recovery r = wantedRecovery();
      r.onNonCrashFailures = false;
      return r;
    }
  } flagLost;
  ASSERT_TRUE(installService(flagLost, kExe));
  EXPECT_EQ(flagLogs.count("Warning: the recovery actions read back as restart after [30 s, 30 s, 60 s], reset after "
                           "86400 s, on error stops: no, not"),
            1);
}

TEST(ServiceStatus, WithoutAdministratorRights) {
  struct Case {
    const char* name;
    bool exists, key, queryFails;
    State state;
    bool installed, running;
  };
  const Case cases[] = {
      {"running", true, true, false, State::Running, true, true},
      {"start pending", true, true, false, State::StartPending, true, false},
      {"stop pending", true, true, false, State::StopPending, true, false},
      {"query fails", true, true, true, State::Running, true, false},
      {"only the registry key", false, true, false, State::Stopped, true, false},
      {"nothing", false, false, false, State::Stopped, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedSCM scm;
    scm.adminRights = false;
    scm.exists = c.exists;
    scm.keyExists = c.key;
    scm.queryFails = c.queryFails;
    scm.current = {c.state, 1};
    scm.settlesAfter = -1;
    auto s = serviceStatus(scm);
    EXPECT_EQ(s.installed, c.installed);
    EXPECT_EQ(s.running, c.running);
    EXPECT_FALSE(scm.connected || scm.opened) << "handles left open";
    EXPECT_EQ(serviceInstalled(scm), c.installed);
  }
  SimulatedSCM admin;
  EXPECT_FALSE(serviceInstalled(admin));
  admin.exists = true;
  EXPECT_TRUE(serviceInstalled(admin));
}

TEST(ServiceCommands, CommandLine) {
  EXPECT_EQ(parseCommand("install"), Command::Install);
  EXPECT_EQ(parseCommand("uninstall"), Command::Uninstall);
  EXPECT_EQ(parseCommand("start"), Command::Start);
  EXPECT_EQ(parseCommand("stop"), Command::Stop);
  for (const char* other : {"Stop", "restart", "", "install "}) EXPECT_FALSE(parseCommand(other)) << other;
  EXPECT_EQ(usageLine(kExe), "Usage: dravon-sidecar.exe [install|uninstall|start|stop|run|tray|setup]\n");
  EXPECT_EQ(usageLine("dravon-sidecar"), "Usage: dravon-sidecar [install|uninstall|start|stop|run|tray|setup]\n");

  const std::pair<const char*, const char*> paths[] = {
      {"C:\\dravon\\dravon-sidecar.exe", "C:\\dravon\\dravon-sidecar.exe"},
      {"C:\\Program Files\\Dravon\\dravon-sidecar.exe", "\"C:\\Program Files\\Dravon\\dravon-sidecar.exe\""},
      {"C:\\tab\there\\", "\"C:\\tab\there\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
  };
  for (auto [in, out] : paths) EXPECT_EQ(commandLinePath(in), out) << in;
}

}  // namespace
