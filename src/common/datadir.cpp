#include <algorithm>

#include "common/paths.hpp"

namespace dravon::paths {
namespace {
bool separator(char c) { return c == '\\' || c == '/'; }
char folded(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : separator(c) ? '\\' : c; }
}  // namespace

bool insideFolder(const std::string& path, const std::string& dir) {
  std::string_view d = dir;
  while (!d.empty() && separator(d.back())) d.remove_suffix(1);
  if (d.empty() || path.size() < d.size()) return false;
  if (!std::equal(d.begin(), d.end(), path.begin(), [](char a, char b) { return folded(a) == folded(b); }))
    return false;
  // "C:\Program Files (x86)" is not inside "C:\Program Files".
  return path.size() == d.size() || separator(path[d.size()]);
}

std::string dataDirFor(const std::string& exeDir, const std::vector<std::string>& programFiles,
                       const std::string& programData) {
  if (programData.empty()) return exeDir;
  for (const auto& pf : programFiles)
    if (insideFolder(exeDir, pf)) return join(programData, kDataFolderName);
  return exeDir;
}

}  // namespace dravon::paths
