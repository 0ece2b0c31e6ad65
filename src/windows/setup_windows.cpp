// The machine behind one-step setup: files, the current user's logon key,
// the process list, and programs started with or without waiting.
#include <windows.h>
#include <tlhelp32.h>
#include <userenv.h>

#include <filesystem>
#include <fstream>

#include "common/paths.hpp"
#include "common/wide_windows.hpp"
#include "windows/service_host.hpp"
#include "windows/setup.hpp"
#include "windows/setup_host.hpp"

namespace dravon::setup {
namespace {

// How long ending another copy may take before setup goes on without it.
constexpr DWORD kEndWaitMs = 5000;

Status lastError(LSTATUS code) { return fail(win::errorText(static_cast<unsigned long>(code))); }

class WindowsSetupHost final : public SetupHost {
 public:
  ~WindowsSetupHost() override { closeRunKey(); }

  std::optional<std::string> executablePath() override { return paths::executablePath(); }
  uint32_t processId() override { return ::GetCurrentProcessId(); }
  service::CommandResult run(const std::string& program, const std::vector<std::string>& args) override {
    return service::runProgram(program, args);
  }
  Status writeFile(const std::string& path, const std::string& content) override {
    std::ofstream out(std::filesystem::path(win::widen(path)), std::ios::binary | std::ios::trunc);
    if (!out) return fail("cannot open the file for writing");
    out << content;
    out.close();
    if (!out) return fail("cannot write the file");
    return {};
  }
  std::vector<DirEntry> listDirectory(const std::string& dir) override {
    std::vector<DirEntry> out;
    WIN32_FIND_DATAW found{};
    HANDLE h = ::FindFirstFileExW(win::widen(paths::join(dir, "*")).c_str(), FindExInfoBasic, &found,
                                  FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) return out;  // unreadable: passed over
    do {
      std::wstring_view name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      DirEntry e;
      e.path = paths::join(dir, win::narrow(name));
      e.directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      e.link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      out.push_back(std::move(e));
    } while (::FindNextFileW(h, &found));
    // Any error of FindNextFileW ends this listing only; what was read stands.
    ::FindClose(h);
    return out;
  }
  void removeZoneIdentifier(const std::string& file) override {
    ::DeleteFileW(win::widen(file + ":Zone.Identifier").c_str());
  }
  Status openRunKey() override {
    closeRunKey();
    LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                                 KEY_SET_VALUE, &key_);
    if (rc != ERROR_SUCCESS) {
      key_ = nullptr;
      return lastError(rc);
    }
    return {};
  }
  void deleteRunValue(const std::string& name) override {
    if (key_) ::RegDeleteValueW(key_, win::widen(name).c_str());
  }
  Status setRunValue(const std::string& name, const std::string& data) override {
    std::wstring value = win::widen(data);
    LSTATUS rc = ::RegSetValueExW(key_, win::widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                  static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return lastError(rc);
    return {};
  }
  void closeRunKey() override {
    if (key_) ::RegCloseKey(key_);
    key_ = nullptr;
  }
  std::vector<ProcessEntry> processes() override {
    std::vector<ProcessEntry> out;
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return out;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e))
      out.push_back({e.th32ProcessID, win::narrow(e.szExeFile)});
    ::CloseHandle(snap);
    return out;
  }
  Status endProcess(uint32_t pid) override {
    HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (!h) return fail(win::errorText(::GetLastError()));
    Status st;
    if (!::TerminateProcess(h, 1)) st = fail(win::errorText(::GetLastError()));
    // Until it is gone, it still holds the store file, the port and the
    // tray's name; the next steps need them free.
    else if (::WaitForSingleObject(h, kEndWaitMs) != WAIT_OBJECT_0)
      st = fail("it did not end within 5 s");
    ::CloseHandle(h);
    return st;
  }
  Status startDetached(const std::string& program, const std::string& arg) override {
    std::wstring app = win::widen(program);
    std::wstring cmd = win::widen(service::commandLinePath(program) + " " + service::commandLinePath(arg));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // The environment a new logon of this user gets (the system's and the
    // user's variables), as the logon entry will see it. Without it the new
    // process would inherit this one's, where the .env files read at start
    // (the old key, an old port) became variables that outrank the .env
    // setup has just written.
    void* env = nullptr;
    HANDLE token = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &token)) {
      if (!::CreateEnvironmentBlock(&env, token, FALSE)) env = nullptr;
      ::CloseHandle(token);
    }
    if (!env) return fail("the logon environment could not be made: " + win::errorText(::GetLastError()));
    BOOL ok = ::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                               DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT, env, nullptr, &si, &pi);
    DWORD err = ::GetLastError();
    ::DestroyEnvironmentBlock(env);
    if (!ok) return fail(win::errorText(err));
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return {};
  }
  Status installService(const std::string& exePath) override {
    auto scm = service::systemServiceManager();
    return service::installService(*scm, exePath);
  }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

std::unique_ptr<SetupHost> systemSetupHost() { return std::make_unique<WindowsSetupHost>(); }

}  // namespace dravon::setup
