#include "base/os_process.h"

#include <algorithm>
#include <bit>

#include <windows.h>

#include "base/mutex.h"
#include "base/text.h"
#include "base/win32_text.h"

namespace base {
namespace {

// A HANDLE closed at the end of its life.
struct OwnedHandle {
  HANDLE h = nullptr;
  explicit OwnedHandle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~OwnedHandle() {
    if (h) ::CloseHandle(h);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
};

class Win32Process : public Process {
 public:
  explicit Win32Process(HANDLE process) : process_(process) {}
  ~Win32Process() override { ::CloseHandle(process_); }

  Result<ExitStatus> Wait(const Context& ctx) override {
    Lock lk(mu_);
    if (done_) return result_;
    OwnedHandle ended(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!ended.h) return fail(win32::lastError("wait", "CreateEventW"));
    DWORD woke;
    {
      Registration reg = ctx.onDone([h = ended.h] { ::SetEvent(h); });
      HANDLE both[2] = {process_, ended.h};
      woke = ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
    }
    if (woke == WAIT_OBJECT_0 + 1 && ::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return fail(*ctx.err());
    if (woke == WAIT_FAILED) return fail(win32::lastError("wait", "WaitForMultipleObjects"));
    DWORD code = 0;
    done_ = true;
    if (!::GetExitCodeProcess(process_, &code)) result_ = fail(win32::lastError("wait", "GetExitCodeProcess"));
    else result_ = ExitStatus{static_cast<int>(code), 0};
    return result_;
  }

 private:
  Mutex mu_;
  const HANDLE process_;
  bool done_ VK_GUARDED_BY(mu_) = false;
  Result<ExitStatus> result_ VK_GUARDED_BY(mu_);
};

// The environment block: UTF-16 entries sorted by name without letter case (as
// the system keeps them), each ended by a NUL, and one NUL more at the end.
std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  for (const auto& e : env) entries.push_back(win32::widen(e));
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    std::wstring_view na(a.data(), a.find(L'=', 1) == std::wstring::npos ? a.size() : a.find(L'=', 1));
    std::wstring_view nb(b.data(), b.find(L'=', 1) == std::wstring::npos ? b.size() : b.find(L'=', 1));
    return ::CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(), static_cast<int>(nb.size()),
                                  TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// The process and thread handles of a started program.
struct Started {
  PROCESS_INFORMATION pi{};
};

// Starts the program with its standard handles on NUL, or its output and error on
// out: the only handles it inherits.
Result<Started> create(const wchar_t* application, const std::vector<std::string>& argv, DWORD flags,
                       const std::wstring* envBlock, const std::string& workDir, HANDLE out = nullptr) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                OPEN_EXISTING, 0, nullptr));
  if (!nul.h) return fail(win32::lastError("start", "NUL"));

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return fail(win32::lastError("start", argv[0]));
  struct Cleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~Cleanup() { ::DeleteProcThreadAttributeList(a); }
  } cleanup{attrs};
  // Only these handles are inherited, whatever else of ours is inheritable.
  HANDLE inherit[2] = {nul.h, out};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                   (out ? 2 : 1) * sizeof(HANDLE), nullptr, nullptr))
    return fail(win32::lastError("start", argv[0]));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.h;
  si.StartupInfo.hStdOutput = si.StartupInfo.hStdError = out ? out : nul.h;
  si.lpAttributeList = attrs;

  std::wstring cmd = win32::widen(windowsCommandLine(argv));
  std::wstring dir = win32::widen(workDir);
  Started s;
  if (!::CreateProcessW(application, cmd.data(), nullptr, nullptr, TRUE,
                        flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                        envBlock ? const_cast<wchar_t*>(envBlock->data()) : nullptr,
                        workDir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &s.pi))
    return fail(win32::lastError(application ? "start" : "starten", argv[0]));
  ::CloseHandle(s.pi.hThread);
  return s;
}

}  // namespace

Result<std::shared_ptr<Process>> startProcess(const std::vector<std::string>& argv, const std::string& workDir,
                                              const std::vector<std::string>& env) {
  if (argv.empty()) return fail("velkran: kein Programm angegeben");
  std::wstring program = win32::widen(argv[0]);
  std::wstring block = environmentBlock(env);
  // A process group of its own, apart from the client's console group.
  TRY(s, create(program.c_str(), argv, CREATE_NEW_PROCESS_GROUP, &block, workDir));
  return std::make_shared<Win32Process>(s.pi.hProcess);
}

Result<void> showFolder(const std::string& dir) {
  // Searched for as the system searches: explorer.exe lies in the Windows folder.
  TRY(s, create(nullptr, {"explorer.exe", dir}, 0, nullptr, ""));
  ::CloseHandle(s.pi.hProcess);
  return {};
}

Result<std::string> programOutput(const std::vector<std::string>& argv, size_t limit) {
  if (argv.empty()) return fail("velkran: kein Programm angegeben");
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return fail(win32::lastError("pipe", argv[0]));
  OwnedHandle reader(readEnd);
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  std::wstring program = win32::widen(argv[0]);
  auto s = create(program.c_str(), argv, CREATE_NO_WINDOW, nullptr, "", writeEnd);
  ::CloseHandle(writeEnd);  // the reads below end when the program's copy closes
  if (!s) return fail(s.error());
  OwnedHandle process(s->pi.hProcess);
  std::string text;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0)
    if (text.size() < limit) text.append(buf, std::min(static_cast<size_t>(n), limit - text.size()));
  ::WaitForSingleObject(process.h, INFINITE);
  return text;
}

int usableCores() {
  DWORD_PTR mine = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &mine, &system) && mine != 0)
    return std::popcount(static_cast<unsigned long long>(mine));
  return std::max(static_cast<int>(::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)), 1);
}

}  // namespace base
