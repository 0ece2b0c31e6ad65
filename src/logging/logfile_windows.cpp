// The log's outputs on Windows: handles instead of descriptors. The file is
// opened for appending only (FILE_APPEND_DATA), so every write lands at the
// end of the file, also when several processes append to it.
#include <windows.h>

#include "common/text.hpp"
#include "common/wide_windows.hpp"
#include "logging/logfile.hpp"

namespace dravon::logging {
namespace {

// The system's words, lower-cased like every other error text the bridge
// shows ("access is denied", "there is not enough space on the disk").
std::string reason(DWORD err) { return text::toLowerUtf8(win::errorText(err)); }

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::string utf8Of(const std::filesystem::path& path) {
  return win::narrow(path.native());
}

}  // namespace

Result<LogOutput> LogOutput::openFile(const std::filesystem::path& path) {
  // Others may read, append to, rename or delete the log while it is open
  // (the tray opens it in an editor; a second copy of the bridge appends).
  HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail("open " + utf8Of(path) + ": " + reason(::GetLastError()));
  return LogOutput(reinterpret_cast<std::intptr_t>(h), utf8Of(path));
}

LogOutput LogOutput::standardOutput() {
  return LogOutput(reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_OUTPUT_HANDLE)), "standard output");
}

LogOutput LogOutput::standardError() {
  return LogOutput(reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_ERROR_HANDLE)), "standard error");
}

LogOutput LogOutput::fromNative(std::intptr_t handle, std::string name) { return LogOutput(handle, std::move(name)); }

LogOutput::WriteResult LogOutput::writeAll(std::string_view bytes) const {
  HANDLE h = asHandle(handle_);
  // A process without a console (the service, the tray) has no standard
  // output at all: nobody will ever read it.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {WriteResult::Gone, "write " + name_ + ": no such output"};
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &n, nullptr)) {
      DWORD e = ::GetLastError();
      // The reader of a pipe went away, or the handle is not usable.
      bool gone = e == ERROR_BROKEN_PIPE || e == ERROR_NO_DATA || e == ERROR_INVALID_HANDLE;
      return {gone ? WriteResult::Gone : WriteResult::Failed, "write " + name_ + ": " + reason(e)};
    }
    bytes.remove_prefix(n);
  }
  return {};
}

Status LogOutput::truncate() const {
  // The append-only handle may not change the file's length; a second
  // handle on the same file (not on the same name, which may have moved)
  // may.
  HANDLE h = ::ReOpenFile(asHandle(handle_), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (h == INVALID_HANDLE_VALUE) return fail("truncate " + name_ + ": " + reason(::GetLastError()));
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = 0;
  BOOL ok = ::SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof);
  DWORD e = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return fail("truncate " + name_ + ": " + reason(e));
  return {};
}

Result<std::uint64_t> LogOutput::size() const {
  LARGE_INTEGER n{};
  if (!::GetFileSizeEx(asHandle(handle_), &n)) return fail("stat " + name_ + ": " + reason(::GetLastError()));
  return static_cast<std::uint64_t>(n.QuadPart);
}

void LogOutput::close() {
  HANDLE h = asHandle(handle_);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  handle_ = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
}

}  // namespace dravon::logging
