// The configuration's system calls on Windows. The environment is kept in
// two places: the system's block (what child processes inherit, and where a
// variable can exist with an empty value) and the C runtime's copy (what
// std::getenv reads). Both are updated; presence is asked of the system's.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "app/config_os.hpp"
#include "common/wide_windows.hpp"

namespace dravon::app::os {

FileState fileState(const std::string& path) {
  if (::GetFileAttributesW(win::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) return FileState::Exists;
  DWORD e = ::GetLastError();
  return (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) ? FileState::Missing : FileState::Unknown;
}

std::optional<WriteFailure> writeFile(const std::string& path, std::string_view body, unsigned mode) {
  // Windows files have no permission bits: access follows the folder's
  // rights. Only a mode without the owner's write bit means something here,
  // a read-only file.
  DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h = ::CreateFileW(win::widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, attrs,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return WriteFailure{"open", win::errorText(::GetLastError())};
  std::optional<WriteFailure> failed;
  DWORD written = 0;
  if (!::WriteFile(h, body.data(), static_cast<DWORD>(body.size()), &written, nullptr))
    failed = WriteFailure{"write", win::errorText(::GetLastError())};
  else if (written != body.size())
    failed = WriteFailure{"write", "short write"};
  if (!::CloseHandle(h) && !failed) failed = WriteFailure{"close", win::errorText(::GetLastError())};
  return failed;
}

bool envHas(const std::string& name) {
  wchar_t probe[1];
  ::SetLastError(ERROR_SUCCESS);
  DWORD n = ::GetEnvironmentVariableW(win::widen(name).c_str(), probe, 1);
  // 0 with no error: the variable exists and is empty.
  return n != 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

std::string envGet(const std::string& name) {
  // The system's block in UTF-16: the runtime's copy is in the ANSI code
  // page, which cannot hold every folder name a path setting may name.
  const std::wstring wname = win::widen(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), DWORD(value.size()));
    if (n == 0) return "";
    if (n < value.size()) {
      value.resize(n);
      return win::narrow(value);
    }
    value.resize(n);  // n counts the final zero when the buffer was short
  }
}

void envSet(const std::string& name, const std::string& value) {
  ::SetEnvironmentVariableW(win::widen(name).c_str(), win::widen(value).c_str());
  // The runtime's copy cannot hold an empty value ("NAME=" removes it);
  // readers treat a missing and an empty setting alike.
  std::string assignment = name + "=" + value;
  ::_putenv(assignment.c_str());
}

}  // namespace dravon::app::os
