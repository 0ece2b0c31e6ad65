// The event log on Windows: the source is opened once, when the service
// enables it, so that a crash's last words need no more than one call.
#include <windows.h>

#include <atomic>

#include "logging/eventlog.hpp"

namespace dravon::eventlog {
namespace {
std::atomic<HANDLE> gSource{nullptr};
}  // namespace

void enable() {
  if (gSource.load()) return;
  HANDLE h = ::RegisterEventSourceW(nullptr, L"Dravon Sidecar");
  if (h) gSource.store(h);
}

bool enabled() { return gSource.load() != nullptr; }

void report(Event e, std::string_view text) {
  HANDLE h = gSource.load();
  if (!h) return;
  wchar_t wide[1025];
  const int take = static_cast<int>(text.size() < 1024 ? text.size() : 1024);
  int n = take > 0 ? ::MultiByteToWideChar(CP_UTF8, 0, text.data(), take, wide, 1024) : 0;
  wide[n > 0 ? n : 0] = L'\0';
  LPCWSTR strings[] = {wide};
  ::ReportEventW(h, isError(e) ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, 0, static_cast<DWORD>(e), nullptr, 1,
                 0, strings, nullptr);
}

}  // namespace dravon::eventlog
