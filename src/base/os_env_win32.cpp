// The environment through the wide Win32 calls: the narrow ones go through the
// ANSI code page.
#include "base/os_env.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>
#include <shellapi.h>

#include "base/win32_text.h"

namespace base {

std::optional<std::string> getEnv(std::string_view name) {
  std::wstring wname = win32::widen(name);
  std::wstring buf(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) return win32::narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

void setEnv(std::string_view name, const std::optional<std::string>& value) {
  std::wstring n = win32::widen(name);
  std::wstring v = value ? win32::widen(*value) : std::wstring();
  // The C library's copy (getenv, tzset) and the system's (GetEnvironmentVariableW,
  // started programs); an empty value removes the variable from the first.
  ::_wputenv_s(n.c_str(), v.c_str());
  ::SetEnvironmentVariableW(n.c_str(), value ? v.c_str() : nullptr);
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* p = block; *p;) {
    std::wstring_view entry(p);
    // Entries such as "=C:=C:\..." keep the working folder of each drive; they
    // are the system's, not variables.
    if (entry.front() != L'=') out.push_back(win32::narrow(entry));
    p += entry.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

bool envNamesEqual(std::string_view a, std::string_view b) { return envNamesEqualIgnoringCase(a, b); }

std::vector<std::string> programArgs(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wargv) return out;
  for (int i = 0; i < n; i++) out.push_back(win32::narrow(wargv[i]));
  ::LocalFree(wargv);
  return out;
}

void rawUtf8Output() {
  ::SetConsoleOutputCP(CP_UTF8);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

}  // namespace base
