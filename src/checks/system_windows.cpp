// The system layer of the Windows build: the "Zone.Identifier" stream, registry
// reads, netsh without a window, starts with administrator rights through the
// shell ("runas") and opening addresses with the shell ("open").
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "checks/system.h"

namespace checks {

namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The system's text for an error code, without the line break at its end.
std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  if (text.empty()) return "Windows-Fehler " + std::to_string(code);
  return narrow(text);
}

base::Error lastError(const std::string& op) {
  DWORD code = GetLastError();
  return base::Error::sys(op + ": " + errorText(code),
                          std::error_code(static_cast<int>(code), std::system_category()));
}

// One argument quoted by the rules that the C runtime uses to split a command line.
std::wstring quoteArg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
    } else if (c == L'"') {
      out.append(slashes * 2 + 1, L'\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  out.append(slashes, L'\\');  // backslashes before the closing quote are doubled
  out += L'"';
  return out;
}

// The program's full path from the search path (%PATH%), never from the current
// folder; empty when it is not found.
std::wstring findOnPath(const std::wstring& program) {
  DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n == 0) return {};
  std::wstring path(n, L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), n));
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    // Only absolute folders: a relative one would be the current folder again.
    bool abs = (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) ||
               (dir.size() >= 2 && dir[0] == L'\\' && dir[1] == L'\\');
    if (!abs) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    std::wstring candidate = dir + program;
    DWORD attr = GetFileAttributesW(candidate.c_str());
    if (attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
  }
  return {};
}

// shell32.dll from the Windows system folder only, loaded once on first use.
struct Shell {
  decltype(&ShellExecuteExW) executeEx = nullptr;
  decltype(&ShellExecuteW) execute = nullptr;
};

const Shell& shell() {
  static const Shell s = [] {
    Shell out;
    HMODULE lib = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (lib) {
      out.executeEx = reinterpret_cast<decltype(&ShellExecuteExW)>(
          reinterpret_cast<void*>(GetProcAddress(lib, "ShellExecuteExW")));
      out.execute = reinterpret_cast<decltype(&ShellExecuteW)>(
          reinterpret_cast<void*>(GetProcAddress(lib, "ShellExecuteW")));
    }
    return out;
  }();
  return s;
}

HKEY rootKey(RegRoot root) { return root == RegRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

class WindowsSystem final : public System {
 public:
  bool streamExists(const std::string& file) override {
    return GetFileAttributesW(wide(file + ":Zone.Identifier").c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  base::Result<void> removeStream(const std::string& file) override {
    if (DeleteFileW(wide(file + ":Zone.Identifier").c_str())) return {};
    return base::fail(lastError("remove " + file + ":Zone.Identifier"));
  }

  std::string regValue(RegRoot root, const std::string& keyPath) override {
    HKEY key = nullptr;
    if (RegOpenKeyExW(rootKey(root), wide(keyPath).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return "";
    std::string out;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, L"Value", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
      std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
      DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
      if (RegQueryValueExW(key, L"Value", nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) ==
              ERROR_SUCCESS &&
          (type == REG_SZ || type == REG_EXPAND_SZ)) {
        buf.resize(got / sizeof(wchar_t));
        while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
        out = narrow(buf);
      }
    }
    RegCloseKey(key);
    return out;
  }

  bool hasFirewall() const override { return true; }

  base::Result<int> runWait(const std::string& program, const std::vector<std::string>& args) override {
    std::wstring exe = findOnPath(wide(program));
    if (exe.empty()) return base::fail("velkran: " + program + " nicht gefunden");
    std::wstring cmd = quoteArg(exe);
    for (const auto& a : args) cmd += L" " + quoteArg(wide(a));
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi))
      return base::fail(lastError("start " + program));
    CloseHandle(pi.hThread);
    base::Result<int> result = base::fail(base::Error::plain("velkran: " + program + ": kein Exit-Code"));
    DWORD code = 0;
    if (WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0)
      result = base::fail(lastError("wait " + program));
    else if (GetExitCodeProcess(pi.hProcess, &code))
      result = static_cast<int>(code);
    CloseHandle(pi.hProcess);
    return result;
  }

  ElevatedOutcome startElevated(const std::string& program, const std::string& params,
                                std::chrono::milliseconds wait) override {
    const Shell& sh = shell();
    if (!sh.executeEx) return {.kind = ElevatedOutcome::Kind::failed, .error = errorText(GetLastError())};
    std::wstring file = wide(program), parameters = wide(params);
    SHELLEXECUTEINFOW sei{};
    sei.cbSize = sizeof(sei);
    sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;  // 0x140
    sei.hwnd = nullptr;
    sei.lpVerb = L"runas";
    sei.lpFile = file.c_str();
    sei.lpParameters = parameters.c_str();
    sei.lpDirectory = nullptr;
    sei.nShow = 0;
    if (!sh.executeEx(&sei)) {
      DWORD err = GetLastError();
      if (err == ERROR_CANCELLED) return {.kind = ElevatedOutcome::Kind::declined};
      return {.kind = ElevatedOutcome::Kind::failed, .error = errorText(err)};
    }
    if (!sei.hProcess) return {.kind = ElevatedOutcome::Kind::done};
    ElevatedOutcome out{.kind = ElevatedOutcome::Kind::done};
    DWORD code = 0;
    if (WaitForSingleObject(sei.hProcess, static_cast<DWORD>(wait.count())) != WAIT_OBJECT_0)
      out.kind = ElevatedOutcome::Kind::timeout;
    else if (GetExitCodeProcess(sei.hProcess, &code))
      out = {.kind = ElevatedOutcome::Kind::exited, .exitCode = code};
    CloseHandle(sei.hProcess);
    return out;
  }

  base::Result<void> openURI(const std::string& address) override {
    const Shell& sh = shell();
    if (!sh.execute) return base::fail(lastError("shell32.dll"));
    std::wstring uri = wide(address);
    HINSTANCE r = sh.execute(nullptr, L"open", uri.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (reinterpret_cast<INT_PTR>(r) > 32) return {};
    return base::fail(lastError("ShellExecute " + address));
  }
};

}  // namespace

System& hostSystem() {
  static WindowsSystem sys;
  return sys;
}

}  // namespace checks
