// The notification-area icon on the Win32 shell API: a hidden window owns
// the icon, the icon's mouse messages open a popup menu built from the
// current items, and a chosen item becomes a click in the EventChannel.
//
// The tray logic changes titles and the tooltip from its own task while the
// window's thread may be building a menu: the items live behind one mutex,
// and the popup menu is made afresh from them each time it opens. Popup menu
// items have no tooltips of their own; an item's tooltip is kept but not
// shown.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/wide_windows.hpp"
#include "logging/log.hpp"
#include "windows/icon.hpp"
#include "windows/notify_area.hpp"

namespace dravon::tray {
namespace {

constexpr UINT kIconId = 1;
// How long quit() waits for the tray's thread to take the icon down and
// end its loop, so that the exit is logged before the process ends.
constexpr DWORD kQuitWaitMs = 2000;
// A shell that is still starting (the monitor runs at logon) or busy may
// refuse or time out the icon; it is asked again this often until it holds.
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT kRetryMs = 2000;

static_assert(kTrayCallbackMessage == WM_APP + 1);

// An icon from the ICO bytes of our own icon module: one directory entry,
// a PNG image. Windows reads PNG icon resources itself; Wine builds without
// its PNG support cannot, so the picture is decoded here when that fails.
HICON iconFromIco(const std::vector<uint8_t>& ico) {
  if (ico.size() < 22) return nullptr;
  auto le32 = [&](size_t at) {
    return uint32_t(ico[at]) | uint32_t(ico[at + 1]) << 8 | uint32_t(ico[at + 2]) << 16 | uint32_t(ico[at + 3]) << 24;
  };
  uint32_t size = le32(14), offset = le32(18);
  if (offset > ico.size() || size > ico.size() - offset || size == 0) return nullptr;
  auto* bits = const_cast<BYTE*>(ico.data() + offset);
  if (HICON h = ::CreateIconFromResourceEx(bits, size, TRUE, 0x00030000, kIconSide, kIconSide, LR_DEFAULTCOLOR))
    return h;

  auto image = decodePNG({ico.data() + offset, size});
  if (!image || image->width != kIconSide || image->height != kIconSide) return nullptr;
  BITMAPV5HEADER bh{};
  bh.bV5Size = sizeof bh;
  bh.bV5Width = kIconSide;
  bh.bV5Height = -kIconSide;  // top-down rows, as the picture's
  bh.bV5Planes = 1;
  bh.bV5BitCount = 32;
  bh.bV5Compression = BI_BITFIELDS;
  bh.bV5RedMask = 0x00FF0000;
  bh.bV5GreenMask = 0x0000FF00;
  bh.bV5BlueMask = 0x000000FF;
  bh.bV5AlphaMask = 0xFF000000;
  void* pixels = nullptr;
  HDC dc = ::GetDC(nullptr);
  HBITMAP color = ::CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bh), DIB_RGB_COLORS, &pixels, nullptr, 0);
  ::ReleaseDC(nullptr, dc);
  if (!color) return nullptr;
  auto* out = static_cast<uint8_t*>(pixels);
  for (size_t i = 0; i + 3 < image->rgba.size(); i += 4) {  // RGBA to BGRA
    out[i] = image->rgba[i + 2];
    out[i + 1] = image->rgba[i + 1];
    out[i + 2] = image->rgba[i];
    out[i + 3] = image->rgba[i + 3];
  }
  HBITMAP mask = ::CreateBitmap(kIconSide, kIconSide, 1, 1, nullptr);
  ICONINFO info{TRUE, 0, 0, mask, color};
  HICON h = mask ? ::CreateIconIndirect(&info) : nullptr;
  if (mask) ::DeleteObject(mask);
  ::DeleteObject(color);
  return h;
}

class NotifyTray;

class NotifyEntry final : public MenuEntry {
 public:
  NotifyEntry(NotifyTray& tray, size_t slot) : tray_(tray), slot_(slot) {}
  void setTitle(const std::string& title) override;
  void setTooltip(const std::string& tooltip) override;
  void disable() override;

 private:
  NotifyTray& tray_;
  size_t slot_;
};

class NotifyTray final : public TrayUI {
 public:
  explicit NotifyTray(EventChannel& clicks) : clicks_(clicks) {}
  ~NotifyTray() override {
    if (icon_) ::DestroyIcon(icon_);
    if (ended_) ::CloseHandle(ended_);
  }

