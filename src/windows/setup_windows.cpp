// The machine behind one-step setup: files, the current user's logon key,
// the process list, and programs started with or without waiting.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>
#include <userenv.h>

#include <filesystem>
#include <fstream>

#include "common/paths.hpp"
#include "common/wide_windows.hpp"
#include "windows/service_host.hpp"
#include "windows/install_options.hpp"
#include "windows/setup.hpp"
#include "windows/setup_host.hpp"

namespace dravon::setup {
namespace {

// How long ending another copy may take before setup goes on without it.
constexpr DWORD kEndWaitMs = 5000;

Status lastError(LSTATUS code) { return fail(win::errorText(static_cast<unsigned long>(code))); }

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The full path of a process's executable; "" when it cannot be asked.
std::string imagePath(DWORD pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return "";
  std::wstring buf(32768, L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  const BOOL ok = ::QueryFullProcessImageNameW(h, 0, buf.data(), &n);
  ::CloseHandle(h);
  return ok ? win::narrow(std::wstring_view(buf.data(), n)) : "";
}

// Starts `program arg` with `token` and the logon environment of its user,
// without waiting for it.
Status startWithToken(HANDLE token, const std::string& program, const std::string& arg, bool asOtherUser) {
  void* env = nullptr;
  if (!::CreateEnvironmentBlock(&env, token, FALSE))
    return fail("the logon environment could not be made: " + win::errorText(::GetLastError()));
  std::wstring app = win::widen(program);
  std::wstring cmd = win::widen(service::commandLinePath(program) + " " + service::commandLinePath(arg));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Another user's token (the shell's) needs the call made for it; a
  // restricted copy of this process's own token is started as any child.
  BOOL ok = asOtherUser ? ::CreateProcessWithTokenW(token, 0, app.c_str(), cmd.data(), CREATE_UNICODE_ENVIRONMENT, env,
                                                    nullptr, &si, &pi)
                        : ::CreateProcessAsUserW(token, app.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                                                 CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS, env, nullptr, &si, &pi);
  const DWORD err = ::GetLastError();
  ::DestroyEnvironmentBlock(env);
  if (!ok) return fail(win::errorText(err));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

// The desktop shell's (Explorer's) token: the signed-in user's own,
// unelevated rights, also when setup was elevated with another account's
// password. None without a shell (no one signed in, a desktop without one).
Result<HANDLE> shellToken() {
  HWND shell = ::GetShellWindow();
  if (!shell) return fail("no desktop shell runs in this session");
  DWORD shellPid = 0;
  ::GetWindowThreadProcessId(shell, &shellPid);
  if (shellPid == 0) return fail("the desktop shell's process is unknown");
  HANDLE shellProcess = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, shellPid);
  if (!shellProcess) return fail("the desktop shell cannot be opened: " + win::errorText(::GetLastError()));
  HANDLE token = nullptr;
  BOOL opened = ::OpenProcessToken(shellProcess, TOKEN_DUPLICATE, &token);
  DWORD err = ::GetLastError();
  ::CloseHandle(shellProcess);
  if (!opened) return fail("the desktop shell's rights cannot be read: " + win::errorText(err));
  HANDLE primary = nullptr;
  BOOL duplicated = ::DuplicateTokenEx(
      token, TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID,
      nullptr, SecurityImpersonation, TokenPrimary, &primary);
  err = ::GetLastError();
  ::CloseHandle(token);
  if (!duplicated) return fail("the desktop shell's rights cannot be copied: " + win::errorText(err));
  return primary;
}

// This process's token with the administrators' rights taken away, as UAC
// gives an administrator's unelevated programs: the group for denying
// only, the privileges but the ordinary few removed, medium integrity.
Result<HANDLE> restrictedToken() {
  HANDLE own = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(),
                          TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT, &own))
    return fail("this process's rights cannot be read: " + win::errorText(::GetLastError()));
  HANDLE restricted = nullptr;
  BOOL ok = ::CreateRestrictedToken(own, LUA_TOKEN | DISABLE_MAX_PRIVILEGE, 0, nullptr, 0, nullptr, 0, nullptr,
                                    &restricted);
  DWORD err = ::GetLastError();
  ::CloseHandle(own);
  if (!ok) return fail("an ordinary user's rights cannot be made: " + win::errorText(err));
  // Medium integrity (S-1-16-8192), where the desktop's programs run; a
  // system that keeps no integrity levels is left as it is.
  SID_IDENTIFIER_AUTHORITY mandatory = SECURITY_MANDATORY_LABEL_AUTHORITY;
  PSID medium = nullptr;
  if (::AllocateAndInitializeSid(&mandatory, 1, SECURITY_MANDATORY_MEDIUM_RID, 0, 0, 0, 0, 0, 0, 0, &medium)) {
    TOKEN_MANDATORY_LABEL label{};
    label.Label.Attributes = SE_GROUP_INTEGRITY;
    label.Label.Sid = medium;
    ::SetTokenInformation(restricted, TokenIntegrityLevel, &label, sizeof label + ::GetLengthSid(medium));
    ::FreeSid(medium);
  }
  return restricted;
}

