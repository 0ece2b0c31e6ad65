#pragma once
// Paths the bridge derives its files from.
#include <optional>
#include <string>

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

}  // namespace dravon::paths
