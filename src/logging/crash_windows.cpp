// The fault handler on Windows: an exception that no one handles writes one
// line to the log file before Windows ends the process (and the service
// manager restarts it).
#include <windows.h>

#include <cstdio>

#include <fmt/format.h>

#include "logging/crash.hpp"
#include "logging/crash_state.hpp"
#include "logging/eventlog.hpp"

namespace dravon::logging {
namespace {

LONG WINAPI onUnhandled(EXCEPTION_POINTERS* info) {
  if (!crashLineWritten().exchange(true)) {
    SYSTEMTIME t;
    ::GetLocalTime(&t);
    DWORD code = info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 0;
    char line[160];
    int n = std::snprintf(line, sizeof line, "%04u/%02u/%02u %02u:%02u:%02u %s\n", t.wYear, t.wMonth, t.wDay,
                          t.wHour, t.wMinute, t.wSecond, crashMessage(static_cast<int>(code)).c_str());
    HANDLE h = reinterpret_cast<HANDLE>(crashOutput().load());
    DWORD written = 0;
    if (n > 0 && h != nullptr && h != INVALID_HANDLE_VALUE) ::WriteFile(h, line, static_cast<DWORD>(n), &written, nullptr);
    // The same last words for the event log (without the date, which the
    // event has), where the service's are looked for after a restart.
    constexpr int kDate = 20;  // "YYYY/MM/DD hh:mm:ss "
    if (n > kDate) eventlog::report(eventlog::Event::Crashed, std::string_view(line + kDate, size_t(n - kDate - 1)));
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

std::string crashMessage(int code) {
  return fmt::format("[FATAL] the bridge ends: exception 0x{:08x}", static_cast<unsigned>(code));
}

void installFaultHandlers() { ::SetUnhandledExceptionFilter(onUnhandled); }

void refreshCrashClock() {}

}  // namespace dravon::logging