  Status create() {
    HINSTANCE inst = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &NotifyTray::windowProc;
    wc.hInstance = inst;
    wc.lpszClassName = kTrayWindowClass;
    if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return fail(win::errorText(::GetLastError()));
    ended_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A top-level window that is never shown: only such windows hear that
    // the taskbar was (re)started.
    hwnd_ = ::CreateWindowExW(0, kTrayWindowClass, L"Dravon Sidecar", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                              inst, this);
    if (!hwnd_) return fail(win::errorText(::GetLastError()));
    thread_ = ::GetCurrentThreadId();
    taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    // An elevated tray (the monitor setup starts) would not hear it from
    // the unelevated shell: messages from lower integrity levels are
    // filtered. Without it the icon is lost when Explorer restarts.
    if (taskbarCreated_) ::ChangeWindowMessageFilterEx(hwnd_, taskbarCreated_, MSGFLT_ALLOW, nullptr);
    return {};
  }

  void loop(const TrayCallbacks& cb) {
    addIcon();
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    if (cb.exited) cb.exited();
    ::SetEvent(ended_);
    if (cb.stopTasks) cb.stopTasks();
  }

  void setIcon(const std::vector<uint8_t>& ico) override {
    HICON h = iconFromIco(ico);
    if (!h) {
      logf("[TRAY] the icon picture could not be read; the tray shows the default icon");
      return;
    }
    {
      std::lock_guard lk(mu_);
      if (icon_) ::DestroyIcon(icon_);
      icon_ = h;
    }
    logf("Tray icon set from the built-in picture ({} x {})", kIconSide, kIconSide);
    modifyIcon();
  }

  void setTooltip(const std::string& tooltip) override {
    {
      std::lock_guard lk(mu_);
      tooltip_ = win::widen(tooltip);
    }
    modifyIcon();
  }

  MenuEntry& addItem(Item item, const std::string& title, const std::string& tooltip) override {
    std::lock_guard lk(mu_);
    slots_.push_back({false, item, win::widen(title), tooltip, false});
    entries_.emplace_back(*this, slots_.size() - 1);
    return entries_.back();
  }

  void addSeparator() override {
    std::lock_guard lk(mu_);
    slots_.push_back({true, Item::Status, {}, {}, false});
  }

  void quit() override {
    // The icon goes at once: the caller may end the process right after,
    // and an icon left behind stays in the notification area until the
    // mouse passes over it.
    notify(NIM_DELETE);
    ::PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    if (::GetCurrentThreadId() != thread_) ::WaitForSingleObject(ended_, kQuitWaitMs);
  }

 private:
  friend class NotifyEntry;

  struct Slot {
    bool separator;
    Item item;
    std::wstring title;
    std::string tooltip;
    bool disabled;
  };

  template <class F>
  void editSlot(size_t slot, F f) {
    std::lock_guard lk(mu_);
    f(slots_[slot]);
  }

