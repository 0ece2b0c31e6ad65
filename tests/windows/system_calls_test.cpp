// The Windows calls behind the service, setup and tray that a scripted host
// cannot prove: the tray's single-instance mutex and its rights, the API's
// exclusive port, Windows' own tools started from the system directory, and
// their output read in the OEM code page. Windows only.
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <fstream>
#include <string>

#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "api/http_os.hpp"
#include "common/wide_windows.hpp"
#include "windows/install_options.hpp"
#include "windows/service_host.hpp"
#include "windows/setup_host.hpp"
#include "windows/tray_host.hpp"

using namespace dravon;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string systemDirectory() {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  return win::narrow(std::wstring(dir, n));
}

TEST(TrayInstance, TheSecondClaimSeesTheFirstAndEveryInteractiveUserMaySeeIt) {
  const std::string name = "Local\\DravonSidecarTrayTest-" + std::to_string(::GetCurrentProcessId());
  EXPECT_FALSE(tray::instanceAlreadyRunning(name));
  EXPECT_TRUE(tray::instanceAlreadyRunning(name));
  EXPECT_TRUE(tray::instanceAlreadyRunning(name));

  // The rights the mutex was made with: an unelevated copy (interactive
  // user, authenticated user) may at least wait on it, which is all that
  // opening it with CreateMutexEx(SYNCHRONIZE) asks.
  HANDLE h = ::OpenMutexW(READ_CONTROL, FALSE, win::widen(name).c_str());
  ASSERT_NE(h, nullptr) << ::GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
            DWORD(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr) << "a mutex without a DACL";
  auto grants = [&](WELL_KNOWN_SID_TYPE type) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    if (!::CreateWellKnownSid(type, nullptr, sid, &size)) return ACCESS_MASK(0);
    ACCESS_MASK mask = 0;
    for (WORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!::GetAce(dacl, i, &ace)) continue;
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && ::EqualSid(&allowed->SidStart, sid))
        mask |= allowed->Mask;
    }
    return mask;
  };
  EXPECT_TRUE(grants(WinInteractiveSid) & SYNCHRONIZE);
  EXPECT_TRUE(grants(WinAuthenticatedUserSid) & SYNCHRONIZE);
  EXPECT_TRUE(grants(WinBuiltinAdministratorsSid) & SYNCHRONIZE);
  ::LocalFree(sd);
  ::CloseHandle(h);
}

