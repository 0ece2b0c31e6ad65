// The machine behind one-step setup: files, the current user's logon key,
// and programs started with or without waiting.
#include <windows.h>

#include <filesystem>
#include <fstream>

#include "common/paths.hpp"
#include "common/wide_windows.hpp"
#include "windows/service_host.hpp"
#include "windows/setup.hpp"
#include "windows/setup_host.hpp"

namespace dravon::setup {
namespace {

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
  std::vector<std::string> filesBelow(const std::string& dir) override {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    std::error_code ec;
    fs::recursive_directory_iterator it(fs::path(win::widen(dir)), fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code typeEc;
      if (!it->is_directory(typeEc) && !typeEc) out.push_back(win::narrow(it->path().wstring()));
    }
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
  Status startDetached(const std::string& program, const std::string& arg) override {
    std::wstring cmd = win::widen(service::commandLinePath(program) + " " + service::commandLinePath(arg));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si, &pi))
      return fail(win::errorText(::GetLastError()));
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
