// One-step setup against a recording machine: the order of its steps, what
// it writes, and that only the service installation ends it early.
#include <map>

#include <gtest/gtest.h>

#include "common/paths.hpp"
#include "support/log_lines.hpp"
#include "windows/install_options.hpp"
#include "windows/setup.hpp"

using namespace dravon;
using namespace dravon::setup;

namespace {

// Runs one-step setup, the ending of copies in a folder and the parsing of command options without
// touching a real machine. Setup gets a RecordingHost, which notes the calls that matter as text
// in one shared list and answers them with results the test chose beforehand. A test therefore
// arranges the host, calls setup once, then compares the returned status, the recorded steps, the
// written content and the captured log lines. Results have to be arranged before the call, since
// the host hands them out while setup runs. The text functions for settings and options need no
// host and are checked with tables of input and expected output.
const std::string kSetupExe = "/opt/dravon/dravon-sidecar.exe";
// Joined with the separator of the platform the test runs on.
const std::string kEnv = paths::join("/opt/dravon", ".env");

// Stands in for the machine. A recording method pushes its step before it returns its result, so a
// step that is made to fail still appears in the list. The lookups of the executable path, the
// settings folder and the own process id are not recorded, and so never show up in an expected
// list. Left as constructed, the host lets each step succeed.
struct RecordingHost : SetupHost {
  std::vector<std::string> steps;
  // Process 4242 is the id that processId() reports, so with this default list only 77 is another
  // copy and the expected steps hold a single "end 77".
  std::vector<ProcessEntry> running = {{4, "System"}, {4242, "dravon-sidecar.exe"}, {77, "dravon-sidecar.exe"}};
  // Results by process id; an id without an entry ends successfully, so a test names only the
  // processes that refuse.
  std::map<uint32_t, Status> endResults;
  // Whether the program could be run, its exit code, its output, and the error if it could not be
  // run. The two firewall cases further down fail it in the two possible ways: not run at all, or
  // run with exit status 1.
  service::CommandResult firewall{true, 0, "Ok.", ""};
  // A default Status means success. Each of these is returned by the method that matches it, and a
  // test assigns fail(...) to one of them to break just that step.
  Status write, runKey, runValue, monitor, install, secure;
  bool administrator = true;
  // The settings file as it is before setup (none: missing), or why it
  // cannot be read.
  Result<std::optional<std::string>> envBefore = std::optional<std::string>{};
  // Holds the content of the last successful write, and stays empty if the write fails or never
  // happens.
  std::string written;

