// Drives the bridge's tray from outside, as a person at the desk would,
// for the Wine checks: waits for the tray's window, opens the icon's menu
// and picks an item with the keyboard.
//   tray-poke find  SECONDS          the tray's window exists
//   tray-poke pick  UPS SECONDS      opens the menu, waits until it shows,
//                                    presses Up UPS times (from the bottom
//                                    item up) and Enter
// Exit status 0 on success, 1 when the deadline passed, 2 on bad usage.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "windows/notify_area.hpp"

namespace {

template <class F>
bool waitFor(double seconds, F f) {
  ULONGLONG end = ::GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
  for (;;) {
    if (f()) return true;
    if (::GetTickCount64() > end) return false;
    ::Sleep(100);
  }
}

HWND trayWindow() { return ::FindWindowW(dravon::tray::kTrayWindowClass, nullptr); }

// The popup menu of the tray's thread, once it is on the screen.
HWND shownMenu(HWND tray) {
  DWORD trayThread = ::GetWindowThreadProcessId(tray, nullptr);
  for (HWND w = ::FindWindowExW(nullptr, nullptr, L"#32768", nullptr); w;
       w = ::FindWindowExW(nullptr, w, L"#32768", nullptr)) {
    if (::IsWindowVisible(w) && ::GetWindowThreadProcessId(w, nullptr) == trayThread) return w;
  }
  return nullptr;
}

void key(HWND menu, WPARAM vk) {
  ::PostMessageW(menu, WM_KEYDOWN, vk, 1);
  ::PostMessageW(menu, WM_KEYUP, vk, 0xC0000001);
  ::Sleep(150);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring cmd = argc > 1 ? argv[1] : L"";
  if (cmd == L"find" && argc == 3) {
    bool found = waitFor(_wtof(argv[2]), [] { return trayWindow() != nullptr; });
    std::puts(found ? "tray window found" : "no tray window");
    return found ? 0 : 1;
  }
  if (cmd == L"pick" && argc == 4) {
    int ups = _wtoi(argv[2]);
    double seconds = _wtof(argv[3]);
    HWND tray = nullptr;
    if (!waitFor(seconds, [&] { return (tray = trayWindow()) != nullptr; })) {
      std::puts("no tray window");
      return 1;
    }
    // What the shell sends when the icon is right-clicked.
    ::PostMessageW(tray, dravon::tray::kTrayCallbackMessage, 1, WM_RBUTTONUP);
    HWND menu = nullptr;
    if (!waitFor(seconds, [&] { return (menu = shownMenu(tray)) != nullptr; })) {
      std::puts("the menu did not show");
      return 1;
    }
    std::puts("menu shown");
    for (int i = 0; i < ups; ++i) key(menu, VK_UP);
    key(menu, VK_RETURN);
    return 0;
  }
  std::fputs("usage: tray-poke find SECONDS | pick UPS SECONDS\n", stderr);
  return 2;
}
