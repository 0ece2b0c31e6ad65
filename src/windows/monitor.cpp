#include "windows/monitor.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"

namespace dravon::tray {

// ------------------------------------------------------------ event channel

bool EventChannel::tick() {
  std::lock_guard lk(mu_);
  if (closed_ || refreshWaiting_) return false;
  refreshWaiting_ = true;
  cv_.notify_one();
  return true;
}

bool EventChannel::click(Item item) {
  std::lock_guard lk(mu_);
  if (closed_ || !waiting_ || clicked_ || refreshWaiting_) return false;
  clicked_ = item;
  cv_.notify_one();
  return true;
}

std::optional<Event> EventChannel::next() {
  std::unique_lock lk(mu_);
  waiting_ = true;
  cv_.wait(lk, [this] { return closed_ || refreshWaiting_ || clicked_; });
  waiting_ = false;
  if (closed_) return std::nullopt;
  Event e;
  if (clicked_) {
    e.item = *clicked_;
    clicked_.reset();
  } else {
    e.refresh = true;
    refreshWaiting_ = false;
  }
  return e;
}

void EventChannel::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

// ---------------------------------------------------- what both trays have

namespace {

void addLogItems(TrayUI& ui) {
  ui.addItem(Item::LogViewer, "Open Log Viewer", "Open live log stream in browser");
  ui.addItem(Item::StatusPage, "Open Status Page", "Open the bridge's status page in browser");
  ui.addItem(Item::LogFile, "Open Log File", "Open log file in Notepad");
}

// Opens what a log item names; false for any other item.
bool openLog(MonitorHost& host, Item item) {
  if (item == Item::LogViewer) {
    host.openLogViewer();
    return true;
  }
  if (item == Item::StatusPage) {
    host.openStatusPage();
    return true;
  }
  if (item == Item::LogFile) {
    host.openLogFile();
    return true;
  }
  return false;
}

}  // namespace

// ------------------------------------------------------------------ monitor

void Monitor::ready(const std::vector<uint8_t>& icon) {
  ui_.setTooltip(text::kMonitorTooltip);
  if (!icon.empty()) ui_.setIcon(icon);
  status_ = &ui_.addItem(Item::Status, text::kChecking, "");
  status_->disable();
  startStop_ = &ui_.addItem(Item::StartStop, "Servisi Durdur", "Stop the Windows service — the tray stays open");
  ui_.addItem(Item::Restart, "Servisi Yeniden Başlat", "Stop and start the Windows service");
  ui_.addSeparator();
  addLogItems(ui_);
  ui_.addItem(Item::ServicesMsc, "Open services.msc", "Manage the DravonSidecar service");
  ui_.addSeparator();
  ui_.addItem(Item::CloseIcon, "Simgeyi Kapat (Servis Çalışır)", "Close the tray icon — the service keeps running");
  ui_.addItem(Item::CloseAll, "Tamamen Kapat (Servisi Durdur)", "Stop the Windows service and close the tray");
  refresh();
}

void Monitor::refresh() {
  if (!host_.serviceRunning()) {
    status_->setTitle(text::kStopped);
    ui_.setTooltip(text::kStoppedTooltip);
    startStop_->setTitle("Servisi Başlat");
    startStop_->setTooltip("Start the Windows service");
    return;
  }
  if (auto version = host_.probeVersion()) {
    status_->setTitle(fmt::format("{} (v{})", text::kRunning, *version));
    ui_.setTooltip(fmt::format("{} (v{})", text::kRunningTooltip, *version));
  } else {
    status_->setTitle(text::kRunning);
    ui_.setTooltip(text::kRunningTooltip);
  }
  startStop_->setTitle("Servisi Durdur");
  startStop_->setTooltip("Stop the Windows service — the tray stays open");
}

void Monitor::toggle() {
  if (host_.serviceRunning()) {
    status_->setTitle(text::kStopping);
    if (auto st = host_.stopService(); !st) logf("[TRAY] servis durdurulamadı: {}", logging::sanitize(st.error().text()));
  } else {
    status_->setTitle(text::kStarting);
    if (auto st = host_.startService(); !st) logf("[TRAY] servis başlatılamadı: {}", logging::sanitize(st.error().text()));
  }
  refresh();
}

void Monitor::restart() {
  status_->setTitle(text::kRestarting);
  (void)host_.stopService();
  host_.pause(std::chrono::seconds(1));
  if (auto st = host_.startService(); !st) logf("[TRAY] servis başlatılamadı: {}", logging::sanitize(st.error().text()));
  refresh();
}

void Monitor::quitTray() {
  ui_.quit();
  host_.exit(0);
}

bool Monitor::handle(const Event& e) {
  if (e.refresh) {
    refresh();
    return true;
  }
  switch (e.item) {
    case Item::Status:  // disabled: never clicked
    case Item::Exit:    // not in this menu
      break;
    case Item::StartStop:
      toggle();
      break;
    case Item::Restart:
      restart();
      break;
    case Item::LogViewer:
    case Item::StatusPage:
    case Item::LogFile:
      openLog(host_, e.item);
      break;
    case Item::ServicesMsc:
      host_.openServicesMsc();
      break;
    case Item::CloseIcon:
      quitTray();
      return false;
    case Item::CloseAll:
      status_->setTitle(text::kStopping);
      (void)host_.stopService();  // closing goes on even when the user may not stop it
      quitTray();
      return false;
  }
  return true;
}

void Monitor::run(EventChannel& events) {
  while (auto e = events.next()) {
    if (!handle(*e)) return;
  }
}

// --------------------------------------------------------- in-process tray

void AppTray::ready(const std::vector<uint8_t>& icon) {
  ui_.setTooltip(text::kAppTooltip);
  if (!icon.empty()) ui_.setIcon(icon);
  ui_.addItem(Item::Status, text::kAppStatus, "").disable();
  ui_.addSeparator();
  addLogItems(ui_);
  ui_.addSeparator();
  ui_.addItem(Item::Exit, "Exit", "Stop Dravon Sidecar");
}

bool AppTray::handle(Item item) {
  if (item != Item::Exit) {
    // The status item is disabled; the rest but the log items are the monitor's.
    openLog(host_, item);
    return true;
  }
  // The server runs in this process and ends with it.
  ui_.quit();
  host_.exit(0);
  return false;
}

void AppTray::run(EventChannel& clicks) {
  while (auto e = clicks.next()) {
    if (!e->refresh && !handle(e->item)) return;
  }
}

}  // namespace dravon::tray
