// The built executables as Windows reads them: dravon-sidecar.exe runs in
// the GUI subsystem (no console window), dravon-sidecar.com in the console
// subsystem; both carry the version of the code, the drawn icon in five
// sizes and the application manifest. Read through the system's own calls
// (version information, resource loading, icon creation), from the files
// beside this test program (scripts/wine-unit-check.sh puts them there).
// Windows only.
#ifdef _WIN32
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/version.hpp"
#include "common/wide_windows.hpp"
#include "windows/icon.hpp"

using namespace dravon;

namespace {

std::wstring besideThisProgram(const wchar_t* name) {
  wchar_t self[MAX_PATH * 4];
  DWORD n = ::GetModuleFileNameW(nullptr, self, DWORD(std::size(self)));
  std::wstring dir(self, n);
  return dir.substr(0, dir.find_last_of(L"\\/") + 1) + name;
}

std::vector<unsigned char> fileBytes(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Built {
  const wchar_t* name;
  WORD subsystem;
  const char* description;
};
const Built kBuilt[] = {
    {L"dravon-sidecar.exe", IMAGE_SUBSYSTEM_WINDOWS_GUI, "Dravon K2600 Sidecar"},
    {L"dravon-sidecar.com", IMAGE_SUBSYSTEM_WINDOWS_CUI, "Dravon K2600 Sidecar (command line)"},
};

// The file, loaded for its resources only; skipped with a reason when it is
// not beside the test program.
class ExecutableFile {
 public:
  explicit ExecutableFile(const Built& b) : path(besideThisProgram(b.name)) {
    module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  }
  ~ExecutableFile() {
    if (module) ::FreeLibrary(module);
  }
  std::vector<unsigned char> resource(const wchar_t* type, WORD id) const {
    HRSRC r = ::FindResourceW(module, MAKEINTRESOURCEW(id), type);
    if (!r) return {};
    HGLOBAL g = ::LoadResource(module, r);
    auto* p = static_cast<const unsigned char*>(::LockResource(g));
    return p ? std::vector<unsigned char>(p, p + ::SizeofResource(module, r)) : std::vector<unsigned char>{};
  }
  std::wstring path;
  HMODULE module = nullptr;
};

#define OPEN_OR_FAIL(file, built)                                                                    \
  ExecutableFile file(built);                                                                        \
  ASSERT_NE(file.module, nullptr) << win::narrow(file.path) << " is not beside the test program " \
                                  << "(scripts/wine-unit-check.sh copies it there): " << ::GetLastError()

TEST(ExecutableFiles, TheBridgeHasNoConsoleAndTheLauncherHasOne) {
  for (const auto& b : kBuilt) {
    SCOPED_TRACE(win::narrow(b.name));
    auto bytes = fileBytes(besideThisProgram(b.name));
    ASSERT_GT(bytes.size(), 0x200u) << "missing: run under scripts/wine-unit-check.sh";
    ASSERT_EQ(bytes[0], 'M');
    ASSERT_EQ(bytes[1], 'Z');
    LONG peAt = 0;
    std::memcpy(&peAt, bytes.data() + offsetof(IMAGE_DOS_HEADER, e_lfanew), sizeof peAt);
    ASSERT_LT(size_t(peAt) + sizeof(IMAGE_NT_HEADERS64), bytes.size());
    IMAGE_NT_HEADERS64 nt;
    std::memcpy(&nt, bytes.data() + peAt, sizeof nt);
    ASSERT_EQ(nt.Signature, DWORD(IMAGE_NT_SIGNATURE));
    EXPECT_EQ(nt.OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
    EXPECT_EQ(nt.OptionalHeader.Subsystem, b.subsystem);
  }
}

TEST(ExecutableFiles, CarryTheVersionOfTheCode) {
  unsigned major = 0, minor = 0, patch = 0;
  ASSERT_EQ(std::sscanf(kVersion, "%u.%u.%u", &major, &minor, &patch), 3);
  for (const auto& b : kBuilt) {
    SCOPED_TRACE(win::narrow(b.name));
    const std::wstring path = besideThisProgram(b.name);
    DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), nullptr);
    ASSERT_GT(size, 0u) << "no version information in " << win::narrow(path);
    std::vector<unsigned char> info(size);
    ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, (major << 16) | minor);
    EXPECT_EQ(fixed->dwFileVersionLS, patch << 16);
    EXPECT_EQ(fixed->dwProductVersionMS, (major << 16) | minor);
    EXPECT_EQ(fixed->dwFileType, DWORD(VFT_APP));

    auto text = [&](const char* key) {
      std::wstring query = L"\\StringFileInfo\\040904B0\\" + win::widen(key);
      wchar_t* value = nullptr;
      UINT chars = 0;
      if (!::VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &chars) || !value)
        return std::string("(missing)");
      return win::narrow(std::wstring(value));
    };
    EXPECT_EQ(text("FileVersion"), kVersion);
    EXPECT_EQ(text("ProductVersion"), kVersion);
    EXPECT_EQ(text("ProductName"), "ORBEK Dravon K2600 Sidecar");
    EXPECT_EQ(text("FileDescription"), b.description);
    EXPECT_EQ(text("OriginalFilename"), win::narrow(b.name));
  }
}

#pragma pack(push, 2)
struct GroupIconEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bitCount;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

