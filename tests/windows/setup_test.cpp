// One-step setup against a recording machine: the order of its steps, what
// it writes, and that only the service installation ends it early.
#include <gtest/gtest.h>

#include "common/paths.hpp"
#include "support/log_lines.hpp"
#include "windows/setup.hpp"

using namespace dravon;
using namespace dravon::setup;

namespace {

const std::string kSetupExe = "/opt/dravon/dravon-sidecar.exe";
// Joined with the separator of the platform the test runs on.
const std::string kEnv = paths::join("/opt/dravon", ".env");

struct RecordingHost : SetupHost {
  std::vector<std::string> steps;
  std::vector<std::string> files = {"/opt/dravon/dravon-sidecar.exe", "/opt/dravon/notes.txt",
                                    "/opt/dravon/tools/tool.PS1",      "/opt/dravon/tools/setup.Bat",
                                    "/opt/dravon/README",              "/opt/dravon/lib/x.dll.bak",
                                    "/opt/dravon/v1.2/run"};
  service::CommandResult firewall{true, 0, "Ok.", ""};
  Status write, runKey, runValue, monitor, install;
  std::string written;

  std::optional<std::string> executablePath() override { return kSetupExe; }
  uint32_t processId() override { return 4242; }
  service::CommandResult run(const std::string& program, const std::vector<std::string>& args) override {
    std::string line = program;
    for (const auto& a : args) line += " [" + a + "]";
    steps.push_back(line);
    if (program == "netsh" && args.size() > 2 && args[2] == "add") return firewall;
    return {true, 0, "", ""};
  }
  Status writeFile(const std::string& path, const std::string& content) override {
    steps.push_back("write " + path);
    if (write) written = content;
    return write;
  }
  std::vector<std::string> filesBelow(const std::string& dir) override {
    steps.push_back("walk " + dir);
    return files;
  }
  void removeZoneIdentifier(const std::string& file) override { steps.push_back("unblock " + file); }
  Status openRunKey() override {
    steps.push_back("open run key");
    return runKey;
  }
  void deleteRunValue(const std::string& name) override { steps.push_back("delete value " + name); }
  Status setRunValue(const std::string& name, const std::string& data) override {
    steps.push_back("set value " + name + " = " + data);
    return runValue;
  }
  void closeRunKey() override { steps.push_back("close run key"); }
  Status startDetached(const std::string& program, const std::string& arg) override {
    steps.push_back("start " + program + " " + arg);
    return monitor;
  }
  Status installService(const std::string& exePath) override {
    steps.push_back("install " + exePath);
    return install;
  }
};

TEST(Setup, EveryStepInItsOrder) {
  dravon::testing::LogLines logs;
  RecordingHost host;
  ASSERT_TRUE(setupAutoStart(host, "k3y"));
  EXPECT_EQ(host.steps,
            (std::vector<std::string>{
                "walk /opt/dravon",
                "unblock /opt/dravon/dravon-sidecar.exe",
                "unblock /opt/dravon/tools/tool.PS1",
                "unblock /opt/dravon/tools/setup.Bat",
                "netsh [advfirewall] [firewall] [delete] [rule] [name=ORBEK Dravon Sidecar]",
                "netsh [advfirewall] [firewall] [add] [rule] [name=ORBEK Dravon Sidecar] [dir=in] [action=allow] "
                "[program=/opt/dravon/dravon-sidecar.exe] [enable=yes] [profile=any]",
                "cmd [/c] [taskkill /im dravon-sidecar.exe /f /fi \"PID ne 4242\"]",
                "write " + kEnv,
                "open run key",
                "delete value DravonSidecar",
                "close run key",
                "install /opt/dravon/dravon-sidecar.exe",
                "open run key",
                "set value DravonSidecarMonitor = \"/opt/dravon/dravon-sidecar.exe\" tray",
                "close run key",
                "start /opt/dravon/dravon-sidecar.exe tray",
            }));
  EXPECT_EQ(host.written, "DRAVON_BRIDGE_API_KEY=k3y\r\n");
  for (const std::string& line : std::vector<std::string>{
           "Created: " + kEnv,
           "[FIREWALL] inbound allow rule \"ORBEK Dravon Sidecar\" installed for /opt/dravon/dravon-sidecar.exe",
           "Tray status monitor will start at logon (HKCU Run: DravonSidecarMonitor)",
           "Tray status monitor started — icon in the system tray (click ^ \"show hidden icons\" if hidden)",
           "Setup complete!\n  Mode: Windows service (auto-start at boot, auto-restart on crash)\n  Tray monitor at "
           "logon: Start/Stop/Restart the service from the menu; \"Simgeyi Kapat\" leaves the service running — "
           "'dravon-sidecar.exe tray' also works manually\n  Status: services.msc → DravonSidecar",
       })
    EXPECT_EQ(logs.count(line), 1) << line;
  EXPECT_EQ(logs.count("Warning"), 0);

  // Without a key the configuration file is not touched.
  RecordingHost keyless;
  ASSERT_TRUE(setupAutoStart(keyless, ""));
  EXPECT_EQ(std::count(keyless.steps.begin(), keyless.steps.end(), "write " + kEnv), 0);
}

TEST(Setup, FailuresAreLoggedAndSetupGoesOn) {
  struct Case {
    const char* name;
    void (*arrange)(RecordingHost&);
    std::string logged;
    const char* missingStep;  // a step that must not run, or nullptr
  };
  const Case cases[] = {
      {"firewall refused",
       [](RecordingHost& h) { h.firewall = {true, 1, "\nThe requested operation requires elevation (Run as administrator).\n", ""}; },
       "[FIREWALL] could not add rule \"ORBEK Dravon Sidecar\" (re-run setup.bat as Administrator once): exit status 1 — "
       "The requested operation requires elevation (Run as administrator).",
       nullptr},
      {"netsh missing", [](RecordingHost& h) { h.firewall = {false, 0, "", "file not found"}; },
       "[FIREWALL] could not add rule \"ORBEK Dravon Sidecar\" (re-run setup.bat as Administrator once): file not "
       "found — ",
       nullptr},
      {".env not writable", [](RecordingHost& h) { h.write = fail("Access is denied"); },
       "Warning: could not create " + kEnv + ": Access is denied", nullptr},
      {"no logon key", [](RecordingHost& h) { h.runKey = fail("The system cannot find the file specified"); },
       "Warning: could not open Run key for the logon monitor: The system cannot find the file specified",
       "set value DravonSidecarMonitor = \"/opt/dravon/dravon-sidecar.exe\" tray"},
      {"logon value refused", [](RecordingHost& h) { h.runValue = fail("Access is denied"); },
       "Warning: could not set logon monitor Run key: Access is denied", nullptr},
      {"monitor not started", [](RecordingHost& h) { h.monitor = fail("The file is not executable"); },
       "Warning: could not start the tray monitor now: The file is not executable — it starts at logon", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dravon::testing::LogLines logs;
    RecordingHost host;
    c.arrange(host);
    ASSERT_TRUE(setupAutoStart(host, "k"));
    EXPECT_EQ(logs.count(c.logged), 1);
    // The service is installed and the monitor started whatever failed before.
    EXPECT_EQ(std::count(host.steps.begin(), host.steps.end(), "install /opt/dravon/dravon-sidecar.exe"), 1);
    EXPECT_EQ(std::count(host.steps.begin(), host.steps.end(), "start /opt/dravon/dravon-sidecar.exe tray"), 1);
    if (c.missingStep) {
      EXPECT_EQ(std::count(host.steps.begin(), host.steps.end(), c.missingStep), 0);
    }
    EXPECT_EQ(logs.count("Setup complete!"), 1);
  }

  // A failed installation ends setup: no logon value, no monitor.
  dravon::testing::LogLines logs;
  RecordingHost host;
  host.install = fail("Failed to connect to SCM: Access is denied.");
  auto st = setupAutoStart(host, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Failed to connect to SCM: Access is denied.");
  EXPECT_EQ(host.steps.back(), "install /opt/dravon/dravon-sidecar.exe");
  EXPECT_EQ(logs.count("Setup complete!"), 0);
}

}  // namespace
