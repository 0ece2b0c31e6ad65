// Drives the bridge's tray from outside, as a person at the desk would,
// for the Wine checks: waits for the tray's window, reads its menu and
// tooltip, opens the icon's menu and picks an item with the keyboard.
//   tray-poke find  SECONDS          the tray's window exists
//   tray-poke dump  SECONDS          prints the menu as the tray describes it
//                                    (the lines of notify_area.hpp's dump)
//   tray-poke pick  TITLE SECONDS    opens the menu, waits until it shows,
//                                    presses Up from the bottom until the
//                                    item with that title is reached, and
//                                    Enter; fails when no item has it
// Exit status 0 on success, 1 when the deadline passed or the item is not
// there, 2 on bad usage.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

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

// The tray's answer to a dump request arrives here.
std::string gDump;
bool gAnswered = false;
LRESULT CALLBACK answerProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COPYDATA) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lp);
    if (data && data->dwData == dravon::tray::kMenuDumpReply) {
      gDump.assign(static_cast<const char*>(data->lpData), data->cbData);
      gAnswered = true;
      return TRUE;
    }
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

// Asks the tray for its menu; empty when it did not answer.
std::string dumpOf(HWND tray) {
  static HWND answers = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = answerProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"DravonTrayPokeAnswers";
    ::RegisterClassW(&wc);
    return ::CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  }();
  gAnswered = false;
  COPYDATASTRUCT request{dravon::tray::kMenuDumpRequest, 0, nullptr};
  ::SendMessageTimeoutW(tray, WM_COPYDATA, reinterpret_cast<WPARAM>(answers), reinterpret_cast<LPARAM>(&request),
                        SMTO_ABORTIFHUNG, 5000, nullptr);
  return gAnswered ? gDump : std::string();
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

std::string utf8(const wchar_t* w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? size_t(n - 1) : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// How many Up presses from the bottom reach the item titled `title`
// (separators are skipped by the menu's keyboard handling); 0 when no item
// has that title.
int upsTo(const std::string& dump, const std::string& title) {
  std::vector<std::string> titles;
  for (const auto& line : split(dump, '\n')) {
    auto fields = split(line, '\t');
    if (fields[0] == "item" && fields.size() >= 3) titles.push_back(fields[2]);
  }
  for (size_t i = 0; i < titles.size(); ++i) {
    if (titles[i] == title) return static_cast<int>(titles.size() - i);
  }
  return 0;
}

HWND waitForTray(double seconds) {
  HWND tray = nullptr;
  waitFor(seconds, [&] { return (tray = trayWindow()) != nullptr; });
  return tray;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring cmd = argc > 1 ? argv[1] : L"";
  if (cmd == L"find" && argc == 3) {
    bool found = waitForTray(_wtof(argv[2])) != nullptr;
    std::puts(found ? "tray window found" : "no tray window");
    return found ? 0 : 1;
  }
  if (cmd == L"dump" && argc == 3) {
    HWND tray = waitForTray(_wtof(argv[2]));
    std::string dump;
    if (!tray || !waitFor(_wtof(argv[2]), [&] { return !(dump = dumpOf(tray)).empty(); })) {
      std::puts("the tray did not describe its menu");
      return 1;
    }
    std::fwrite(dump.data(), 1, dump.size(), stdout);
    return 0;
  }
  if (cmd == L"pick" && argc == 4) {
    const std::string title = utf8(argv[2]);
    double seconds = _wtof(argv[3]);
    HWND tray = waitForTray(seconds);
    if (!tray) {
      std::puts("no tray window");
      return 1;
    }
    const std::string dump = dumpOf(tray);
    int ups = upsTo(dump, title);
    if (ups == 0) {
      std::printf("no item titled \"%s\" in the menu:\n%s", title.c_str(), dump.c_str());
      return 1;
    }
    // What the shell sends when the icon is right-clicked.
    ::PostMessageW(tray, dravon::tray::kTrayCallbackMessage, 1, WM_RBUTTONUP);
    HWND menu = nullptr;
    if (!waitFor(seconds, [&] { return (menu = shownMenu(tray)) != nullptr; })) {
      std::puts("the menu did not show");
      return 1;
    }
    std::printf("menu shown; %d up to \"%s\"\n", ups, title.c_str());
    for (int i = 0; i < ups; ++i) key(menu, VK_UP);
    key(menu, VK_RETURN);
    return 0;
  }
  std::fputs("usage: tray-poke find SECONDS | dump SECONDS | pick TITLE SECONDS\n", stderr);
  return 2;
}