TEST(ApiPort, ASecondListenerOnThePortIsRefused) {
  asio::io_context io;
  tcp::acceptor first(io);
  boost::system::error_code ec;
  first.open(tcp::v4(), ec);
  ASSERT_FALSE(ec) << ec.message();
  http::setListenerAddressUse(first, ec);
  ASSERT_FALSE(ec) << ec.message();
  first.bind({asio::ip::make_address_v4("127.0.0.1"), 0}, ec);
  ASSERT_FALSE(ec) << ec.message();
  first.listen(asio::socket_base::max_listen_connections, ec);
  ASSERT_FALSE(ec) << ec.message();
  const uint16_t port = first.local_endpoint().port();
  // The port is the bridge's alone: with SO_REUSEADDR another process
  // could bind it too on Windows (Wine refuses that anyway, so there the
  // option itself is what shows).
  asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE> exclusive;
  first.get_option(exclusive, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(exclusive.value());

  // A second copy of the bridge, and another program that asks to share.
  struct Second {
    const char* name;
    bool bridge;
  };
  for (const Second s : {Second{"a second bridge", true}, Second{"a program with SO_REUSEADDR", false}}) {
    SCOPED_TRACE(s.name);
    tcp::acceptor second(io);
    second.open(tcp::v4(), ec);
    ASSERT_FALSE(ec);
    if (s.bridge)
      http::setListenerAddressUse(second, ec);
    else
      second.set_option(tcp::acceptor::reuse_address(true), ec);
    ASSERT_FALSE(ec) << ec.message();
    second.bind({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    // Windows says "access denied" to a bind on a port held exclusively.
    EXPECT_TRUE(ec == asio::error::address_in_use || ec == asio::error::access_denied) << ec.message();
  }
}

TEST(SystemTools, StartFromTheSystemDirectory) {
  const std::string dir = systemDirectory();
  ASSERT_FALSE(dir.empty());
  struct Case {
    std::string given, wanted;
  };
  const Case cases[] = {
      {"netsh", dir + "\\netsh.exe"},
      {"sc.exe", dir + "\\sc.exe"},
      {"taskkill", dir + "\\taskkill.exe"},
      {"C:\\Tools\\netsh.exe", "C:\\Tools\\netsh.exe"},
      {"tools/netsh.exe", "tools/netsh.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(service::systemProgram(c.given), c.wanted) << c.given;

  // A program named like the tool in the current folder (where a bare
  // name would be looked for before System32) is not the one that runs.
  ASSERT_TRUE(::CopyFileW(win::widen(dir + "\\hostname.exe").c_str(), L"cmd.exe", FALSE)) << ::GetLastError();
  auto r = service::runProgram("cmd", {"/c", "echo", "the system's cmd"});
  ::DeleteFileW(L"cmd.exe");
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_NE(r.output.find("the system's cmd"), std::string::npos) << r.output;
}

TEST(SystemTools, OutputIsReadInTheOemCodePage) {
  // Bytes above 0x7F as a console tool writes them (in the OEM code page:
  // 857 on a Turkish Windows, where 0x9E 0x9F 0xA7 read as "ş Ş ğ").
  const std::string bytes = "ok \x80\x9e\x9f\xa7\xfc end";
  {
    std::ofstream out("oem.txt", std::ios::binary);
    out << bytes;
  }
  auto r = service::runProgram("cmd", {"/c", "type", "oem.txt"});
  ::DeleteFileW(L"oem.txt");
  ASSERT_TRUE(r.started) << r.error;
  ASSERT_EQ(r.exitStatus, 0) << r.output;
  std::wstring wide(bytes.size(), L'\0');
  int n = ::MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), int(bytes.size()), wide.data(), int(wide.size()));
  wide.resize(size_t(n));
  EXPECT_EQ(r.output, win::narrow(wide)) << "OEM code page " << ::GetOEMCP();
  EXPECT_EQ(service::fromOemCodePage(bytes), win::narrow(wide));
  EXPECT_EQ(service::fromOemCodePage("plain ascii"), "plain ascii");
}

// Wine runs everything as an administrator and keeps no integrity levels:
// what it cannot show is skipped there, and said so.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(FolderRights, TheFolderGetsOnlyTheRightsSetupGives) {
  // The rights as the system reads them: protected from what the folder
  // above allows, and three entries, each inherited by files and folders.
  PSECURITY_DESCRIPTOR want = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(win::widen(setup::kFolderSDDL).c_str(),
                                                                    SDDL_REVISION_1, &want, nullptr));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(want, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  BOOL present = FALSE, defaulted = FALSE;
  PACL wantDacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(want, &present, &wantDacl, &defaulted));
  ASSERT_TRUE(present && wantDacl);
  ASSERT_EQ(wantDacl->AceCount, 3);
  struct Entry {
    WELL_KNOWN_SID_TYPE who;
    DWORD mask;
  };
  const Entry entries[] = {{WinLocalSystemSid, FILE_ALL_ACCESS},
                           {WinBuiltinAdministratorsSid, FILE_ALL_ACCESS},
                           {WinBuiltinUsersSid, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE}};
  for (DWORD i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(wantDacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(allowed->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    EXPECT_EQ(allowed->Mask, entries[i].mask);  // no write for Users
    EXPECT_TRUE(::IsWellKnownSid(&allowed->SidStart, entries[i].who));
  }
  ::LocalFree(want);

  // Set on a folder and read back.
  wchar_t tmp[MAX_PATH + 1];
  ASSERT_GT(::GetTempPathW(MAX_PATH + 1, tmp), 0u);
  const std::wstring dir = std::wstring(tmp) + L"dravon-rights-" + std::to_wstring(::GetCurrentProcessId());
  ASSERT_TRUE(::CreateDirectoryW(dir.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
  auto st = setup::secureFolder(win::narrow(dir));
  ASSERT_TRUE(st) << st.error().text();
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &sd),
            DWORD(ERROR_SUCCESS));
  LPWSTR text = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                    &text, nullptr));
  const std::string sddl = win::narrow(text);
  ::LocalFree(text);
  ::LocalFree(sd);
  ::RemoveDirectoryW(dir.c_str());
  if (sddl.rfind("D:P", 0) != 0 && underWine())
    GTEST_SKIP() << "Wine does not keep a folder's rights (it reads back " << sddl << ")";
  // Protected (nothing inherited from above), and exactly the three entries:
  // no one else may write.
  EXPECT_EQ(sddl.rfind("D:P", 0), 0u) << sddl;
  for (const char* ace : {"(A;OICI;FA;;;SY)", "(A;OICI;FA;;;BA)", "(A;OICI;0x1200a9;;;BU)"})
    EXPECT_NE(sddl.find(ace), std::string::npos) << ace << " in " << sddl;
  EXPECT_EQ(std::count(sddl.begin(), sddl.end(), '('), 3) << sddl;
}

TEST(MonitorRights, TheOrdinaryTokenHoldsNoAdministratorsRights) {
  auto token = setup::ordinaryToken();
  ASSERT_TRUE(token) << token.error().text();
  HANDLE primary = static_cast<HANDLE>(*token);
  HANDLE impersonation = nullptr;
  ASSERT_TRUE(::DuplicateToken(primary, SecurityIdentification, &impersonation));
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  ASSERT_TRUE(::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                         &admins));
  BOOL member = TRUE;
  const BOOL checked = ::CheckTokenMembership(impersonation, admins, &member);
  ::FreeSid(admins);
  ::CloseHandle(impersonation);
  ::CloseHandle(primary);
  ASSERT_TRUE(checked);
  if (member && underWine()) GTEST_SKIP() << "Wine does not filter the administrators out of a restricted token";
  EXPECT_FALSE(member) << "the monitor would run with the administrators' rights";
}

}  // namespace
#endif  // _WIN32