// Starts `program arg` with the signed-in user's ordinary rights: the
// desktop shell's token, or where that cannot be had or used, this
// process's token without the administrators' rights.
Status startUnelevated(const std::string& program, const std::string& arg) {
  std::string shellWhy;
  if (auto token = shellToken()) {
    auto st = startWithToken(*token, program, arg, true);
    ::CloseHandle(*token);
    if (st) return st;
    shellWhy = st.error().text();
  } else {
    shellWhy = token.error().text();
  }
  auto token = restrictedToken();
  if (!token) return fail(shellWhy + "; " + token.error().text());
  auto st = startWithToken(*token, program, arg, false);
  ::CloseHandle(*token);
  if (!st) return fail(shellWhy + "; " + st.error().text());
  return {};
}

class WindowsSetupHost final : public SetupHost {
 public:
  ~WindowsSetupHost() override { closeRunKey(); }

  bool isAdministrator() override { return runsAsAdministrator(); }
  std::optional<std::string> executablePath() override { return paths::executablePath(); }
  std::string settingsDir() override { return paths::dataDir(); }
  uint32_t processId() override { return ::GetCurrentProcessId(); }
  service::CommandResult run(const std::string& program, const std::vector<std::string>& args) override {
    return service::runProgram(program, args);
  }
  Result<std::optional<std::string>> readFile(const std::string& path) override {
    const std::wstring wide = win::widen(path);
    if (::GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return std::optional<std::string>{};
      return fail(win::errorText(e));
    }
    std::ifstream in(std::filesystem::path(wide), std::ios::binary);
    if (!in) return fail("cannot open the file for reading");
    // A settings file is small; one far larger is not read (and so not rewritten).
    constexpr size_t kMaxSettingsBytes = 1u << 20;
    std::string text(kMaxSettingsBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return fail("cannot read the file");
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxSettingsBytes) return fail("the file is larger than 1 MiB");
    return std::optional<std::string>{std::move(text)};
  }
  Status writeFile(const std::string& path, const std::string& content) override {
    std::ofstream out(std::filesystem::path(win::widen(path)), std::ios::binary | std::ios::trunc);
    if (!out) return fail("cannot open the file for writing");
    out << content;
    out.close();
    if (!out) return fail("cannot write the file");
    return {};
  }
  void removeZoneIdentifier(const std::string& file) override {
    ::DeleteFileW(win::widen(file + ":Zone.Identifier").c_str());
  }
  Status openRunKey() override {
    closeRunKey();
    LSTATUS rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key_);
    if (rc != ERROR_SUCCESS) {
      key_ = nullptr;
      return lastError(rc);
    }
    return {};
  }
  void deleteRunValue(const std::string& name) override {
    if (key_) ::RegDeleteValueW(key_, win::widen(name).c_str());
  }
  void deleteUserRunValue(const std::string& name) override {
    HKEY user = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &user) != ERROR_SUCCESS) return;
    ::RegDeleteValueW(user, win::widen(name).c_str());
    ::RegCloseKey(user);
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
      out.push_back({e.th32ProcessID, win::narrow(e.szExeFile), imagePath(e.th32ProcessID)});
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
  Status startAsDesktopUser(const std::string& program, const std::string& arg) override {
    return startUnelevated(program, arg);
  }
  Status secureFolder(const std::string& dir) override { return setup::secureFolder(dir); }
  Status installService(const std::string& exePath) override {
    auto scm = service::systemServiceManager();
    return service::installService(*scm, exePath);
  }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

bool runsAsAdministrator() {
  // Membership counts only where the group is enabled in the token: under
  // UAC an administrator's unelevated token holds it for denying only.
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &admins))
    return false;
  BOOL member = FALSE;
  if (!::CheckTokenMembership(nullptr, admins, &member)) member = FALSE;
  ::FreeSid(admins);
  return member != FALSE;
}

Result<void*> ordinaryToken() {
  auto t = restrictedToken();
  if (!t) return std::unexpected(t.error());
  return static_cast<void*>(*t);
}

Status secureFolder(const std::string& dir) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(win::widen(kFolderSDDL).c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr))
    return fail(win::errorText(::GetLastError()));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring path = win::widen(dir);
  // Protected: what the folder above allows (every user may write under
  // C:\) is no longer inherited; what is inside inherits these rights.
  DWORD rc = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, dacl, nullptr);
  ::LocalFree(sd);
  if (rc != ERROR_SUCCESS) return fail(win::errorText(rc));
  return {};
}

std::unique_ptr<SetupHost> systemSetupHost() { return std::make_unique<WindowsSetupHost>(); }

}  // namespace dravon::setup