TEST(ExecutableFiles, CarryTheDrawnIconInFiveSizes) {
  const int kSides[] = {16, 24, 32, 48, 256};
  for (const auto& b : kBuilt) {
    SCOPED_TRACE(win::narrow(b.name));
    OPEN_OR_FAIL(file, b);
    auto group = file.resource(MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */, 1);
    ASSERT_GE(group.size(), 6u);
    WORD type = 0, count = 0;
    std::memcpy(&type, group.data() + 2, 2);
    std::memcpy(&count, group.data() + 4, 2);
    EXPECT_EQ(type, 1);
    ASSERT_EQ(count, std::size(kSides));
    ASSERT_EQ(group.size(), 6 + count * sizeof(GroupIconEntry));
    for (int i = 0; i < count; ++i) {
      GroupIconEntry e;
      std::memcpy(&e, group.data() + 6 + i * sizeof e, sizeof e);
      const int side = kSides[i];
      SCOPED_TRACE(side);
      EXPECT_EQ(e.width == 0 ? 256 : e.width, side);
      EXPECT_EQ(e.height == 0 ? 256 : e.height, side);
      EXPECT_EQ(e.bitCount, 32);
      auto image = file.resource(MAKEINTRESOURCEW(3) /* RT_ICON */, e.id);
      ASSERT_EQ(image.size(), e.bytes);
      // What Explorer and the taskbar do with it: an icon of that size.
      HICON icon = ::CreateIconFromResourceEx(image.data(), DWORD(image.size()), TRUE, 0x00030000, side, side,
                                              LR_DEFAULTCOLOR);
      const bool png = image.size() > 8 && std::memcmp(image.data(), "\x89PNG\r\n\x1a\n", 8) == 0;
      if (png) {
        // The large size is the drawn picture itself: pixel for pixel the
        // PNG the tray is made from (so that PNG is what the program draws).
        auto fromIcon = tray::decodePNG(image);
        auto embedded = tray::decodePNG(tray::embeddedIconPNG());
        ASSERT_TRUE(fromIcon && embedded);
        EXPECT_EQ(fromIcon->width, 256);
        EXPECT_TRUE(fromIcon->rgba == embedded->rgba);
        if (icon) ::DestroyIcon(icon);  // Wine reads PNG icons only when built with PNG support
        continue;
      }
      ASSERT_NE(icon, nullptr) << "the system cannot make an icon of it";
      ICONINFO ii{};
      ASSERT_TRUE(::GetIconInfo(icon, &ii));
      BITMAP bm{};
      ::GetObjectW(ii.hbmColor, sizeof bm, &bm);
      EXPECT_EQ(bm.bmWidth, side);
      EXPECT_EQ(bm.bmHeight, side);
      if (ii.hbmColor) ::DeleteObject(ii.hbmColor);
      if (ii.hbmMask) ::DeleteObject(ii.hbmMask);
      ::DestroyIcon(icon);
      // Transparent corners, an opaque middle.
      BITMAPINFOHEADER h;
      std::memcpy(&h, image.data(), sizeof h);
      const auto* px = image.data() + h.biSize;  // BGRA, bottom row first
      auto alpha = [&](int x, int y) { return px[((side - 1 - y) * side + x) * 4 + 3]; };
      EXPECT_EQ(alpha(0, 0), 0);
      EXPECT_EQ(alpha(side - 1, side - 1), 0);
      EXPECT_EQ(alpha(side / 2, side / 2), 255);
    }
  }
}

TEST(ExecutableFiles, TheBridgeIsItsEventSourcesMessageFile) {
  // The Event Viewer formats an event of the source "Dravon Sidecar" from
  // the message table of the file the source names (dravon-sidecar.exe):
  // every event number must give back the text it was written with.
  OPEN_OR_FAIL(file, kBuilt[0]);
  ASSERT_FALSE(file.resource(MAKEINTRESOURCEW(11), 1).empty()) << "no message table";
  const wchar_t* text = L"server failed: listen tcp :9096: bind: (10048) \u2014 SIDECAR_PORT is 9096";
  for (DWORD id = 1; id <= 5; ++id) {
    SCOPED_TRACE(id);
    DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(text)};
    wchar_t* out = nullptr;
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                               file.module, id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                               reinterpret_cast<LPWSTR>(&out), 0, reinterpret_cast<va_list*>(args));
    ASSERT_GT(n, 0u) << "event " << id << " has no message: " << ::GetLastError();
    std::wstring got(out, n);
    ::LocalFree(out);
    while (!got.empty() && (got.back() == L'\n' || got.back() == L'\r')) got.pop_back();
    EXPECT_EQ(got, text);
  }
}

TEST(ExecutableFiles, CarryTheManifest) {
  const char* wanted[] = {
      "level=\"asInvoker\"",
      "uiAccess=\"false\"",
      "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // Windows 7
      "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // 8
      "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // 8.1
      "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // 10 and 11
      ">true/pm</dpiAware>",
      ">PerMonitorV2, PerMonitor</dpiAwareness>",
  };
  const std::string version = std::string("version=\"") + kVersion + ".0\"";
  for (const auto& b : kBuilt) {
    SCOPED_TRACE(win::narrow(b.name));
    OPEN_OR_FAIL(file, b);
    auto bytes = file.resource(MAKEINTRESOURCEW(24) /* RT_MANIFEST */, 1);
    ASSERT_FALSE(bytes.empty()) << "no manifest (resource 1 of type 24)";
    const std::string manifest(bytes.begin(), bytes.end());
    for (const char* w : wanted) EXPECT_NE(manifest.find(w), std::string::npos) << w;
    EXPECT_NE(manifest.find(version), std::string::npos) << version;
    // The code converts every path and text itself.
    EXPECT_EQ(manifest.find("<activeCodePage"), std::string::npos);
  }
}

}  // namespace
#endif  // _WIN32
