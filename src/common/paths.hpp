#pragma once
// Paths the bridge derives its files from.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravon::paths {

// Full path of the running executable, when the system can tell.
std::optional<std::string> executablePath();
// The folder part of a path ("" when it has none).
std::string dirOf(const std::string& path);
// Joins a folder and a name with the platform's separator ("" folder: name).
std::string join(const std::string& dir, const std::string& name);
bool isAbsolute(const std::string& path);
// The system's temporary folder.
std::string tempDir();

// The folder of the bridge's own files: its settings (.env), the store's
// default folder ("data") and its log. A copy run from a folder of its own
// keeps them beside the executable. A copy installed under Program Files
// (by the MSI, or by setup run from there) keeps them in
// "<ProgramData>\Dravon Sidecar": Program Files is the program's, replaced
// whole by an upgrade, and written by administrators only, while the data
// must outlive every version. POSIX: the executable's folder. "" when the
// executable's path is unknown.
std::string dataDir();
inline constexpr const char* kDataFolderName = "Dravon Sidecar";
// The rule of dataDir: `programData`\Dravon Sidecar when `exeDir` lies inside
// one of `programFiles` (Windows rules: either separator, any letter case),
// else `exeDir`.
std::string dataDirFor(const std::string& exeDir, const std::vector<std::string>& programFiles,
                       const std::string& programData);
// Whether `path` is `dir` or lies below it (Windows rules, as above).
bool insideFolder(const std::string& path, const std::string& dir);

// The bridge keeps paths in UTF-8. std::filesystem reads and writes a plain
// std::string in an encoding of its own choosing (MinGW widens it byte by
// byte), so every crossing goes through these two.
inline std::filesystem::path fsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string utf8(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace dravon::paths
