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

  // What happened.
  std::vector<std::string> calls;
  std::string createdWith;
  std::chrono::milliseconds paused{0};
  bool connected = false, opened = false;

  int queries = 0, opensAfterDelete = 0;
  bool deleted = false, stopping = false;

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
    return recoveryError;
  }
  std::optional<SysError> start() override {
    calls.push_back("start");
    if (startError) return startError;
    if (current.state == State::Running) return SysError{kErrorServiceAlreadyRunning, "already running"};
    current = {State::Running, 4711};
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
    return program == "sc.exe" ? sc : CommandResult{true, 0, "", ""};
  }
  void pause(std::chrono::milliseconds d) override { paused += d; }
};


const char* const kSdset = "sc.exe sdset DravonSidecar D:(A;;CCLCSWR";
const char* const kInstalled = "Service 'DravonSidecar' installed (auto-start at boot, auto-restart on crash) and "
                               "started\n  Binary: C:\\Program Files\\Dravon\\dravon-sidecar.exe";
const std::string kExe = "C:\\Program Files\\Dravon\\dravon-sidecar.exe";

TEST(InstallService, FreshMachine) {
  dravon::testing::LogLines logs;
  SimulatedSCM scm;
  ASSERT_TRUE(installService(scm, kExe));
  EXPECT_EQ(scm.calls, (std::vector<std::string>{"connect full", "create", "recovery", kSdset, "start", "close"}));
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
       {"connect full", "query", "stop", "query", "delete"}, {}, 500ms + 500ms},
      {"stopped: no stop control", with([](SimulatedSCM& s) { s.current = {State::Stopped, 0}; }),
       {"connect full", "query", "delete"}, {}, 500ms},
      {"starting, settles", with([](SimulatedSCM& s) {
         s.current = {State::StartPending, 4321};
         s.settlesAfter = 2;
       }),
       {"connect full", "query", "query", "query", "stop", "query", "delete"},
       {"Service 'DravonSidecar' is still starting — waiting for it to settle…"}, 2 * 200ms + 500ms + 500ms},
      {"stuck in start pending: killed by pid", with([](SimulatedSCM& s) {
         s.current = {State::StartPending, 4321};
         s.settlesAfter = -1;
       }),
       {}, {"Service stuck in START_PENDING (pid 4321) — terminating it"}, 10s + 200ms + 500ms},
      {"stuck, pid 0: not killed, stop control", with([](SimulatedSCM& s) {
         s.current = {State::StartPending, 0};
         s.settlesAfter = -1;
       }),
       {}, {}, 10s + 500ms + 500ms},
      {"status unreadable: the stop control is sent", with([](SimulatedSCM& s) { s.queryFails = true; }), {}, {},
       10 * 500ms + 500ms},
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
    EXPECT_EQ(logs.count(kInstalled), 1);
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
  // Uninstalling also removes the monitor's logon entry; a running service
  // is not stopped.
  SimulatedSCM running;
  running.exists = true;
  running.current = {State::Running, 7};
  ASSERT_TRUE(uninstallService(running));
  EXPECT_EQ(running.calls, (std::vector<std::string>{"connect full", "delete", "remove run key", "close"}));
  // Starting one that runs and stopping one that is stopped are failures.
  SimulatedSCM started;
  started.exists = true;
  started.current = {State::Running, 7};
  EXPECT_EQ(startService(started).error().text(), "Failed to start service: already running");
  SimulatedSCM stopped;
  stopped.exists = true;
  EXPECT_EQ(stopService(stopped).error().text(), "Failed to stop service: The service has not been started.");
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