  bool isAdministrator() override {
    steps.push_back("check rights");
    return administrator;
  }
  std::optional<std::string> executablePath() override { return kSetupExe; }
  std::string settingsDir() override { return dataDir; }
  // The default equals the folder of kSetupExe, which makes the copy one that keeps its settings
  // beside the program. Setting another folder makes setup treat it as an installed copy, where
  // failing to limit the folder is no longer fatal.
  std::string dataDir = "/opt/dravon";  // an installed copy's is elsewhere
  uint32_t processId() override { return 4242; }
  service::CommandResult run(const std::string& program, const std::vector<std::string>& args) override {
    std::string line = program;
    // The brackets keep argument boundaries visible: "[name=ORBEK Dravon Sidecar]" is one argument
    // with blanks in it, which a plain join could not tell from three.
    for (const auto& a : args) line += " [" + a + "]";
    steps.push_back(line);
    // Only adding the rule gives the arranged result. The delete that comes before it succeeds
    // regardless, so a test can fail the add alone. The size check keeps args[2] within range for
    // shorter commands.
    if (program == "netsh" && args.size() > 2 && args[2] == "add") return firewall;
    return {true, 0, "", ""};
  }
  Result<std::optional<std::string>> readFile(const std::string& path) override {
    steps.push_back("read " + path);
    return envBefore;
  }
  Status writeFile(const std::string& path, const std::string& content) override {
    steps.push_back("write " + path);
    // A failed write must leave no content behind, as on a real disk where nothing was stored.
    if (write) written = content;
    return write;
  }
  std::vector<ProcessEntry> processes() override {
    steps.push_back("list processes");
    return running;
  }
  Status endProcess(uint32_t pid) override {
    steps.push_back("end " + std::to_string(pid));
    // Uses find because operator[] would insert an entry for each process asked about.
    auto it = endResults.find(pid);
    return it == endResults.end() ? Status{} : it->second;
  }
  void removeZoneIdentifier(const std::string& file) override { steps.push_back("unblock " + file); }
  Status openRunKey() override {
    steps.push_back("open run key");
    return runKey;
  }
  void deleteRunValue(const std::string& name) override { steps.push_back("delete value " + name); }
  void deleteUserRunValue(const std::string& name) override { steps.push_back("delete user value " + name); }
  Status setRunValue(const std::string& name, const std::string& data) override {
    steps.push_back("set value " + name + " = " + data);
    return runValue;
  }
  void closeRunKey() override { steps.push_back("close run key"); }
  Status startAsDesktopUser(const std::string& program, const std::string& arg) override {
    steps.push_back("start " + program + " " + arg);
    return monitor;
  }
  Status secureFolder(const std::string& dir) override {
    steps.push_back("secure " + dir);
    return secure;
  }
  Status installService(const std::string& exePath) override {
    steps.push_back("install " + exePath);
    return install;
  }
};

// Runs setup with nothing failing and pins the full sequence, then the exact file content and the
// log.
TEST(Setup, EveryStepInItsOrder) {
  dravon::testing::LogLines logs;
  RecordingHost host;
  ASSERT_TRUE(setupAutoStart(host, "k3y"));
  // The whole list is compared, so an added, missing or swapped step fails the test. The folder is
  // limited before anything else is changed, and other copies are ended before the settings are
  // written. The Run key is opened twice: before the installation to delete the old value, and
  // after it to set the monitor's value, so a failed installation leaves no monitor entry.
  EXPECT_EQ(host.steps,
            (std::vector<std::string>{
                "check rights",
                "secure /opt/dravon",
                "unblock " + paths::join("/opt/dravon", "dravon-sidecar.exe"),
                "unblock " + paths::join("/opt/dravon", "dravon-sidecar.com"),
                "netsh [advfirewall] [firewall] [delete] [rule] [name=ORBEK Dravon Sidecar]",
                "netsh [advfirewall] [firewall] [add] [rule] [name=ORBEK Dravon Sidecar] [dir=in] [action=allow] "
                "[program=/opt/dravon/dravon-sidecar.exe] [enable=yes] [profile=any]",
                "list processes",
                "end 77",
                "read " + kEnv,
                "write " + kEnv,
                "delete user value DravonSidecar",
                "delete user value DravonSidecarMonitor",
                "open run key",
                "delete value DravonSidecar",
                "close run key",
                "install /opt/dravon/dravon-sidecar.exe",
                "open run key",
                "set value DravonSidecarMonitor = \"/opt/dravon/dravon-sidecar.exe\" tray",
                "close run key",
                "start /opt/dravon/dravon-sidecar.exe tray",
            }));
  // envBefore is empty by default, meaning no file yet, so the result is just the key's line with
  // a Windows line ending.
  EXPECT_EQ(host.written, "DRAVON_BRIDGE_API_KEY=k3y\r\n");
  for (const std::string& line : std::vector<std::string>{
           "Created: " + kEnv,
           "Program folder /opt/dravon: only administrators and the system may change it",
           "Stopped another copy of the bridge (pid 77)",
           "[FIREWALL] inbound allow rule \"ORBEK Dravon Sidecar\" installed for /opt/dravon/dravon-sidecar.exe",
           "Tray status monitor will start at every user's logon (HKLM Run: DravonSidecarMonitor)",
           "Tray status monitor started — icon in the system tray (click ^ \"show hidden icons\" if hidden)",
           "Setup complete!\n  Mode: Windows service (auto-start at boot, auto-restart on crash)\n  Tray monitor at "
           "logon: Start/Stop/Restart the service from the menu; \"Simgeyi Kapat\" leaves the service running — "
           "'dravon-sidecar.exe tray' also works manually\n  Status: services.msc → DravonSidecar",
       })
    EXPECT_EQ(logs.count(line), 1) << line;
  // The count matches parts of a line, so this one word covers all the warnings that setup words
  // this way.
  EXPECT_EQ(logs.count("Warning"), 0);

  // Without a key the configuration file is not touched.
  RecordingHost keyless;
  ASSERT_TRUE(setupAutoStart(keyless, ""));
  EXPECT_EQ(std::count(keyless.steps.begin(), keyless.steps.end(), "write " + kEnv), 0);
  EXPECT_EQ(std::count(keyless.steps.begin(), keyless.steps.end(), "read " + kEnv), 0);
}

// Checks the text replacement first on its own and then through setup, where reading the old file
// comes before writing the new one.
TEST(Setup, TheKeyReplacesOnlyItsOwnLine) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // A commented-out assignment does not count as one, so the template gets the key appended. Where
  // assignments exist, each is rewritten in place, duplicates included, so no old key remains
  // whichever one a reader picks. A replaced line loses "export", blanks and quotes but keeps its
  // own ending, LF or none; appended lines end in CRLF, and an unfinished last line is closed
  // first. Names that merely contain the key's name, such as DRAVON_BRIDGE_API_KEY_OLD, stay as
  // they are.
  const Case cases[] = {
      {"the template: the comments and the port stay",
       "# Dravon Sidecar config\r\nSIDECAR_PORT=23456\r\n# DRAVON_BRIDGE_API_KEY=<same value as the proxy>\r\n"
       "DRAVON_AUTO_LOCATE=0\r\n",
       "# Dravon Sidecar config\r\nSIDECAR_PORT=23456\r\n# DRAVON_BRIDGE_API_KEY=<same value as the proxy>\r\n"
       "DRAVON_AUTO_LOCATE=0\r\nDRAVON_BRIDGE_API_KEY=new\r\n"},
      {"the old key replaced where it stands",
       "SIDECAR_PORT=23456\r\nDRAVON_BRIDGE_API_KEY=old\r\nDRAVON_AUTO_LOCATE=0\r\n",
       "SIDECAR_PORT=23456\r\nDRAVON_BRIDGE_API_KEY=new\r\nDRAVON_AUTO_LOCATE=0\r\n"},
      {"every assignment, in each form the reader takes",
       "export DRAVON_BRIDGE_API_KEY=a\n  DRAVON_BRIDGE_API_KEY = \"b\"\nDRAVON_BRIDGE_API_KEY_OLD=c\nBRIDGE_API_KEY=d\n",
       "DRAVON_BRIDGE_API_KEY=new\nDRAVON_BRIDGE_API_KEY=new\nDRAVON_BRIDGE_API_KEY_OLD=c\nBRIDGE_API_KEY=d\n"},
      {"a last line without its ending", "SIDECAR_PORT=1", "SIDECAR_PORT=1\r\nDRAVON_BRIDGE_API_KEY=new\r\n"},
      {"a key as the last line without its ending", "DRAVON_BRIDGE_API_KEY=old", "DRAVON_BRIDGE_API_KEY=new"},
      {"an empty file", "", "DRAVON_BRIDGE_API_KEY=new\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withApiKey(c.before, "new"), c.after);
  }

  // Through setup: what the file held is read, and only the key changes.
  dravon::testing::LogLines logs;
  RecordingHost host;
  host.envBefore = std::optional<std::string>{"SIDECAR_PORT=23456\r\nDRAVON_BRIDGE_API_KEY=old\r\n"};
  ASSERT_TRUE(setupAutoStart(host, "k3y"));
  EXPECT_EQ(host.written, "SIDECAR_PORT=23456\r\nDRAVON_BRIDGE_API_KEY=k3y\r\n");
  // An existing file is reported with this line, whereas a missing one is reported as "Created: ".
  EXPECT_EQ(logs.count("API key set in " + kEnv + " (its other settings kept)"), 1);

  // A file that exists but cannot be read is never overwritten.
  dravon::testing::LogLines unreadableLogs;
  RecordingHost unreadable;
  // An error differs from an empty optional: the optional says there is no file and a new one may
  // be written, the error says there may be settings that would be lost.
  unreadable.envBefore = fail("Access is denied");
  ASSERT_TRUE(setupAutoStart(unreadable, "k3y"));
  EXPECT_EQ(std::count(unreadable.steps.begin(), unreadable.steps.end(), "write " + kEnv), 0);
  EXPECT_EQ(unreadableLogs.count("Warning: could not read " + kEnv + ": Access is denied — the key was not written"), 1);
}

// The same failure of secureFolder is tried twice; only the place of the data folder decides
// whether setup stops or warns.
TEST(Setup, TheProgramFolderIsLimitedToAdministratorsOrSetupStops) {
  {
    SCOPED_TRACE("a folder of its own that cannot be limited");
    dravon::testing::LogLines logs;
    RecordingHost host;
    host.secure = fail("Access is denied");
    auto st = setupAutoStart(host, "k3y");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "Setup stops: the program folder /opt/dravon cannot be limited to administrators (Access is denied) — "
              "any user could replace the program the service runs; move the folder under C:\\Program Files and run "
              "setup there (nothing else was changed)");
    // Nothing follows the failed step, which is what lets the message say that nothing else was
    // changed.
    EXPECT_EQ(host.steps, (std::vector<std::string>{"check rights", "secure /opt/dravon"}));
  }
  {
    SCOPED_TRACE("an installed copy: its data folder is limited, a failure only warns");
    dravon::testing::LogLines logs;
    RecordingHost host;
    host.dataDir = "C:\\ProgramData\\Dravon Sidecar";
    host.secure = fail("Access is denied");
    ASSERT_TRUE(setupAutoStart(host, "k3y"));
    // Index 1 is the step right after "check rights", so the folder that gets limited is the data
    // folder and not the program's.
    EXPECT_EQ(host.steps[1], "secure C:\\ProgramData\\Dravon Sidecar");
    EXPECT_EQ(logs.count("Warning: could not limit the data folder C:\\ProgramData\\Dravon Sidecar to administrators: "
                         "Access is denied"),
              1);
    // The key goes into the data folder's settings.
    EXPECT_EQ(std::count(host.steps.begin(), host.steps.end(),
                         "write " + paths::join("C:\\ProgramData\\Dravon Sidecar", ".env")),
              1);
  }
}

