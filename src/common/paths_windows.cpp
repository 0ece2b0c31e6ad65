// Paths on Windows: UTF-8 on the bridge's side, UTF-16 toward the system;
// both separators are accepted, the backslash is written.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "common/paths.hpp"
#include "common/wide_windows.hpp"

namespace dravon::paths {
namespace {
bool isSeparator(char c) { return c == '\\' || c == '/'; }
bool hasDrive(const std::string& path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}
}  // namespace

std::optional<std::string> executablePath() {
  // The path may exceed MAX_PATH; the call says so by filling the buffer.
  std::wstring buf(MAX_PATH, L'\0');
  for (int tries = 0; tries < 6; ++tries) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) return win::narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
  return std::nullopt;
}

std::string dirOf(const std::string& path) {
  auto pos = path.find_last_of("\\/");
  if (pos == std::string::npos) return "";
  // The root of a drive ("C:\") or of the current drive ("\") keeps its
  // separator, as "/" does on POSIX.
  if (pos == 0) return path.substr(0, 1);
  if (pos == 2 && hasDrive(path)) return path.substr(0, 3);
  return path.substr(0, pos);
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (isSeparator(dir.back())) return dir + name;
  return dir + "\\" + name;
}

// A drive with its root ("C:\x") or a network share ("\\server\share").
// "\x" (the root of whichever drive is current) and "C:x" (relative to that
// drive's current folder) are not absolute.
bool isAbsolute(const std::string& path) {
  if (path.size() >= 3 && hasDrive(path) && isSeparator(path[2])) return true;
  return path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]);
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::string dir = win::narrow(std::wstring_view(buf, n));
  // The system ends it with a separator; the POSIX side's folders do not.
  while (dir.size() > 3 && isSeparator(dir.back())) dir.pop_back();
  return dir;
}

namespace {
std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::string out;
  if (::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path) == S_OK && path) out = win::narrow(path);
  ::CoTaskMemFree(path);
  return out;
}
}  // namespace

std::string dataDir() {
  auto exe = executablePath();
  if (!exe) return "";
  // Asked once: the answer cannot change while the process runs.
  static const std::string dir = [&] {
    std::vector<std::string> programFiles;
    for (auto id : {FOLDERID_ProgramFiles, FOLDERID_ProgramFilesX64, FOLDERID_ProgramFilesX86}) {
      std::string f = knownFolder(id);
      if (!f.empty()) programFiles.push_back(std::move(f));
    }
    return dataDirFor(dirOf(*exe), programFiles, knownFolder(FOLDERID_ProgramData));
  }();
  return dir;
}

}  // namespace dravon::paths
