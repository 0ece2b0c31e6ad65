#pragma once
// The log folder: the current file "dravon-sidecar.log" and, beside it, the
// files it rolled over into, "dravon-sidecar-YYYYMMDD-N.log" (plain text, N
// counting from 1 within a day). A shop PC runs the bridge for months
// without anyone looking: the folder has a fixed bound, so the log can
// never fill the disk that the store needs for the next sale.
//
// Only the process that owns the store rolls the log over (startAfresh()).
// Any other copy (a command, the tray monitor, a second bridge refused at
// the store's lock) only appends to the current file: it must not move the
// file from under the copy that serves.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "logging/logfile.hpp"

namespace dravon::logging {

// The folder's bounds: fixed in the bridge, shortened by tests.
struct FolderLimits {
  // The current file rolls over before a line would carry it past this.
  std::uint64_t fileBytes = 10u << 20;
  // All the log files together, the current one at its largest included:
  // rolled files are removed, oldest first, until the rest and a full
  // current file fit.
  std::uint64_t folderBytes = 200u << 20;
  // Rolled files kept at most, however small (a clock that jumps back and
  // forth across midnight must not leave thousands of tiny files).
  std::size_t rolledFiles = 1000;
};

// The wall clock that decides the day of a line (tests pass their own).
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The local day of a time, "20261218".
std::string localDay(std::chrono::system_clock::time_point t);

inline constexpr std::string_view kLogFileName = "dravon-sidecar.log";
// "dravon-sidecar-20261218-3.log".
std::string rolledName(std::string_view day, unsigned index);

class LogFolder {
 public:
  using Warn = std::function<void(const std::string& warning)>;

  // Opens (creates when missing) `dir`/dravon-sidecar.log for appending.
  // `warn` is told, in a finished "Warning: ..." text, when a roll-over
  // fails; it is called from the writing thread with no lock held.
  static Result<std::unique_ptr<LogFolder>> open(const std::filesystem::path& dir, FolderLimits limits = {},
                                                  WallClock clock = std::chrono::system_clock::now, Warn warn = {});
  ~LogFolder();
  LogFolder(const LogFolder&) = delete;
  LogFolder& operator=(const LogFolder&) = delete;

  // Writes whole lines. Once this copy owns the folder (startAfresh()), the
  // current file first rolls over when the day has changed since it was
  // started, and before a line would carry it past its size.
  LogOutput::WriteResult write(std::string_view lines);
  // Makes this copy the folder's owner: the previous run's file rolls over
  // (it is evidence, kept under the same bound) and a fresh file begins.
  void startAfresh();
  // The open current file (its descriptor moves on at each roll-over).
  const LogOutput& output() const { return out_; }
  std::filesystem::path currentPath() const { return dir_ / kLogFileName; }
  // Told the new output after each roll-over (the crash handler's target).
  void onReopen(std::function<void(const LogOutput&)> fn) { onReopen_ = std::move(fn); }

 private:
  LogFolder(std::filesystem::path dir, LogOutput out, FolderLimits limits, WallClock clock, Warn warn);
  std::uint64_t currentSize() const;
  // The current file becomes "dravon-sidecar-<day>-N.log", a fresh one is
  // opened, and the folder is trimmed to its bound.
  void rollOver(const std::string& day);
  void trim();
  void warnOnce(const std::string& warning);

  std::filesystem::path dir_;
  LogOutput out_;
  FolderLimits limits_;
  WallClock clock_;
  Warn warn_;
  std::function<void(const LogOutput&)> onReopen_;
  std::string day_;  // the local day of the current file's first line
  bool owner_ = false;
  bool warned_ = false;  // a roll-over failed; said once until one works
};

}  // namespace dravon::logging