// Covers the two refusals that come before the first change: missing rights and a key the settings
// file could not hold on one line.
TEST(Setup, WithoutTheRightsOrWithAnUnwritableKeyNothingChanges) {
  struct Case {
    const char* name;
    bool administrator;
    std::string key;
    std::string refusal;
  };
  const std::string badKey =
      "Setup refuses this API key: it may hold only printable characters without blanks, quotes, '#' or "
      "backslashes (nothing was changed)";
  // The case without rights uses a valid key, so its refusal can only come from the rights. The
  // remaining cases have the rights and one forbidden character each; the last one is a two-byte
  // UTF-8 letter.
  const Case cases[] = {
      {"not elevated", false, "k3y", kNeedsAdministrator},
      {"a line break would add a setting", true, "k\nSIDECAR_PORT=1", badKey},
      {"a blank", true, "k 3y", badKey},
      {"a comment sign", true, "k#3y", badKey},
      {"a quote", true, "k\"3y", badKey},
      {"a backslash", true, "k\\3y", badKey},
      {"not ASCII", true, "k\xC3\xBC", badKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dravon::testing::LogLines logs;
    RecordingHost host;
    host.administrator = c.administrator;
    auto st = setupAutoStart(host, c.key);
    // An ASSERT leaves the whole test, not just this round, so later cases do not run after it
    // fails; the EXPECT lines below let the loop go on.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.refusal);
    // The rights are asked for even when the key is bad, and not even the folder is limited before
    // the refusal.
    EXPECT_EQ(host.steps, std::vector<std::string>{"check rights"});
    EXPECT_EQ(logs.count("Setup complete!"), 0);
  }
  // Punctuation common in generated keys must pass, including '=', which also separates name and
  // value in the file.
  EXPECT_TRUE(keyFitsSettings("Az09-._~+/="));
  EXPECT_EQ(std::string(kNeedsAdministrator).find('\n'), std::string::npos);  // one line
}

// Shows which processes count as another copy when setup looks by name, and that one refusal does
// not keep the rest running.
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
  // The steps follow the order of the process list. 10 is there because letter case is ignored, 12
  // is not because the whole name has to match, and 14 comes after the refusal of 13.
  EXPECT_EQ(ended, (std::vector<std::string>{"end 10", "end 13", "end 14"}));
  EXPECT_EQ(logs.count("Stopped another copy of the bridge (pid 10)"), 1);
  EXPECT_EQ(logs.count("Warning: could not stop another copy of the bridge (pid 13): Access is denied"), 1);
  EXPECT_EQ(logs.count("Stopped another copy of the bridge (pid 14)"), 1);
  // Two, for 10 and 14: the process that refused gets its warning but must not be reported as
  // stopped as well.
  EXPECT_EQ(logs.count("Stopped another copy"), 2);
  // Before the key is written and the service is installed.
  auto at = [&](const std::string& step) { return std::find(host.steps.begin(), host.steps.end(), step); };
  EXPECT_LT(at("end 14"), at("install /opt/dravon/dravon-sidecar.exe"));
  EXPECT_EQ(logs.count("Setup complete!"), 1);
}

