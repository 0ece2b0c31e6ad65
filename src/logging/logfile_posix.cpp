#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.hpp"
#include "logging/logfile.hpp"

namespace dravon::logging {
namespace {

// The system's words for an error, lower-cased like every other error text
// the bridge shows ("permission denied", "no space left on device").
std::string reason(int err) { return text::toLowerUtf8(std::strerror(err)); }

}  // namespace

Result<LogOutput> LogOutput::openFile(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail("open " + path.string() + ": " + reason(errno));
  return LogOutput(fd, path.string());
}

LogOutput LogOutput::standardOutput() { return LogOutput(1, "standard output"); }

LogOutput LogOutput::standardError() { return LogOutput(2, "standard error"); }

LogOutput LogOutput::fromNative(std::intptr_t handle, std::string name) { return LogOutput(handle, std::move(name)); }

LogOutput::WriteResult LogOutput::writeAll(std::string_view bytes) const {
  int fd = static_cast<int>(handle_);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      // EPIPE: the reader went away (SIGPIPE is ignored process-wide, so it
      // arrives as this error). EBADF: the process was started without
      // this output at all.
      auto kind = (e == EPIPE || e == EBADF) ? WriteResult::Gone : WriteResult::Failed;
      return {kind, "write " + name_ + ": " + reason(e)};
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status LogOutput::truncate() const {
  int r;
  do {
    r = ::ftruncate(static_cast<int>(handle_), 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail("truncate " + name_ + ": " + reason(errno));
  return {};
}

Result<std::uint64_t> LogOutput::size() const {
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) return fail("stat " + name_ + ": " + reason(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

void LogOutput::close() {
  if (handle_ > 2) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace dravon::logging
