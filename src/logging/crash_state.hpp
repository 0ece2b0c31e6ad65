#pragma once
// Shared by crash.cpp and the system's fault handler (crash_posix.cpp,
// crash_windows.cpp); not part of the logging's interface.
#include <atomic>
#include <cstdint>

namespace dravon::logging {

// Set by whichever handler wrote the last line first.
std::atomic<bool>& crashLineWritten();
std::atomic<std::intptr_t>& crashOutput();
// The local time zone, read again (a crash handler cannot ask for it).
void refreshCrashClock();
// The system's part of installCrashHandlers().
void installFaultHandlers();

}  // namespace dravon::logging
