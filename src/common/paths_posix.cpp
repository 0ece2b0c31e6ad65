#include <limits.h>
#include <unistd.h>

#include <cstdlib>

#include "common/paths.hpp"

namespace dravon::paths {

std::optional<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::string dirOf(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return "";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool isAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

std::string dataDir() {
  auto exe = executablePath();
  return exe ? dirOf(*exe) : "";
}

}  // namespace dravon::paths
