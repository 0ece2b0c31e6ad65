#pragma once
// The log's raw outputs: the log file and the console. These few calls are
// all that differs between systems (logfile_posix.cpp; a Windows build adds
// logfile_windows.cpp). An output lives until the process ends, except a log
// file that rolled over, which its owner closes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dravon::logging {

class LogOutput {
 public:
  struct WriteResult {
    enum Kind {
      Ok,
      // Nobody reads this output any more (a closed pipe or console); no
      // later write can succeed.
      Gone,
      // This write failed (a full disk, ...); a later one may work.
      Failed,
    };
    Kind kind = Ok;
    std::string error;  // "write PATH: reason", the reason in lower case
  };

  // The log file at `path`, opened write-only for appending, created with
  // permission bits 0644 when missing. Every write lands at the file's
  // current end, so several processes can append to one log without
  // overwriting each other. Error text: "open PATH: reason".
  static Result<LogOutput> openFile(const std::filesystem::path& path);
  static LogOutput standardOutput();
  static LogOutput standardError();
  // An output over a descriptor the caller owns (tests use pipes).
  static LogOutput fromNative(std::intptr_t handle, std::string name);

  // Writes all of `bytes`, retrying short writes.
  WriteResult writeAll(std::string_view bytes) const;
  // Empties the file so the log starts afresh; later writes still append.
  // Error text: "truncate PATH: reason".
  Status truncate() const;
  // The file's size now (other processes may append to it too).
  Result<std::uint64_t> size() const;
  // Closes the file; the output is unusable afterwards. Only for a file
  // that its owner has replaced (a log that rolled over).
  void close();
  // The descriptor or handle, for a last line written from a crash handler.
  std::intptr_t native() const { return handle_; }
  // The path, or "standard output" / "standard error".
  const std::string& name() const { return name_; }

 private:
  LogOutput(std::intptr_t h, std::string name) : handle_(h), name_(std::move(name)) {}
  std::intptr_t handle_;
  std::string name_;
};

}  // namespace dravon::logging
