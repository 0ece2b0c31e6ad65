#pragma once
// The process-wide standard log: "YYYY/MM/DD HH:MM:SS message" lines (local
// time), written to every target in order. Before setupLogging() the only
// target is the standard error stream.
//
// Whatever a caller logs, a line stays safe to show: control characters
// other than the line feeds of a multi-line message and TAB are escaped (no
// escape sequence reaches a console), and a message longer than a few KiB
// is cut in the middle with a visible "… [cut N bytes] …".
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace dravon {

// Writes one message as a log line (a line feed is added unless the message
// ends with one). Safe from any thread; lines are never interleaved. Text
// from outside (a request path, a terminal's message) goes through
// logging::sanitize() first, so that it cannot start a line of its own.
void logLine(std::string_view message);

// Formatted on the stack (a message of a few hundred bytes takes no heap
// memory): a log line per request is on every request's path.
template <class... A>
void logf(fmt::format_string<A...> f, A&&... args) {
  fmt::memory_buffer message;
  fmt::format_to(std::back_inserter(message), f, std::forward<A>(args)...);
  logLine({message.data(), message.size()});
}

// Logs the message, then ends the process at once with exit status 1,
// without running clean-up.
[[noreturn]] void fatalLine(std::string_view message);

template <class... A>
[[noreturn]] void fatalf(fmt::format_string<A...> f, A&&... args) {
  fatalLine(fmt::format(f, std::forward<A>(args)...));
}

namespace logging {

// A destination for finished log lines (each ends with '\n').
using Target = std::function<void(std::string_view line)>;

// Text from outside, made safe to put into a log line: every control
// character (C0 including CR, LF and TAB, DEL, and the C1 characters
// U+0080..U+009F) is escaped as \n, \r, \t or \xNN (a C1 character as its
// two UTF-8 bytes), and so is every byte that is not valid UTF-8. Printable
// UTF-8 (Turkish letters too) is kept as it is.
std::string sanitize(std::string_view outside);
// The same for a text that may be long (a terminal's message): only its first
// `maxBytes` bytes, followed by "…" when it is longer.
std::string sanitizeHead(std::string_view outside, size_t maxBytes);

// Opens the log folder (logfolder.hpp: bounded, rolled by day and size) in
// the bridge's data folder (paths::dataDir: beside the executable, or the
// machine's data folder of an installed copy; the temporary folder when
// neither opens), routes the log to its file, the standard output (unless
// `console` is false: a service has none, and a sink that fails on every
// line would only say so) and the live-log ring, installs the crash
// handlers.
//
// With append = false the log is to start afresh, but only once this process
// owns the store (a second copy of the bridge must not empty the log of the
// one that runs): until startAfresh() the file's lines wait in memory
// (bounded). If the process ends first, they are appended instead.
void setupLogging(bool append, bool console = true);

// Called with the message of a fatal error after it is logged and flushed,
// before the process ends (the service reports its failure there). One
// hook per process; nullptr removes it.
void setFatalHook(void (*hook)(std::string_view message));

// Rolls the previous run's file over (kept, under the bound), starts a fresh
// file with the waiting lines. Does nothing unless setupLogging(false) held them.
void startAfresh();

// Waits (briefly) until the file and console have every line logged so far.
// Lines still waiting for startAfresh() are appended to the file.
void flushLog();

// Full path of the log file setupLogging chose; empty before it ran.
std::string logPath();

// Replaces the targets (tests use this to capture the log).
void setTargets(std::vector<Target> targets);

// The line prefix for a given local time, "2026/12/15 02:49:14 ".
std::string linePrefixNow();

}  // namespace logging
}  // namespace dravon
