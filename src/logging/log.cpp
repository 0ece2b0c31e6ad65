#include "logging/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/paths.hpp"
#include "common/version.hpp"
#include "logging/logstream.hpp"
#include "logging/sink.hpp"

namespace dravon {
namespace {

struct State {
  std::mutex mu;
  std::vector<logging::Target> targets;
  std::string path;
  // Process-lifetime writers for the log file and the console.
  logging::FdSink* file = nullptr;
  logging::FdSink* console = nullptr;
};

State& state() {
  static State* s = new State();  // never destroyed: logging works until _exit
  return *s;
}

void emit(std::string_view message) {
  std::string line = logging::linePrefixNow();
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  State& s = state();
  std::lock_guard lk(s.mu);
  if (s.targets.empty()) {
    logging::writeFully(2, line);
    return;
  }
  for (auto& t : s.targets) t(line);
}

}  // namespace

void logLine(std::string_view message) { emit(message); }

void fatalLine(std::string_view message) {
  emit(message);
  logging::flushLog();
  std::_Exit(1);
}

namespace logging {

void flushLog() {
  // Lines must reach the file (and the console, if it is read) before the
  // process ends; a stuck output gets a bounded wait.
  State& s = state();
  FdSink *file, *console;
  {
    std::lock_guard lk(s.mu);
    file = s.file;
    console = s.console;
  }
  if (file) file->flush(std::chrono::seconds(2));
  if (console) console->flush(std::chrono::seconds(1));
}

std::string linePrefixNow() {
  // Formatting the local time is the costly part of a log line; a thread
  // formats it once per second.
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[32];
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (tt != cachedSecond) {
    std::tm tm{};
    localtime_r(&tt, &tm);
    std::strftime(cached, sizeof cached, "%Y/%m/%d %H:%M:%S ", &tm);
    cachedSecond = tt;
  }
  return cached;
}

void setTargets(std::vector<Target> targets) {
  State& s = state();
  std::lock_guard lk(s.mu);
  s.targets = std::move(targets);
}

std::string logPath() {
  State& s = state();
  std::lock_guard lk(s.mu);
  return s.path;
}

void setupLogging(bool append) {
  const char* name = "dravon-sidecar.log";
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  std::string path;
  int fd = -1;
  if (auto exe = paths::executablePath()) {
    path = paths::join(paths::dirOf(*exe), name);
    fd = ::open(path.c_str(), flags, 0644);
  }
  if (fd < 0) {
    path = paths::join(paths::tempDir(), name);
    fd = ::open(path.c_str(), flags, 0644);
  }
  {
    State& s = state();
    std::lock_guard lk(s.mu);
    s.path = path;
  }
  if (fd < 0) {
    int e = errno;
    logf("Warning: could not open log file: open {}: {}", path, std::strerror(e));
    return;
  }
  // Appending through O_APPEND keeps lines whole even when another process
  // (a monitor or a one-shot command) appends to the same file. The file and
  // the console are written by sink threads, the ring right away.
  {
    State& s = state();
    std::lock_guard lk(s.mu);
    auto* file = new FdSink(fd, 4u << 20);
    auto* console = new FdSink(1, 256u << 10);
    s.file = file;
    s.console = console;
    std::atexit([] { flushLog(); });
    s.targets = {
        [file](std::string_view line) { file->push(line); },
        [console](std::string_view line) { console->push(line); },
        [](std::string_view line) { theLogStream().Write(line); },
    };
  }
  logf("=== Dravon Sidecar v{} === log: {}", kVersion, path);
}

}  // namespace logging
}  // namespace dravon
