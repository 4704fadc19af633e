// The system layer of the Windows build: the "Zone.Identifier" stream, registry
// reads, netsh without a window, starts with administrator rights through the
// shell ("runas") and opening addresses with the shell ("open").
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "base/os_process.h"
#include "base/win32_text.h"
#include "checks/system.h"

namespace checks {

namespace {

using base::win32::narrow;
using base::win32::widen;

constexpr const char* kZoneStream = ":Zone.Identifier";

bool isAbsolute(const std::wstring& dir) {
  return (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) ||
         (dir.size() >= 2 && (dir[0] == L'\\' || dir[0] == L'/') && (dir[1] == L'\\' || dir[1] == L'/'));
}

// The full path of a program: a name with a folder stays as it is; a bare name is
// looked for in the absolute folders of %PATH%, in their order, and never in the
// current folder or beside this program (where the shell would look first, so that
// a planted "netsh.exe" would be started with administrator rights). Empty when it
// is not found.
std::wstring resolveProgram(const std::string& program) {
  std::wstring name = widen(program);
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
  DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n == 0) return {};
  std::wstring path(n, L'\0');
  path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), n));
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (!isAbsolute(dir)) continue;  // a relative folder would be the current one again
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    std::wstring candidate = dir + name;
    DWORD attr = ::GetFileAttributesW(candidate.c_str());
    if (attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
  }
  return {};
}

// What ShellExecute's result below 33 means, as the Win32 code ShellExecuteEx
// would set for it.
DWORD shellExecuteError(INT_PTR r) {
  switch (r) {
    case 0: return ERROR_OUTOFMEMORY;
    case SE_ERR_SHARE: return ERROR_SHARING_VIOLATION;
    case SE_ERR_ASSOCINCOMPLETE:
    case SE_ERR_NOASSOC: return ERROR_NO_ASSOCIATION;
    case SE_ERR_DDETIMEOUT:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDEBUSY: return ERROR_DDE_FAIL;
    case SE_ERR_DLLNOTFOUND: return ERROR_DLL_NOT_FOUND;
    default: return static_cast<DWORD>(r);  // 2, 3, 5, 8, 11: Win32 codes already
  }
}

// shell32.dll from the Windows system folder only, loaded once on first use.
struct Shell {
  decltype(&ShellExecuteExW) executeEx = nullptr;
  decltype(&ShellExecuteW) execute = nullptr;
  DWORD loadError = 0;
};

const Shell& shell() {
  static const Shell s = [] {
    Shell out;
    HMODULE lib = ::LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!lib) {
      out.loadError = ::GetLastError();
      return out;
    }
    out.executeEx = reinterpret_cast<decltype(&ShellExecuteExW)>(
        reinterpret_cast<void*>(::GetProcAddress(lib, "ShellExecuteExW")));
    out.execute =
        reinterpret_cast<decltype(&ShellExecuteW)>(reinterpret_cast<void*>(::GetProcAddress(lib, "ShellExecuteW")));
    if (!out.executeEx || !out.execute) out.loadError = ::GetLastError();
    return out;
  }();
  return s;
}

HKEY rootKey(RegRoot root) { return root == RegRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

class WindowsSystem final : public System {
 public:
  bool streamExists(const std::string& file) override {
    return ::GetFileAttributesW(widen(file + kZoneStream).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  // A file without the stream has nothing to remove; a missing file is an error.
  base::Result<void> removeStream(const std::string& file) override {
    if (::DeleteFileW(widen(file + kZoneStream).c_str())) return {};
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND && ::GetFileAttributesW(widen(file).c_str()) != INVALID_FILE_ATTRIBUTES) return {};
    return base::fail(base::win32::error("remove", file + kZoneStream, err));
  }

  std::string regValue(RegRoot root, const std::string& keyPath) override {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(rootKey(root), widen(keyPath).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return "";
    std::string out;
    DWORD type = 0, size = 0;
    if (::RegQueryValueExW(key, L"Value", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
      // One character more than asked for: a stored text need not end in a NUL.
      std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
      DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
      if (::RegQueryValueExW(key, L"Value", nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) ==
              ERROR_SUCCESS &&
          (type == REG_SZ || type == REG_EXPAND_SZ)) {
        buf.resize(got / sizeof(wchar_t));
        while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
        out = narrow(buf);
      }
    }
    ::RegCloseKey(key);
    return out;
  }

  bool hasFirewall() const override { return true; }

  base::Result<int> runWait(const std::string& program, const std::vector<std::string>& args) override {
    std::wstring exe = resolveProgram(program);
    if (exe.empty()) return base::fail(base::win32::error("start", program, ERROR_FILE_NOT_FOUND));
    std::vector<std::string> argv{narrow(exe)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::wstring cmd = widen(base::windowsCommandLine(argv));
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                          &pi))
      return base::fail(base::win32::lastError("start", program));
    ::CloseHandle(pi.hThread);
    base::Result<int> result = 0;
    DWORD code = 0;
    if (::WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0)
      result = base::fail(base::win32::lastError("wait", program));
    else if (::GetExitCodeProcess(pi.hProcess, &code))
      result = static_cast<int>(code);
    else
      result = base::fail(base::win32::lastError("exit code", program));
    ::CloseHandle(pi.hProcess);
    return result;
  }

  ElevatedOutcome startElevated(const std::string& program, const std::string& params,
                                std::chrono::milliseconds wait) override {
    const Shell& sh = shell();
    if (!sh.executeEx) return {.kind = ElevatedOutcome::Kind::failed, .error = base::win32::message(sh.loadError)};
    std::wstring file = resolveProgram(program);
    if (file.empty()) return {.kind = ElevatedOutcome::Kind::failed, .error = base::win32::message(ERROR_FILE_NOT_FOUND)};
    std::wstring parameters = widen(params);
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
      DWORD err = ::GetLastError();
      if (err == ERROR_CANCELLED) return {.kind = ElevatedOutcome::Kind::declined};
      return {.kind = ElevatedOutcome::Kind::failed, .error = base::win32::message(err)};
    }
    if (!sei.hProcess) return {.kind = ElevatedOutcome::Kind::done};
    ElevatedOutcome out{.kind = ElevatedOutcome::Kind::done};
    DWORD code = 0;
    if (::WaitForSingleObject(sei.hProcess, static_cast<DWORD>(wait.count())) != WAIT_OBJECT_0)
      out.kind = ElevatedOutcome::Kind::timeout;
    else if (::GetExitCodeProcess(sei.hProcess, &code))
      out = {.kind = ElevatedOutcome::Kind::exited, .exitCode = code};
    ::CloseHandle(sei.hProcess);
    return out;
  }

  base::Result<void> openURI(const std::string& address) override {
    const Shell& sh = shell();
    if (!sh.execute) return base::fail(base::win32::error("ShellExecute", address, sh.loadError));
    std::wstring uri = widen(address);
    INT_PTR r = reinterpret_cast<INT_PTR>(sh.execute(nullptr, L"open", uri.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (r > 32) return {};
    return base::fail(base::win32::error("ShellExecute", address, shellExecuteError(r)));
  }
};

}  // namespace

System& hostSystem() {
  static WindowsSystem sys;
  return sys;
}

}  // namespace checks
