#pragma once
// The Windows event log (the Application log, under the bridge's own source
// "Dravon Sidecar"): where an IT department's tools look for a service's
// start, stop, failed start and crash, beside the bridge's own log file.
// Only the service writes there (enable()); elsewhere, and on POSIX, report()
// does nothing. The texts come from the caller; the executable's message
// table (src/windows/eventlog.mc) shows each as written.
#include <string_view>

namespace dravon::eventlog {

inline constexpr const char* kSource = "Dravon Sidecar";
// The source's registration, under HKLM.
inline constexpr const char* kSourceKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Dravon Sidecar";

// The event numbers of the message table, and what each means.
enum class Event : unsigned {
  Started = 1,      // serving: the port is bound (information)
  Stopped = 2,      // stopped by the service manager (information)
  StartFailed = 3,  // ended before serving began (error)
  Failed = 4,       // ended with an error while serving (error)
  Crashed = 5,      // a fault ended the process (error)
};
bool isError(Event e);

// From now on, events are written (the service calls it first thing).
void enable();
bool enabled();
// Writes one event; nothing when not enabled or when the log refuses it.
// Safe to call from the fault handler: no locks, the text is converted on
// the stack (at most 1 KiB of it is written).
void report(Event e, std::string_view text);

}  // namespace dravon::eventlog