// Calls stopCopiesIn directly. Unlike setup, which goes by name alone, it also requires the
// program's path to lie directly in the given folder.
TEST(Setup, UninstallEndsOnlyTheTraysRunningFromTheProgramsFolder) {
  dravon::testing::LogLines logs;
  RecordingHost host;
  host.running = {
      {4242, "dravon-sidecar.exe", "C:\\Program Files\\Dravon Sidecar\\dravon-sidecar.exe"},  // this process
      {10, "dravon-sidecar.exe", "C:\\Program Files\\Dravon Sidecar\\dravon-sidecar.exe"},
      {11, "DRAVON-SIDECAR.EXE", "c:/program files/dravon sidecar/DRAVON-SIDECAR.EXE"},
      {12, "dravon-sidecar.exe", "C:\\Dravon\\dravon-sidecar.exe"},                      // another copy elsewhere
      {13, "dravon-sidecar.exe", "C:\\Program Files\\Dravon Sidecar\\old\\dravon-sidecar.exe"},  // below it
      {14, "dravon-sidecar.exe", ""},                                                        // path unknown
      {15, "notepad.exe", "C:\\Program Files\\Dravon Sidecar\\notepad.exe"},
      {16, "dravon-sidecar.exe", "C:\\Program Files\\Dravon Sidecar\\dravon-sidecar.exe"},  // refuses
  };
  host.endResults[16] = fail("Access is denied");
  stopCopiesIn(host, "C:\\Program Files\\Dravon Sidecar\\");
  std::vector<std::string> ended;
  for (const auto& step : host.steps)
    if (step.starts_with("end ")) ended.push_back(step);
  // 11 matches although its path differs in letter case and uses forward slashes. 12 lies
  // elsewhere, 13 in a subfolder, 14 has no known path to compare and 15 is another program, so
  // all four are left running, as is the calling process.
  EXPECT_EQ(ended, (std::vector<std::string>{"end 10", "end 11", "end 16"}));
  // The folder appears in the message just as it was passed in, with its trailing backslash.
  EXPECT_EQ(logs.count("Ended another copy of the bridge (pid 10) running from C:\\Program Files\\Dravon Sidecar\\, so that its "
                       "files can be replaced"),
            1);
  EXPECT_EQ(logs.count("Warning: could not end another copy of the bridge (pid 16) running from C:\\Program Files\\Dravon "
                       "Sidecar\\: Access is denied"),
            1);
}

