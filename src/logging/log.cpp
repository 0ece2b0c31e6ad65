#include "logging/log.hpp"

#include <atomic>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "common/paths.hpp"
#include "common/version.hpp"
#include "logging/crash.hpp"
#include "logging/line.hpp"
#include "logging/logfolder.hpp"
#include "logging/logfile.hpp"
#include "logging/logstream.hpp"
#include "logging/sink.hpp"

namespace dravon {
namespace {

struct State {
  std::mutex mu;
  std::vector<logging::Target> targets;
  std::string path;
  // Process-lifetime writers for the log file and the console.
  logging::Sink* file = nullptr;
  logging::Sink* console = nullptr;
  // The line being composed, under mu: it keeps its memory from line to
  // line (the targets take a view and copy what they keep). Lines reach the
  // targets one at a time anyway. Not a buffer per thread: a thread-local
  // object with a destructor is not safe in the Windows build, whose
  // emulated thread-local storage may free the object before its destructor
  // runs when the thread ends (a heap corruption that ended the process at
  // random, right after a sink without an output ended its thread).
  std::string line;
};

State& state() {
  static State* s = new State();  // never destroyed: logging works until _exit
  return *s;
}

// The date and time of a line, "2026/12/15 02:49:14 ". Formatting the local
// time is the costly part of a log line; a thread formats it once per second.
void appendLinePrefix(std::string& out) {
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[32];
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (tt != cachedSecond) {
    std::tm tm{};
    localtime_r(&tt, &tm);
    std::strftime(cached, sizeof cached, "%Y/%m/%d %H:%M:%S ", &tm);
    cachedSecond = tt;
  }
  out.append(cached);
}

void compose(std::string& line, std::string_view message) {
  line.clear();
  appendLinePrefix(line);
  logging::appendTidy(line, message);
  if (line.back() != '\n') line += '\n';
}

void emit(std::string_view message) {
  State& s = state();
  std::lock_guard lk(s.mu);
  compose(s.line, message);
  if (s.targets.empty()) {
    logging::LogOutput::standardError().writeAll(s.line);
    return;
  }
  for (auto& t : s.targets) t(s.line);
}

}  // namespace

void logLine(std::string_view message) { emit(message); }

namespace {
std::atomic<void (*)(std::string_view)> gFatalHook{nullptr};
}  // namespace

void fatalLine(std::string_view message) {
  emit(message);
  logging::flushLog();
  if (auto hook = gFatalHook.load()) hook(message);
  std::_Exit(1);
}

namespace logging {

void flushLog() {
  // Lines must reach the file (and the console, if it is read) before the
  // process ends; a stuck output gets a bounded wait.
  State& s = state();
  Sink *file, *console;
  {
    std::lock_guard lk(s.mu);
    file = s.file;
    console = s.console;
  }
  if (file) {
    // A process that never came to own the store adds its lines to the log
    // of the one that does (or to the old log) instead of emptying it.
    file->release(false);
    file->flush(std::chrono::seconds(2));
  }
  if (console) console->flush(std::chrono::seconds(1));
}

void startAfresh() {
  State& s = state();
  std::lock_guard lk(s.mu);
  if (s.file) s.file->release(true);
}

std::string linePrefixNow() {
  std::string prefix;
  appendLinePrefix(prefix);
  return prefix;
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

void setFatalHook(void (*hook)(std::string_view message)) { gFatalHook.store(hook); }

void setupLogging(bool append, bool console) {
  namespace fs = std::filesystem;
  // A roll-over that fails says so through the log itself.
  auto warn = [](const std::string& warning) { logLine(warning); };
  fs::path dir;
  std::unique_ptr<LogFolder> folder;
  std::string error;
  auto open = [&](fs::path d) {
    dir = std::move(d);
    auto r = LogFolder::open(dir, FolderLimits{}, std::chrono::system_clock::now, warn);
    if (r)
      folder = std::move(*r);
    else
      error = r.error().text();
  };
  if (std::string data = paths::dataDir(); !data.empty()) {
    // The machine's data folder of an installed copy may not exist yet.
    std::error_code ec;
    fs::create_directories(paths::fsPath(data), ec);
    open(paths::fsPath(data));
  }
  if (!folder) open(paths::fsPath(paths::tempDir()));
  const fs::path path = dir / kLogFileName;
  {
    State& s = state();
    std::lock_guard lk(s.mu);
    s.path = paths::utf8(path);
  }
  // Without a log file a crash still says why on the standard error stream.
  installCrashHandlers();
  if (!folder) {
    logf("Warning: could not open log file: {}", error);
    return;
  }
  setCrashOutput(folder->output().native());
  folder->onReopen([](const LogOutput& out) { setCrashOutput(out.native()); });
  // The file and the console are written by sink threads, the ring right
  // away. A sink that runs into trouble says so through the log itself (the
  // other targets still take lines).
  {
    State& s = state();
    std::lock_guard lk(s.mu);
    LogFolder* f = folder.release();  // lives as long as the process
    SinkOutput fileOut{[f](std::string_view lines) { return f->write(lines); },
                       [f]() -> Status {
                         f->startAfresh();
                         return {};
                       }};
    auto* file = new Sink(std::move(fileOut), "log file", 4u << 20, /*held=*/!append, warn);
    auto* consoleSink = console ? new Sink(LogOutput::standardOutput(), "console", 256u << 10, false, warn) : nullptr;
    s.file = file;
    s.console = consoleSink;
    std::atexit([] { flushLog(); });
    s.targets = {[file](std::string_view line) { file->push(line); }};
    if (consoleSink) s.targets.push_back([consoleSink](std::string_view line) { consoleSink->push(line); });
    s.targets.push_back([](std::string_view line) { theLogStream().Write(line); });
  }
  logf("=== Dravon Sidecar v{} === log: {}", kVersion, paths::utf8(path));
}

}  // namespace logging
}  // namespace dravon
