// The service monitor's menu, refresh and clicks against a recording tray
// and a scripted service; the event channel with real threads.
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_lines.hpp"
#include "windows/monitor.hpp"
#include "support/wait.hpp"

using namespace dravon;
using namespace dravon::tray;
using namespace std::chrono_literals;

namespace {

struct RecordedEntry : MenuEntry {
  std::string title, tooltip;
  bool disabled = false;
  void setTitle(const std::string& t) override { title = t; }
  void setTooltip(const std::string& t) override { tooltip = t; }
  void disable() override { disabled = true; }
};

struct RecordingTray : TrayUI {
  std::string tooltip;
  std::vector<uint8_t> icon;
  std::vector<std::string> layout;  // titles at creation, "-" for separators
  std::map<Item, std::unique_ptr<RecordedEntry>> items;
  int quits = 0;
  void setIcon(const std::vector<uint8_t>& ico) override { icon = ico; }
  void setTooltip(const std::string& t) override { tooltip = t; }
  MenuEntry& addItem(Item item, const std::string& title, const std::string& tip) override {
    layout.push_back(title + " | " + tip);
    auto& e = items[item] = std::make_unique<RecordedEntry>();
    e->title = title;
    e->tooltip = tip;
    return *e;
  }
  void addSeparator() override { layout.push_back("-"); }
  void quit() override { ++quits; }
  const RecordedEntry& operator[](Item i) { return *items.at(i); }
};

// A service whose state and answers the test sets; every call is recorded
// with the status item's title at that moment.
struct ScriptedHost : MonitorHost {
  explicit ScriptedHost(RecordingTray& tray) : tray(tray) {}
  RecordingTray& tray;
  bool running = true;
  std::optional<std::string> version = "1.3.2";
  Status startResult, stopResult;
  bool startRuns = true;   // a successful start leaves the service running
  std::vector<std::string> calls;
  std::optional<int> exitStatus;
  // When set, stopService waits for it (a slow stop holds the event task).
  std::shared_future<void> stopGate;