// Breaks one step per case and checks that setup still succeeds with a warning, then breaks the
// installation, the step whose failure is returned to the caller.
TEST(Setup, FailuresAreLoggedAndSetupGoesOn) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; each
    // one changes a fresh host.
    void (*arrange)(RecordingHost&);
    std::string logged;
    const char* missingStep;  // a step that must not run, or nullptr
  };
  // In the first case the output starts with a line break, yet the log shows its text right after
  // the dash, so the message stays on one line. When netsh cannot be run, the error replaces the
  // exit status and the part after the dash is empty. With "no logon key" both openings of the Run
  // key fail, but the warning about the monitor is expected just once.
  const Case cases[] = {
      {"firewall refused",
       [](RecordingHost& h) { h.firewall = {true, 1, "\nThe requested operation requires elevation (Run as administrator).\n", ""}; },
       "[FIREWALL] could not add rule \"ORBEK Dravon Sidecar\" (run \"dravon-sidecar.com setup\" as administrator once): exit status 1 — "
       "The requested operation requires elevation (Run as administrator).",
       nullptr},
      {"netsh missing", [](RecordingHost& h) { h.firewall = {false, 0, "", "file not found"}; },
       "[FIREWALL] could not add rule \"ORBEK Dravon Sidecar\" (run \"dravon-sidecar.com setup\" as administrator once): file not "
       "found — ",
       nullptr},
      {".env not writable", [](RecordingHost& h) { h.write = fail("Access is denied"); },
       "Warning: could not write " + kEnv + ": Access is denied", nullptr},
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
    // Set only for the Run key that cannot be opened: without an open key the value must not be
    // set. In the other cases the failing step itself is still attempted.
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
  // The installation being the last step proves that neither the second opening of the Run key nor
  // the start of the monitor was reached.
  EXPECT_EQ(host.steps.back(), "install /opt/dravon/dravon-sidecar.exe");
  EXPECT_EQ(logs.count("Setup complete!"), 0);
}

}  // namespace

