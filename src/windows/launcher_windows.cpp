// dravon-sidecar.com: the console face of the GUI-subsystem bridge.
//
// dravon-sidecar.exe is a GUI-subsystem program, so that the logon entry,
// the service and a double-click run it without a console window that a
// cashier could close (and with it the API in the middle of a sale). A
// command typed in a shell ("dravon-sidecar setup", "dravon-sidecar run")
// still has to print its output and end with its exit status; cmd and
// PowerShell pick "name.com" before "name.exe" for a bare name, so this
// small console program sits beside the .exe and:
//   - starts the .exe of its own name from its own folder, with the command
//     line exactly as it was given (the words, the quoting, the program name
//     as typed), and hands it its own standard input, output and error;
//   - waits for it and ends with its exit status;
//   - ends it with itself: the child is in a job that is killed when the
//     launcher goes (Ctrl+C or a closed console window end the launcher,
//     and a command must not go on without its console). Processes the
//     child starts are not in that job: the tray monitor that setup starts
//     outlives setup.
// The console shows the bridge's UTF-8 output as UTF-8 while the child
// runs; its code page is put back afterwards.
//
// Plain Win32 and a few standard strings, nothing of the bridge itself:
// about 240 KB statically linked, resources included, against the .exe's
// 10 MB.
#include <windows.h>

#include <string>

namespace {

// The exit status when the .exe cannot be started at all.
constexpr DWORD kCannotStart = 1;

void writeError(const std::wstring& text) {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0, n = 0;
  if (::GetConsoleMode(err, &mode)) {
    ::WriteConsoleW(err, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    return;
  }
  int len = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(len > 0 ? len : 0), '\0');
  if (len > 0) ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), len, nullptr, nullptr);
  ::WriteFile(err, utf8.data(), static_cast<DWORD>(utf8.size()), &n, nullptr);
}

std::wstring errorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n ? std::wstring(buf, n) : L"error " + std::to_wstring(code);
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.')) text.pop_back();
  return text;
}

// This program's own path; empty when the system cannot tell.
std::wstring ownPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (int tries = 0; tries < 6; ++tries) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return buf.substr(0, n);
    buf.resize(buf.size() * 2);
  }
  return {};
}

// The .exe beside this program: the same path with its extension replaced.
std::wstring bridgePath(const std::wstring& self) {
  size_t slash = self.find_last_of(L"\\/");
  size_t dot = self.rfind(L'.');
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return self + L".exe";
  return self.substr(0, dot) + L".exe";
}

// A standard handle the child can use: inheritable (a handle this process
// got without the flag would otherwise mean nothing in the child).
HANDLE passOn(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);  // fails harmlessly for old console handles
  return h;
}

// A job that ends the child when this process ends, and lets the child's
// own children go free.
HANDLE killOnCloseJob() {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    ::CloseHandle(job);
    return nullptr;
  }
  return job;
}

// The console's output code page, put back when the launcher ends in any
// way the console can tell it about.
UINT gSavedCodePage = 0;
void restoreCodePage() {
  if (gSavedCodePage != 0) ::SetConsoleOutputCP(gSavedCodePage);
}
BOOL WINAPI onConsoleEvent(DWORD) {
  restoreCodePage();
  return FALSE;  // the default handling goes on: this process ends, and the job with it
}

}  // namespace

int wmain() {
  const std::wstring self = ownPath();
  if (self.empty()) {
    writeError(L"dravon-sidecar: cannot find this program's own path: " + errorText(::GetLastError()) + L"\r\n");
    return kCannotStart;
  }
  const std::wstring exe = bridgePath(self);

  if (UINT cp = ::GetConsoleOutputCP(); cp != 0 && cp != CP_UTF8) {
    gSavedCodePage = cp;
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = passOn(STD_INPUT_HANDLE);
  si.hStdOutput = passOn(STD_OUTPUT_HANDLE);
  si.hStdError = passOn(STD_ERROR_HANDLE);
  // The command line as given: the child parses the same words from it.
  std::wstring commandLine = ::GetCommandLineW();
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                        &si, &pi)) {
    DWORD e = ::GetLastError();
    restoreCodePage();
    writeError(L"dravon-sidecar: cannot start " + exe + L": " + errorText(e) + L"\r\n");
    return kCannotStart;
  }
  // Without the job (a system that refuses nested jobs) the child still
  // runs; only a launcher ended from outside would leave it behind.
  if (HANDLE job = killOnCloseJob()) {
    if (!::AssignProcessToJobObject(job, pi.hProcess)) ::CloseHandle(job);
    // Otherwise the handle stays open until this process ends.
  }
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD status = kCannotStart;
  ::GetExitCodeProcess(pi.hProcess, &status);
  ::CloseHandle(pi.hProcess);
  restoreCodePage();
  return static_cast<int>(status);
}
