#pragma once
// The service monitor behind the tray icon: what its menu says, how it
// follows the service, and what a click does. It only talks to the tray
// library and the machine through the two small interfaces below, so that
// the same logic runs against the Windows notification area and against
// the stand-ins of the tests.
//
// Threads: the tray library calls `ready` once on its own thread; after that
// one event task calls `run`, the only caller of everything else, so menu
// items are never touched by two threads at once and actions never overlap.
// A ticker puts a refresh signal into the EventChannel every 3 seconds.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace dravon::tray {

// The menus' items, top to bottom (separators left out): the monitor's,
// then the one the in-process tray adds (its other items are shared).
enum class Item { Status, StartStop, Restart, LogViewer, StatusPage, LogFile, ServicesMsc, CloseIcon, CloseAll, Exit };

// One entry of a tray menu.
class MenuEntry {
 public:
  virtual ~MenuEntry() = default;
  virtual void setTitle(const std::string& title) = 0;
  virtual void setTooltip(const std::string& tooltip) = 0;
  virtual void disable() = 0;
};

// The notification-area icon and its menu. Clicks do not come through this
// interface: the library hands them to an EventChannel.
class TrayUI {
 public:
  virtual ~TrayUI() = default;
  virtual void setIcon(const std::vector<uint8_t>& ico) = 0;
  virtual void setTooltip(const std::string& tooltip) = 0;
  // The returned entry lives as long as the tray.
  virtual MenuEntry& addItem(Item item, const std::string& title, const std::string& tooltip) = 0;
  virtual void addSeparator() = 0;
  // Ends the tray loop.
  virtual void quit() = 0;
};

// The service and the desktop, as the monitor uses them.
class MonitorHost {
 public:
  virtual ~MonitorHost() = default;
  // Installed and running (not starting, not stopping).
  virtual bool serviceRunning() = 0;
  // The running bridge's version over its own API; none when the probe failed.
  virtual std::optional<std::string> probeVersion() = 0;
  virtual Status startService() = 0;
  virtual Status stopService() = 0;
  virtual void openLogViewer() = 0;   // the live log page at the configured port
  virtual void openStatusPage() = 0;  // the status page at the configured port
  virtual void openLogFile() = 0;     // the service's log file in Notepad
  virtual void openServicesMsc() = 0;
  virtual void pause(std::chrono::milliseconds d) = 0;
  // Ends the process with this status.
  virtual void exit(int status) = 0;
};

// What the event task waits for: a refresh, or a click on one item.
struct Event {
  bool refresh = false;
  Item item = Item::Status;
};

// Refresh signals and clicks for the event task. A refresh waits in a slot
// of its own that holds at most one (a tick while one waits is dropped); a
// click is delivered only while the task waits in `next` (a click while it
// is busy is dropped, as the tray library drops it). All calls are
// thread-safe.
class EventChannel {
 public:
  // False when a refresh was already waiting.
  bool tick();
  // False when the event task was busy, or the channel closed.
  bool click(Item item);
  // Waits for the next event; none once the channel is closed.
  std::optional<Event> next();
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool refreshWaiting_ = false;
  std::optional<Item> clicked_;
  bool waiting_ = false;
  bool closed_ = false;
};

// The tray texts shown to the person at the counter.
namespace text {
inline constexpr const char* kAppTooltip = "ORBEK Dravon K2600 Sidecar — Running";
inline constexpr const char* kAppStatus = "Status: Running";
inline constexpr const char* kMonitorTooltip = "ORBEK Dravon K2600 Sidecar — service monitor";
inline constexpr const char* kRunningTooltip = "ORBEK Dravon K2600 Sidecar — servis çalışıyor";
inline constexpr const char* kStoppedTooltip =
    "ORBEK Dravon K2600 Sidecar — servis çalışmıyor (services.msc → DravonSidecar)";
inline constexpr const char* kChecking = "Servis: kontrol ediliyor…";
inline constexpr const char* kRunning = "Servis: Çalışıyor";
inline constexpr const char* kStopped = "Servis: DURDU";
inline constexpr const char* kStopping = "Servis: durduruluyor…";
inline constexpr const char* kStarting = "Servis: başlatılıyor…";
inline constexpr const char* kRestarting = "Servis: yeniden başlatılıyor…";
}  // namespace text

class Monitor {
 public:
  Monitor(TrayUI& ui, MonitorHost& host) : ui_(ui), host_(host) {}

  // The tray is up: tooltip, icon (when there is one), the menu, and a first
  // refresh before any task starts.
  void ready(const std::vector<uint8_t>& icon);
  // Reads the service's state (and version) into the menu and tooltip.
  void refresh();
  // Acts on one event; false when the monitor ends (the tray was quit).
  bool handle(const Event& e);
  // The event task: handles events until a closing item or a closed channel.
  void run(EventChannel& events);

 private:
  void toggle();
  void restart();
  void quitTray();

  TrayUI& ui_;
  MonitorHost& host_;
  MenuEntry* status_ = nullptr;
  MenuEntry* startStop_ = nullptr;
};

// The in-process tray: the bridge serves inside this process, and the icon
// only offers its log and a way out. Threads as for the Monitor: `ready` on
// the tray's thread, then one click task in `run`.
class AppTray {
 public:
  AppTray(TrayUI& ui, MonitorHost& host) : ui_(ui), host_(host) {}

  // Tooltip, icon (when there is one) and the menu.
  void ready(const std::vector<uint8_t>& icon);
  // Acts on one click; false when the tray ends.
  bool handle(Item item);
  // The click task: handles clicks until "Exit" or a closed channel.
  void run(EventChannel& clicks);

 private:
  TrayUI& ui_;
  MonitorHost& host_;
};

}  // namespace dravon::tray