namespace {

// Checks how the arguments of install and uninstall are parsed, and that the resulting values fit
// into an existing settings file.
TEST(InstallOptions, WhatTheInstallerHandsTheCommands) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // The port stays text, since it is written into the settings as such; an empty string means
    // the option was not given or was given empty.
    std::string apiKey, port;
    bool removeData;
    const char* error;  // nullptr: accepted
  };
  // The first two arguments are the program and the command, so options begin at the third. An
  // empty value is accepted and leaves its field empty, while an option with no value after it is
  // reported as unknown. Ports are accepted from 1 to 65535 and digits only, so 65536 and "+80"
  // are both refused.
  const Case cases[] = {
      {"none", {"x", "install"}, "", "", false, nullptr},
      {"both", {"x", "install", "--api-key", "k3y", "--port", "23456"}, "k3y", "23456", false, nullptr},
      {"empty properties keep", {"x", "install", "--api-key", "", "--port", ""}, "", "", false, nullptr},
      {"remove data", {"x", "uninstall", "--remove-data"}, "", "", true, nullptr},
      {"the firewall too", {"x", "install", "--firewall", "--port", "80"}, "", "80", false, nullptr},
      {"port 0", {"x", "install", "--port", "0"}, "", "", false, "the port \"0\" is no port number (1-65535)"},
      {"port too large", {"x", "install", "--port", "65536"}, "", "", false,
       "the port \"65536\" is no port number (1-65535)"},
      {"port with a sign", {"x", "install", "--port", "+80"}, "", "", false,
       "the port \"+80\" is no port number (1-65535)"},
      {"a key that would add a line", {"x", "install", "--api-key", "k\nSIDECAR_PORT=1"}, "", "", false,
       "the API key may hold only printable characters without blanks, quotes, '#' or backslashes"},
      {"unknown word", {"x", "install", "--key", "k"}, "", "", false,
       "unknown option \"--key\" (install takes --api-key KEY, --port PORT and --firewall, uninstall --remove-data)"},
      {"a value missing", {"x", "install", "--port"}, "", "", false,
       "unknown option \"--port\" (install takes --api-key KEY, --port PORT and --firewall, uninstall --remove-data)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = parseCommandOptions(c.args);
    if (c.error) {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error().text(), c.error);
      // After an error there is no options value to look at, so the field checks below must be
      // skipped.
      continue;
    }
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(o->apiKey, c.apiKey);
    EXPECT_EQ(o->port, c.port);
    EXPECT_EQ(o->removeData, c.removeData);
  }
  // SIDECAR_PORT exists and is replaced where it stands; the key does not and is appended at the
  // end, although it is listed first in the call. The comment and the setting that was not named
  // stay untouched.
  EXPECT_EQ(withSettings("# port\r\nSIDECAR_PORT=9096\r\nDRAVON_AUTO_LOCATE=0\r\n",
                         {{"DRAVON_BRIDGE_API_KEY", "k"}, {"SIDECAR_PORT", "23456"}}),
            "# port\r\nSIDECAR_PORT=23456\r\nDRAVON_AUTO_LOCATE=0\r\nDRAVON_BRIDGE_API_KEY=k\r\n");
}

}  // namespace
