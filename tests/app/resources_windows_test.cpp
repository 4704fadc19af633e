// The resources of the built velkran.exe, read back through the system's own
// calls: its application manifest, its version resource and its icon.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/win32_text.h"

namespace {

using base::win32::narrow;
using base::win32::widen;

struct Module {
  HMODULE h = nullptr;
  explicit Module(const std::string& path)
      : h(::LoadLibraryExW(widen(path).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~Module() {
    if (h) ::FreeLibrary(h);
  }
};

// The resource's bytes; empty when the program has none.
std::string resource(HMODULE h, LPCWSTR type, LPCWSTR name) {
  HRSRC r = ::FindResourceW(h, name, type);
  if (!r) return "";
  HGLOBAL g = ::LoadResource(h, r);
  const void* p = g ? ::LockResource(g) : nullptr;
  return p ? std::string(static_cast<const char*>(p), ::SizeofResource(h, r)) : "";
}

TEST(ProgramResources, ManifestAsksForTheInvokersRightsDpiV2CommonControls6AndNamesTheSystems) {
  Module exe(VELKRAN_PROGRAM);
  ASSERT_NE(exe.h, nullptr) << VELKRAN_PROGRAM << ": " << ::GetLastError();
  const std::string m = resource(exe.h, MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));  // RT_MANIFEST, the program's
  ASSERT_FALSE(m.empty());
  for (const char* part : {
           R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
           R"(<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true</dpiAware>)",
           R"(<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2, System</dpiAwareness>)",
           R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
           R"(publicKeyToken="6595b64144ccf1df")",
           R"(<supportedOS Id="{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"/>)",  // 7
           R"(<supportedOS Id="{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"/>)",  // 8
           R"(<supportedOS Id="{1f676c76-80e1-4239-95bb-83d0f6d0da78}"/>)",  // 8.1
           R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",  // 10 and 11
           "<description>Spiele von Velkran installieren, aktualisieren und starten</description>",
       })
    EXPECT_NE(m.find(part), std::string::npos) << part;
  // Nothing asks for more than the invoker's rights.
  EXPECT_EQ(m.find("requireAdministrator"), std::string::npos);
  EXPECT_EQ(m.find("highestAvailable"), std::string::npos);
}

TEST(ProgramResources, VersionResourceGivesTheVersionAndTheDescription) {
  const std::wstring path = widen(VELKRAN_PROGRAM);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u) << ::GetLastError();
  std::string block(size, '\0');
  ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  ASSERT_GE(len, sizeof *fixed);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(2, 0));  // 0.2
  EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(0, 0));  // .0.0
  EXPECT_EQ(fixed->dwFileVersionMS, fixed->dwProductVersionMS);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  struct Translation {
    WORD language, codePage;
  }* tr = nullptr;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&tr), &len));
  ASSERT_GE(len, sizeof *tr);
  EXPECT_EQ(tr->language, 0x0407);  // German
  EXPECT_EQ(tr->codePage, 1200);    // UTF-16
  auto text = [&](const wchar_t* key) -> std::string {
    wchar_t query[96];
    ::swprintf(query, 96, L"\\StringFileInfo\\%04x%04x\\%ls", tr->language, tr->codePage, key);
    wchar_t* value = nullptr;
    UINT n = 0;
    if (!::VerQueryValueW(block.data(), query, reinterpret_cast<void**>(&value), &n) || !value) return "<fehlt>";
    return narrow(std::wstring_view(value, ::wcsnlen(value, n)));
  };
  EXPECT_EQ(text(L"ProductVersion"), "0.2.0");
  EXPECT_EQ(text(L"FileVersion"), "0.2.0");
  EXPECT_EQ(text(L"FileDescription"), "Spiele von Velkran installieren, aktualisieren und starten");
  EXPECT_EQ(text(L"ProductName"), "Velkran");
  EXPECT_EQ(text(L"OriginalFilename"), "velkran.exe");
}

// The icon group: the four sizes, each image a PNG of its size.
TEST(ProgramResources, IconHasTheFourSizes) {
  Module exe(VELKRAN_PROGRAM);
  ASSERT_NE(exe.h, nullptr);
  const std::string group = resource(exe.h, MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(1));  // RT_GROUP_ICON
  ASSERT_GE(group.size(), 6u);
  auto u16 = [&](size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(group[at])) |
                                     static_cast<unsigned>(static_cast<unsigned char>(group[at + 1])) << 8; };
  ASSERT_EQ(u16(2), 1u);  // icons
  const unsigned count = u16(4);
  ASSERT_EQ(group.size(), 6 + 14u * count);
  std::vector<unsigned> sizes;
  for (unsigned i = 0; i < count; ++i) {
    const size_t at = 6 + 14 * i;
    const unsigned width = static_cast<unsigned char>(group[at]);
    sizes.push_back(width == 0 ? 256 : width);
    const std::string image = resource(exe.h, MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(u16(at + 12)));  // RT_ICON
    ASSERT_GT(image.size(), 24u);
    EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // The PNG's own width, big-endian after the IHDR chunk's name.
    const unsigned pngWidth = static_cast<unsigned char>(image[18]) << 8 | static_cast<unsigned char>(image[19]);
    EXPECT_EQ(pngWidth, sizes.back());
  }
  EXPECT_EQ(sizes, (std::vector<unsigned>{256, 48, 32, 16}));
}

}  // namespace