  // The icon's data as it stands. The tooltip is cut to what the shell holds.
  bool notify(DWORD message) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kIconId;
    nid.uFlags = NIF_MESSAGE | NIF_TIP;
    nid.uCallbackMessage = kTrayCallbackMessage;
    {
      std::lock_guard lk(mu_);
      if (icon_) {
        nid.uFlags |= NIF_ICON;
        nid.hIcon = icon_;
      }
      size_t n = std::min(tooltip_.size(), std::size(nid.szTip) - 1);
      std::memcpy(nid.szTip, tooltip_.data(), n * sizeof(wchar_t));
    }
    if (message == NIM_ADD && !nid.hIcon) {
      nid.uFlags |= NIF_ICON;
      nid.hIcon = ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
    }
    return ::Shell_NotifyIconW(message, &nid) != FALSE;
  }

  void addIcon() {
    shown_ = notify(NIM_ADD);
    if (shown_) return;
    logf("[TRAY] the notification area refused the icon; it is asked again every 2 s");
    ::SetTimer(hwnd_, kRetryTimer, kRetryMs, nullptr);
  }

  // A call that timed out may still have added the icon: then only a
  // change succeeds.
  void retryIcon() {
    if (!notify(NIM_MODIFY) && !notify(NIM_ADD)) return;
    shown_ = true;
    ::KillTimer(hwnd_, kRetryTimer);
  }

  void modifyIcon() {
    if (shown_) notify(NIM_MODIFY);
  }

  void showMenu() {
    HMENU menu = ::CreatePopupMenu();
    if (!menu) return;
    {
      std::lock_guard lk(mu_);
      for (const auto& s : slots_) {
        if (s.separator)
          ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        else
          ::AppendMenuW(menu, MF_STRING | (s.disabled ? MF_GRAYED : 0), commandId(s.item), s.title.c_str());
      }
    }
    POINT at{};
    ::GetCursorPos(&at);
    // Without the foreground the menu would stay open after a click elsewhere.
    ::SetForegroundWindow(hwnd_);
    ::TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, hwnd_, nullptr);
    ::PostMessageW(hwnd_, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
  }

  // The menu as text, for a tool that drives the tray (notify_area.hpp).
  std::string menuText() {
    std::lock_guard lk(mu_);
    std::string out = "tooltip\t" + win::narrow(tooltip_) + "\n";
    out += std::string("icon\t") + (icon_ ? "set" : "default") + "\n";
    for (const auto& s : slots_) {
      if (s.separator)
        out += "separator\n";
      else
        out += std::string("item\t") + (s.disabled ? "disabled" : "enabled") + "\t" + win::narrow(s.title) + "\t" +
               s.tooltip + "\n";
    }
    return out;
  }

  void answerMenuDump(HWND asker) {
    if (!::IsWindow(asker)) return;
    std::string text = menuText();
    COPYDATASTRUCT reply{kMenuDumpReply, static_cast<DWORD>(text.size()), text.data()};
    // A hung asker must not hang the tray.
    ::SendMessageTimeoutW(asker, WM_COPYDATA, reinterpret_cast<WPARAM>(hwnd_), reinterpret_cast<LPARAM>(&reply),
                          SMTO_ABORTIFHUNG | SMTO_BLOCK, 2000, nullptr);
  }

  void command(unsigned id) {
    std::lock_guard lk(mu_);
    for (const auto& s : slots_) {
      if (!s.separator && !s.disabled && commandId(s.item) == id) {
        clicks_.click(s.item);  // dropped while the task is busy
        return;
      }
    }
  }

  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kTrayCallbackMessage) {
      UINT mouse = LOWORD(lp);
      if (mouse == WM_RBUTTONUP || mouse == WM_LBUTTONUP || mouse == WM_CONTEXTMENU) showMenu();
      return 0;
    }
    if (taskbarCreated_ && msg == taskbarCreated_) {
      addIcon();
      return 0;
    }
    switch (msg) {
      case WM_TIMER:
        if (wp == kRetryTimer) retryIcon();
        return 0;
      case WM_COMMAND:
        if (HIWORD(wp) == 0) command(LOWORD(wp));
        return 0;
      case WM_COPYDATA: {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lp);
        if (!data || data->dwData != kMenuDumpRequest) return FALSE;
        answerMenuDump(reinterpret_cast<HWND>(wp));
        return TRUE;
      }
      case WM_CLOSE:
        ::DestroyWindow(hwnd_);
        return 0;
      case WM_DESTROY:
        notify(NIM_DELETE);
        shown_ = false;
        ::PostQuitMessage(0);
        return 0;
      default:
        return ::DefWindowProcW(hwnd_, msg, wp, lp);
    }
  }

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* self = static_cast<NotifyTray*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
      self->hwnd_ = hwnd;
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<NotifyTray*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    return self ? self->handle(msg, wp, lp) : ::DefWindowProcW(hwnd, msg, wp, lp);
  }

  EventChannel& clicks_;
  HWND hwnd_ = nullptr;
  DWORD thread_ = 0;
  UINT taskbarCreated_ = 0;
  HANDLE ended_ = nullptr;
  std::atomic<bool> shown_ = false;  // written by the window's thread

  std::mutex mu_;
  HICON icon_ = nullptr;
  std::wstring tooltip_;
  std::vector<Slot> slots_;
  std::deque<NotifyEntry> entries_;  // stable addresses for the callers
};

void NotifyEntry::setTitle(const std::string& title) {
  tray_.editSlot(slot_, [&](NotifyTray::Slot& s) { s.title = win::widen(title); });
}
void NotifyEntry::setTooltip(const std::string& tooltip) {
  tray_.editSlot(slot_, [&](NotifyTray::Slot& s) { s.tooltip = tooltip; });
}
void NotifyEntry::disable() {
  tray_.editSlot(slot_, [](NotifyTray::Slot& s) { s.disabled = true; });
}

}  // namespace

Status runNotifyTray(EventChannel& clicks, const TrayCallbacks& callbacks) {
  NotifyTray tray(clicks);
  if (auto st = tray.create(); !st) return st;
  if (callbacks.ready) callbacks.ready(tray);
  tray.loop(callbacks);
  return {};
}

}  // namespace dravon::tray
