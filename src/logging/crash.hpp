#pragma once
// A last line when the process dies of a fault: support staff who arrive
// after a crash (and after the service's automatic restart) find its reason
// at the end of the previous run's log.
//
// Two ways out are caught: an exception that nothing caught (std::terminate,
// which logs through the ordinary log and waits briefly for the file), and a
// fatal signal on POSIX or an unhandled structured exception on Windows,
// whose handler may not take locks or allocate: it writes one line straight
// to the current log file and the standard error stream, then lets the
// process end as it would have.
#include <cstdint>
#include <string>

namespace dravon::logging {

// Installs the handlers; once per process, after the log file is open.
void installCrashHandlers();
// The file a crash writes its last line to (the log file's descriptor or
// handle, which moves on when the log rolls over); -1 for none.
void setCrashOutput(std::intptr_t native);

// The crash line's text for a signal or exception code, without the date:
// "[FATAL] the bridge ends: signal 11 (SIGSEGV)". Exposed for tests.
std::string crashMessage(int code);

}  // namespace dravon::logging
