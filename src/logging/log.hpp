#pragma once
// The process-wide standard log: "YYYY/MM/DD HH:MM:SS message" lines (local
// time), written to every target in order. Before setupLogging() the only
// target is the standard error stream.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace dravon {

// Writes one message as a log line (a line feed is added unless the message
// ends with one). Safe from any thread; lines are never interleaved.
void logLine(std::string_view message);

template <class... A>
void logf(fmt::format_string<A...> f, A&&... args) {
  logLine(fmt::format(f, std::forward<A>(args)...));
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

// Opens the log file next to the executable (or in the temporary folder),
// truncating it unless `append`, and routes the log to the file, the standard
// output and the live-log ring. Logs the banner line.
void setupLogging(bool append);

// Waits (briefly) until the file and console have every line logged so far.
void flushLog();

// Full path of the log file setupLogging chose; empty before it ran.
std::string logPath();

// Replaces the targets (tests use this to capture the log).
void setTargets(std::vector<Target> targets);

// The line prefix for a given local time, "2026/12/15 02:49:14 ".
std::string linePrefixNow();

}  // namespace logging
}  // namespace dravon
