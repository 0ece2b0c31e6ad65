/*
 * Answers the configuration's file and environment questions with POSIX calls, turning errno into
 * a FileState or a WriteFailure; the only state its functions share is the process environment.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "app/config_os.hpp"

namespace dravon::app::os {
namespace {
std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }
}  // namespace

FileState fileState(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return FileState::Exists;
  // ENOENT also covers a missing parent folder or a dangling link, since stat follows links; other
  // errors, such as EACCES, give Unknown, so ensureEnvFile writes nothing.
  return errno == ENOENT ? FileState::Missing : FileState::Unknown;
}

std::optional<WriteFailure> writeFile(const std::string& path, std::string_view body, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return WriteFailure{"open", errnoText(errno)};
  // The mask may have taken bits away at creation; a failure here leaves the
  // file readable by its owner, which is all the bridge itself needs.
  (void)::fchmod(fd, static_cast<mode_t>(mode));
  std::optional<WriteFailure> failed;
  ssize_t n = ::write(fd, body.data(), body.size());
  if (n < 0)
    failed = WriteFailure{"write", errnoText(errno)};
  else if (static_cast<size_t>(n) != body.size())
    failed = WriteFailure{"write", "short write"};
  // Runs after a failed write too, so the descriptor is released; the earlier write failure is
  // kept over one from close.
  if (::close(fd) != 0 && !failed) failed = WriteFailure{"close", errnoText(errno)};
  return failed;
}

bool envHas(const std::string& name) { return std::getenv(name.c_str()) != nullptr; }

std::string envGet(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // Building a std::string from null is undefined, so a missing name becomes ""; only envHas tells
  // it from an empty value.
  return v ? v : "";
}

void envSet(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

}  // namespace dravon::app::os
