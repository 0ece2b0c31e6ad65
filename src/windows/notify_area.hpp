#pragma once
// The icon in the Windows notification area, with its tooltip and popup
// menu (notify_windows.cpp). The tray logic drives it through TrayUI; clicks
// go into an EventChannel, which drops them while nobody waits.
#include <functional>

#include "common/error.hpp"
#include "windows/monitor.hpp"

namespace dravon::tray {

// The hidden window that owns the icon and receives its clicks. Both trays
// use it, and tools that drive the tray from outside find it by this class.
inline constexpr const wchar_t* kTrayWindowClass = L"DravonSidecarTrayWindow";
// The message the icon sends its window (lParam: the mouse message).
inline constexpr unsigned kTrayCallbackMessage = 0x8000 + 1;  // WM_APP + 1
// A tool that drives the tray from outside (the Wine checks) reads the
// tray's menu as the person at the desk would see it: it sends the tray's
// window WM_COPYDATA with kMenuDumpRequest and its own window as wParam,
// and gets back WM_COPYDATA with kMenuDumpReply and the menu as UTF-8
// lines, top to bottom:
//   tooltip<TAB>text
//   icon<TAB>set | default
//   item<TAB>enabled | disabled<TAB>title<TAB>tooltip
//   separator
// Nothing else is read from the request; the tray's state is shown on
// screen anyway, and the answer goes only to a window of the asker's.
inline constexpr unsigned long kMenuDumpRequest = 0x44524D31;  // "DRM1"
inline constexpr unsigned long kMenuDumpReply = 0x44524D32;    // "DRM2"

// A menu item's command: this base plus the item's number.
inline constexpr unsigned kFirstCommandId = 100;
constexpr unsigned commandId(Item item) { return kFirstCommandId + static_cast<unsigned>(item); }

// What the tray's owner does at the turns of its life, all on the tray's thread.
struct TrayCallbacks {
  // Before the icon shows; may start tasks that use the tray.
  std::function<void(TrayUI&)> ready;
  // The loop ended; a task waiting in quit() goes on only after this.
  std::function<void()> exited;
  // Then: end the tasks `ready` started. The tray lives until this returns.
  std::function<void()> stopTasks;
};

// Runs the tray on the calling thread until it is quit: creates the window,
// calls back, shows the icon and handles its messages. The error when the
// window cannot be created (no desktop to show it on).
Status runNotifyTray(EventChannel& clicks, const TrayCallbacks& callbacks);

}  // namespace dravon::tray
