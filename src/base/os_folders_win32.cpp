#include "base/os_folders.h"

#include <windows.h>

#include "base/os_env.h"
#include "base/paths.h"
#include "base/win32_text.h"

namespace base {

Result<std::string> dataFolder() {
  std::string dir = getEnv("APPDATA").value_or("");
  if (dir.empty()) return fail("velkran: %AppData% ist nicht gesetzt");
  return winClean(dir + "\\Velkran\\velkran-app");
}

std::string gamesFolder() {
  std::string dir = getEnv("LOCALAPPDATA").value_or("");
  if (!dir.empty()) return winClean(dir + "\\Velkran\\Spiele");
  std::string home = getEnv("USERPROFILE").value_or("");
  return winClean(home.empty() ? "AppData\\Local\\Velkran\\Spiele" : home + "\\AppData\\Local\\Velkran\\Spiele");
}

std::string homeFolder() { return getEnv("USERPROFILE").value_or(""); }

std::string hostName() {
  wchar_t buf[256];
  DWORD n = sizeof buf / sizeof buf[0];
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) return "";
  return win32::narrow(std::wstring_view(buf, n));
}

}  // namespace base
