// One-step setup against a recording machine: the order of its steps, what
// it writes, and that only the service installation ends it early.
#include <map>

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
  // The tree below the executable's folder: a folder's entries, "/" ending
  // a directory's name, "@" a link's; a folder missing here cannot be read.
  std::map<std::string, std::vector<std::string>> tree = {
      {"/opt/dravon", {"dravon-sidecar.exe", "notes.txt", "tools/", "README", "lib/", "v1.2/", "x.exe/"}},
      {"/opt/dravon/tools", {"tool.PS1", "setup.Bat"}},
      {"/opt/dravon/lib", {"x.dll.bak"}},
      {"/opt/dravon/v1.2", {"run"}},
      {"/opt/dravon/x.exe", {}},
  };
  std::vector<ProcessEntry> running = {{4, "System"}, {4242, "dravon-sidecar.exe"}, {77, "dravon-sidecar.exe"}};
  std::map<uint32_t, Status> endResults;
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
  std::vector<DirEntry> listDirectory(const std::string& dir) override {
    steps.push_back("list " + dir);
    std::vector<DirEntry> out;
    auto it = tree.find(dir);
    if (it == tree.end()) return out;
    for (std::string name : it->second) {
      DirEntry e;
      e.directory = name.back() == '/' || name.back() == '@';
      e.link = name.back() == '@';
      if (e.directory) name.pop_back();
      e.path = dir + "/" + name;
      out.push_back(e);
    }
    return out;
  }
  std::vector<ProcessEntry> processes() override {
    steps.push_back("list processes");
    return running;
  }
  Status endProcess(uint32_t pid) override {
    steps.push_back("end " + std::to_string(pid));
    auto it = endResults.find(pid);
    return it == endResults.end() ? Status{} : it->second;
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
                "list /opt/dravon",
                "unblock /opt/dravon/dravon-sidecar.exe",
                "list /opt/dravon/tools",
                "unblock /opt/dravon/tools/tool.PS1",
                "unblock /opt/dravon/tools/setup.Bat",
                "list /opt/dravon/lib",
                "list /opt/dravon/v1.2",
                "list /opt/dravon/x.exe",
                "netsh [advfirewall] [firewall] [delete] [rule] [name=ORBEK Dravon Sidecar]",
                "netsh [advfirewall] [firewall] [add] [rule] [name=ORBEK Dravon Sidecar] [dir=in] [action=allow] "
                "[program=/opt/dravon/dravon-sidecar.exe] [enable=yes] [profile=any]",
                "list processes",
                "end 77",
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
           "Stopped another copy of the bridge (pid 77)",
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

TEST(Setup, TheWalkGoesOnPastWhatCannotBeReadAndStaysOutOfLinks) {
  RecordingHost host;
  host.tree = {
      // "gone" and "locked" cannot be read (deleted meanwhile, no rights,
      // any other error); the walk goes on with their siblings.
      {"/opt/dravon", {"gone/", "a.CMD", "locked/", "deep/", "elsewhere@", "b.ps1"}},
      {"/opt/dravon/deep", {"deeper/", "c.dll"}},
      {"/opt/dravon/deep/deeper", {"d.exe", "e.txt"}},
      {"/opt/dravon/elsewhere", {"f.exe"}},  // behind a link: never listed
  };
  unblockDir(host);
  EXPECT_EQ(host.steps, (std::vector<std::string>{
                            "list /opt/dravon",
                            "unblock /opt/dravon/a.CMD",
                            "unblock /opt/dravon/b.ps1",
                            "list /opt/dravon/gone",
                            "list /opt/dravon/locked",
                            "list /opt/dravon/deep",
                            "unblock /opt/dravon/deep/c.dll",
                            "list /opt/dravon/deep/deeper",
                            "unblock /opt/dravon/deep/deeper/d.exe",
                        }));
}

TEST(Setup, EveryOtherCopyIsEndedByItsIdAndEachIsLogged) {
  dravon::testing::LogLines logs;
  RecordingHost host;
  host.running = {
      {4, "System"},
      {4242, "dravon-sidecar.exe"},  // this process
      {10, "DRAVON-SIDECAR.EXE"},    // the same name in other letter case
      {11, "dravon-sidecar.com"},    // a launcher: ends with its .exe
      {12, "dravon-sidecar.exe.bak"},
      {13, "dravon-sidecar.exe"},    // refuses to end
      {14, "dravon-sidecar.exe"},
  };
  host.endResults[13] = fail("Access is denied");
  ASSERT_TRUE(setupAutoStart(host, ""));
  std::vector<std::string> ended;
  for (const auto& step : host.steps)
    if (step.starts_with("end ")) ended.push_back(step);
  EXPECT_EQ(ended, (std::vector<std::string>{"end 10", "end 13", "end 14"}));
  EXPECT_EQ(logs.count("Stopped another copy of the bridge (pid 10)"), 1);
  EXPECT_EQ(logs.count("Warning: could not stop another copy of the bridge (pid 13): Access is denied"), 1);
  EXPECT_EQ(logs.count("Stopped another copy of the bridge (pid 14)"), 1);
  EXPECT_EQ(logs.count("Stopped another copy"), 2);
  // Before the key is written and the service is installed.
  auto at = [&](const std::string& step) { return std::find(host.steps.begin(), host.steps.end(), step); };
  EXPECT_LT(at("end 14"), at("install /opt/dravon/dravon-sidecar.exe"));
  EXPECT_EQ(logs.count("Setup complete!"), 1);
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
