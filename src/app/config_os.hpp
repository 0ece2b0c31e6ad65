#pragma once
// The few operating-system calls the configuration needs: whether a file is
// there, writing a new file with exact permission bits, and the process
// environment. The POSIX side lives in config_os_posix.cpp; a Windows side
// implements the same in config_os_windows.cpp.
#include <optional>
#include <string>
#include <string_view>

namespace dravon::app::os {

enum class FileState { Exists, Missing, Unknown };
// Whether anything exists at `path`; Unknown when the system cannot tell
// (no right to look, an I/O error).
FileState fileState(const std::string& path);

// The step of writing a file that failed ("open", "write" or "close") and
// the system's words for why.
struct WriteFailure {
  std::string step;
  std::string reason;
};
// Creates `path` (emptying a file already there) with exactly the permission
// bits `mode`, whatever the process's file-creation mask, and writes `body`
// with one write. Nothing on success.
std::optional<WriteFailure> writeFile(const std::string& path, std::string_view body, unsigned mode);

// Whether the environment holds `name`, even with an empty value.
bool envHas(const std::string& name);
// The value of `name` in UTF-8 ("" when it is missing).
std::string envGet(const std::string& name);
// Sets `name` to `value` in the process environment, replacing any value.
void envSet(const std::string& name, const std::string& value);

}  // namespace dravon::app::os