  std::string statusTitle() { return tray.items.count(Item::Status) ? tray[Item::Status].title : ""; }
  void note(const std::string& what) {
    std::lock_guard lk(mu);
    calls.push_back(what + " [" + statusTitle() + "]");
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return calls;
  }
  bool serviceRunning() override { return running; }
  std::optional<std::string> probeVersion() override { return version; }
  Status startService() override {
    note("start");
    if (startResult && startRuns) running = true;
    return startResult;
  }
  Status stopService() override {
    note("stop");
    if (stopGate.valid()) stopGate.wait();
    if (stopResult) running = false;
    return stopResult;
  }
  void openLogViewer() override { note("log viewer"); }
  void openStatusPage() override { note("status page"); }
  void openLogFile() override { note("log file"); }
  void openServicesMsc() override { note("services.msc"); }
  void pause(std::chrono::milliseconds d) override { note(fmt::format("pause {}ms", d.count())); }
  void exit(int status) override {
    note("exit");
    exitStatus = status;
  }
  std::mutex mu;
};


TEST(Monitor, TheMenuInItsOrderAndTheStateOfTheService) {
  RecordingTray tray;
  ScriptedHost host(tray);
  Monitor m(tray, host);
  m.ready({1, 2, 3});
  EXPECT_EQ(tray.layout, (std::vector<std::string>{
                             "Servis: kontrol ediliyor… | ",
                             "Servisi Durdur | Stop the Windows service — the tray stays open",
                             "Servisi Yeniden Başlat | Stop and start the Windows service",
                             "-",
                             "Open Log Viewer | Open live log stream in browser",
                             "Open Status Page | Open the bridge's status page in browser",
                             "Open Log File | Open log file in Notepad",
                             "Open services.msc | Manage the DravonSidecar service",
                             "-",
                             "Simgeyi Kapat (Servis Çalışır) | Close the tray icon — the service keeps running",
                             "Tamamen Kapat (Servisi Durdur) | Stop the Windows service and close the tray",
                         }));
  EXPECT_TRUE(tray[Item::Status].disabled);
  EXPECT_EQ(tray.icon, (std::vector<uint8_t>{1, 2, 3}));

  struct Case {
    const char* name;
    bool running;
    std::optional<std::string> version;
    const char* status;
    const char* tooltip;
    const char* startStop;
  };
  const Case cases[] = {
      {"running, version", true, "1.3.2", "Servis: Çalışıyor (v1.3.2)",
       "ORBEK Dravon K2600 Sidecar — servis çalışıyor (v1.3.2)", "Servisi Durdur"},
      {"running, API closed or key wrong", true, std::nullopt, "Servis: Çalışıyor",
       "ORBEK Dravon K2600 Sidecar — servis çalışıyor", "Servisi Durdur"},
      {"not running", false, "1.3.2", "Servis: DURDU",
       "ORBEK Dravon K2600 Sidecar — servis çalışmıyor (services.msc → DravonSidecar)", "Servisi Başlat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.running = c.running;
    host.version = c.version;
    ASSERT_TRUE(m.handle(Event{true}));
    EXPECT_EQ(tray[Item::Status].title, c.status);
    EXPECT_EQ(tray.tooltip, c.tooltip);
    EXPECT_EQ(tray[Item::StartStop].title, c.startStop);
    EXPECT_EQ(tray[Item::StartStop].tooltip, c.running ? "Stop the Windows service — the tray stays open"
                                                         : "Start the Windows service");
  }
}

TEST(Monitor, NoIconLeavesTheDefault) {
  RecordingTray tray;
  ScriptedHost host(tray);
  Monitor m(tray, host);
  m.ready({});
  EXPECT_TRUE(tray.icon.empty());
  EXPECT_EQ(tray.tooltip, "ORBEK Dravon K2600 Sidecar — servis çalışıyor (v1.3.2)");
}

TEST(Monitor, ClicksAndWhatTheyDo) {
  struct Case {
    const char* name;
    bool running;
    Item item;
    Status startResult, stopResult;
    std::vector<std::string> calls;  // with the status title at the call
    bool goesOn;
    const char* statusAfter;
    const char* logged;
  };
  const Case cases[] = {
      {"stop", true, Item::StartStop, {}, {}, {"stop [Servis: durduruluyor…]"}, true, "Servis: DURDU", nullptr},
      {"stop refused", true, Item::StartStop, {}, fail("Access is denied"), {"stop [Servis: durduruluyor…]"}, true,
       "Servis: Çalışıyor (v1.3.2)", "[TRAY] servis durdurulamadı: Access is denied"},
      {"start", false, Item::StartStop, {}, {}, {"start [Servis: başlatılıyor…]"}, true, "Servis: Çalışıyor (v1.3.2)",
       nullptr},
      {"start refused", false, Item::StartStop, fail("elevation declined"), {}, {"start [Servis: başlatılıyor…]"},
       true, "Servis: DURDU", "[TRAY] servis başlatılamadı: elevation declined"},
      {"restart",
       true,
       Item::Restart,
       {},
       fail("ignored"),
       {"stop [Servis: yeniden başlatılıyor…]", "pause 1000ms [Servis: yeniden başlatılıyor…]",
        "start [Servis: yeniden başlatılıyor…]"},
       true,
       "Servis: Çalışıyor (v1.3.2)",
       nullptr},
      {"log viewer", true, Item::LogViewer, {}, {}, {"log viewer [Servis: Çalışıyor (v1.3.2)]"}, true,
       "Servis: Çalışıyor (v1.3.2)", nullptr},
      {"status page", true, Item::StatusPage, {}, {}, {"status page [Servis: Çalışıyor (v1.3.2)]"}, true,
       "Servis: Çalışıyor (v1.3.2)", nullptr},
      {"log file", true, Item::LogFile, {}, {}, {"log file [Servis: Çalışıyor (v1.3.2)]"}, true,
       "Servis: Çalışıyor (v1.3.2)", nullptr},
      {"services.msc", true, Item::ServicesMsc, {}, {}, {"services.msc [Servis: Çalışıyor (v1.3.2)]"}, true,
       "Servis: Çalışıyor (v1.3.2)", nullptr},
      {"close the icon: the service is not touched", true, Item::CloseIcon, {}, {},
       {"exit [Servis: Çalışıyor (v1.3.2)]"}, false, "Servis: Çalışıyor (v1.3.2)", nullptr},
      {"close all, even when the stop is refused", true, Item::CloseAll, {}, fail("Access is denied"),
       {"stop [Servis: durduruluyor…]", "exit [Servis: durduruluyor…]"}, false, "Servis: durduruluyor…", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dravon::testing::LogLines logs;
    RecordingTray tray;
    ScriptedHost host(tray);
    host.running = c.running;
    host.startResult = c.startResult;
    host.stopResult = c.stopResult;
    Monitor m(tray, host);
    m.ready({});
    EXPECT_EQ(m.handle(Event{false, c.item}), c.goesOn);
    EXPECT_EQ(host.seen(), c.calls);
    EXPECT_EQ(tray[Item::Status].title, c.statusAfter);
    EXPECT_EQ(tray.quits, c.goesOn ? 0 : 1);
    EXPECT_EQ(host.exitStatus, c.goesOn ? std::nullopt : std::optional<int>(0));
    if (c.logged) {
      EXPECT_EQ(logs.count(c.logged), 1);
    }
    EXPECT_EQ(logs.count("[TRAY]"), c.logged ? 1 : 0);
  }
}

// The in-process tray: its menu, the log items, and "Exit", which ends the
// process (the server with it) through the click task.
TEST(AppTray, MenuLogItemsAndExit) {
  RecordingTray tray;
  ScriptedHost host(tray);
  AppTray app(tray, host);
  app.ready({7});
  EXPECT_EQ(tray.tooltip, "ORBEK Dravon K2600 Sidecar — Running");
  EXPECT_EQ(tray.icon, (std::vector<uint8_t>{7}));
  EXPECT_EQ(tray.layout, (std::vector<std::string>{
                             "Status: Running | ",
                             "-",
                             "Open Log Viewer | Open live log stream in browser",
                             "Open Status Page | Open the bridge's status page in browser",
                             "Open Log File | Open log file in Notepad",
                             "-",
                             "Exit | Stop Dravon Sidecar",
                         }));
  EXPECT_TRUE(tray[Item::Status].disabled);

  EXPECT_TRUE(app.handle(Item::LogViewer));
  EXPECT_TRUE(app.handle(Item::StatusPage));
  EXPECT_TRUE(app.handle(Item::LogFile));
  EXPECT_EQ(tray.quits, 0);
  EXPECT_FALSE(host.exitStatus);

  EventChannel clicks;
  std::thread task([&] { app.run(clicks); });
  ASSERT_TRUE(clicks.tick());  // refresh signals mean nothing to this tray
  ASSERT_TRUE(dravon::testing::waitUntil([&] { return clicks.click(Item::Exit); }));
  task.join();
  EXPECT_EQ(tray.quits, 1);
  EXPECT_EQ(host.exitStatus, std::optional<int>(0));
  EXPECT_EQ(host.seen(), (std::vector<std::string>{"log viewer [Status: Running]", "status page [Status: Running]",
                                                   "log file [Status: Running]",
                                                   "exit [Status: Running]"}));
}


TEST(EventChannel, TicksCollapseAndClicksWhileBusyAreDropped) {
  EventChannel ch;
  EXPECT_FALSE(ch.click(Item::LogFile)) << "nobody waits: the click is dropped";
  EXPECT_TRUE(ch.tick());
  EXPECT_FALSE(ch.tick()) << "one refresh waits already";
  auto e = ch.next();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->refresh);

  // A waiting task gets the click.
  auto got = std::async(std::launch::async, [&] { return ch.next(); });
  ASSERT_TRUE(dravon::testing::waitUntil([&] { return ch.click(Item::Restart); }));
  auto clicked = got.get();
  ASSERT_TRUE(clicked);
  EXPECT_FALSE(clicked->refresh);
  EXPECT_EQ(clicked->item, Item::Restart);

  ch.close();
  EXPECT_FALSE(ch.next());
  EXPECT_FALSE(ch.tick());
}

// The event task on a thread of its own, held inside a slow stop: a second
// click is lost, ticks meanwhile become one refresh, and a closing item ends
// the task.
TEST(EventChannel, TheMonitorActsOnOneThingAtATime) {
  RecordingTray tray;
  ScriptedHost host(tray);
  std::promise<void> release;
  host.stopGate = release.get_future().share();
  Monitor m(tray, host);
  m.ready({});
  EventChannel ch;
  std::thread task([&] { m.run(ch); });

  ASSERT_TRUE(dravon::testing::waitUntil([&] { return ch.click(Item::StartStop); }));
  ASSERT_TRUE(dravon::testing::waitUntil([&] { return host.seen().size() == 1; }));  // inside the stop
  EXPECT_FALSE(ch.click(Item::StartStop)) << "the task is busy: the click is dropped";
  EXPECT_TRUE(ch.tick());
  EXPECT_FALSE(ch.tick());
  release.set_value();

  // The waiting refresh runs, then the task waits for clicks again.
  ASSERT_TRUE(dravon::testing::waitUntil([&] { return ch.click(Item::CloseIcon); }));
  task.join();
  EXPECT_EQ(host.seen(), (std::vector<std::string>{"stop [Servis: durduruluyor…]", "exit [Servis: DURDU]"}));
  EXPECT_EQ(tray.quits, 1);
}

}  // namespace
