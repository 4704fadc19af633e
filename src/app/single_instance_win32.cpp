// The single instance on Windows: the lock is a file in the runtime folder held
// open without sharing (it goes with the process), the channel a named pipe whose
// name is made from the user and the lock's path, that only this user may open, that no other
// computer may reach, and whose first instance is ours.
#include "app/single_instance.h"
#include "app/single_instance_win32.h"

#include <windows.h>
#include <sddl.h>

#include <chrono>
#include <cstdint>

#include "base/state_file.h"
#include "base/os_env.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/utf8_path.h"
#include "base/win32_text.h"

namespace app {

namespace {

using namespace std::chrono_literals;
using base::win32::widen;

}  // namespace

std::wstring pipeName(const std::string& lockPath, const std::wstring& userSid) {
  // FNV-1a over the user and the path without letter case: another user's
  // instance listens under another name, whatever its folder.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](unsigned char c) { h = (h ^ c) * 1099511628211ull; };
  for (wchar_t c : userSid) {
    mix(static_cast<unsigned char>(c & 0xff));
    mix(static_cast<unsigned char>(c >> 8));
  }
  mix(0);
  for (char c : base::toLowerASCII(lockPath)) mix(static_cast<unsigned char>(c));
  wchar_t buf[64];
  ::swprintf(buf, 64, L"\\\\.\\pipe\\velkran-%016llx", static_cast<unsigned long long>(h));
  return buf;
}

namespace {

// The SID of the user the process runs as, in its text form, or empty.
std::wstring userSidOf(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return L"";
  alignas(TOKEN_USER) unsigned char buf[256];
  DWORD len = 0;
  bool ok = ::GetTokenInformation(token, TokenUser, buf, sizeof buf, &len);
  ::CloseHandle(token);
  wchar_t* sid = nullptr;
  if (!ok || !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &sid)) return L"";
  std::wstring out = sid;
  ::LocalFree(sid);
  return out;
}

}  // namespace

std::wstring currentUserSid() { return userSidOf(::GetCurrentProcess()); }

bool pipeServerIs(void* pipe, const std::wstring& userSid) {
  ULONG pid = 0;
  if (userSid.empty() || !::GetNamedPipeServerProcessId(static_cast<HANDLE>(pipe), &pid)) return false;
  HANDLE server = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!server) return false;
  const std::wstring owner = userSidOf(server);
  ::CloseHandle(server);
  return !owner.empty() && ::CompareStringOrdinal(owner.c_str(), -1, userSid.c_str(), -1, TRUE) == CSTR_EQUAL;
}

namespace {

// A security descriptor that lets only the running user open the pipe.
struct UserOnly {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~UserOnly() {
    if (sd) ::LocalFree(sd);
  }
};

bool userOnly(const std::wstring& sid, UserOnly& out) {
  std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
  return ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &out.sd, nullptr);
}

// One read or write on an overlapped handle, given up after the limit (or when
// stop is set).
bool transfer(HANDLE h, bool write, void* data, DWORD size, DWORD& done, std::chrono::milliseconds limit,
              HANDLE stop = nullptr) {
  OVERLAPPED ov{};
  ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent) return false;
  BOOL ok = write ? ::WriteFile(h, data, size, nullptr, &ov) : ::ReadFile(h, data, size, nullptr, &ov);
  bool result = false;
  if (ok || ::GetLastError() == ERROR_IO_PENDING) {
    HANDLE both[2] = {ov.hEvent, stop};
    DWORD w = ::WaitForMultipleObjects(stop ? 2 : 1, both, FALSE, static_cast<DWORD>(limit.count()));
    if (w != WAIT_OBJECT_0) ::CancelIoEx(h, &ov);
    result = ::GetOverlappedResult(h, &ov, &done, TRUE) && w == WAIT_OBJECT_0;
  }
  ::CloseHandle(ov.hEvent);
  return result;
}

std::string readLine(HANDLE h, std::chrono::milliseconds limit, HANDLE stop = nullptr) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (out.size() < kMaxHandover && out.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    DWORD n = 0;
    if (left <= 0ms || !transfer(h, false, buf, sizeof buf, n, left, stop) || n == 0) break;
    out.append(buf, n);
  }
  return out;
}

bool writeAll(HANDLE h, std::string s, std::chrono::milliseconds limit) {
  DWORD n = 0;
  return transfer(h, true, s.data(), static_cast<DWORD>(s.size()), n, limit) && n == s.size();
}

}  // namespace

struct SingleInstance::Channel {
  std::string lockPath;
  std::wstring pipe;
  std::wstring sid;  // the user's, whose instance the pipe must belong to
  HANDLE lock = INVALID_HANDLE_VALUE;
  HANDLE listener = INVALID_HANDLE_VALUE;  // the pipe's one instance, ours
  HANDLE wake = nullptr;                   // set by stop
  ~Channel() {
    if (listener != INVALID_HANDLE_VALUE) ::CloseHandle(listener);
    if (wake) ::CloseHandle(wake);
    if (lock != INVALID_HANDLE_VALUE) ::CloseHandle(lock);
  }
};

SingleInstance::SingleInstance() : ch_(std::make_unique<Channel>()) {}

bool SingleInstance::primary() const { return ch_->lock != INVALID_HANDLE_VALUE; }

std::string defaultRuntimeDir() {
  std::string local = base::getEnv("LOCALAPPDATA").value_or("");
  if (!base::winIsAbs(local)) return "";
  return base::winClean(local + "\\Velkran\\laufzeit");
}

base::Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::string& appID,
                                                                      const std::string& runtimeDir) {
  std::unique_ptr<SingleInstance> s(new SingleInstance());
  s->dir_ = runtimeDir.empty() ? defaultRuntimeDir() : runtimeDir;
  if (s->dir_.empty()) return base::fail("Kein Ordner für die Sperre der laufenden Instanz: %LocalAppData% ist nicht gesetzt.");
  if (auto made = base::makeDirs(base::pathFromUtf8(s->dir_), 0700); !made) return base::fail(unusableFolder(s->dir_, made.error()));
  Channel& ch = *s->ch_;
  ch.lockPath = s->dir_ + "\\" + appID + ".lock";
  const std::wstring sid = currentUserSid();
  if (sid.empty()) return base::fail(unusableFolder(s->dir_, base::win32::lastError("token", "user")));
  ch.pipe = pipeName(ch.lockPath, sid);
  ch.sid = sid;
  HANDLE lock = ::CreateFileW(widen(ch.lockPath).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (lock == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    if (err == ERROR_SHARING_VIOLATION) return s;  // another instance runs
    return base::fail(unusableFolder(s->dir_, base::win32::error("open", ch.lockPath, err)));
  }
  ch.lock = lock;
  UserOnly sec;
  if (!userOnly(sid, sec)) return base::fail(unusableFolder(s->dir_, base::win32::lastError("pipe", "security")));
  SECURITY_ATTRIBUTES sa{sizeof sa, sec.sd, FALSE};
  ch.listener = ::CreateNamedPipeW(ch.pipe.c_str(),
                                   PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   4096, 4096, 0, &sa);
  if (ch.listener == INVALID_HANDLE_VALUE)
    return base::fail(unusableFolder(s->dir_, base::win32::lastError("pipe", base::win32::narrow(ch.pipe))));
  ch.wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ch.wake) return base::fail(unusableFolder(s->dir_, base::win32::lastError("event", ch.lockPath)));
  return s;
}

void SingleInstance::stop() {
  if (thread_.joinable()) {
    ::SetEvent(ch_->wake);
    thread_.join();
  }
}

SingleInstance::~SingleInstance() { stop(); }

base::Result<void> SingleInstance::handOver(const Handover& h) const {
  // The running instance may hold the lock a moment before it listens.
  auto end = std::chrono::steady_clock::now() + 5s;
  DWORD lastErr = 0;
  while (std::chrono::steady_clock::now() < end) {
    HANDLE p = ::CreateFileW(ch_->pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
    if (p != INVALID_HANDLE_VALUE) {
      // The pipe's name can be made by anyone on this computer: what a start
      // hands over goes only to an instance of the same user.
      if (!pipeServerIs(p, ch_->sid)) {
        ::CloseHandle(p);
        return base::fail("Die laufende Instanz gehört einem anderen Benutzer; Velkran übergibt ihr nichts.");
      }
      bool ok = writeAll(p, handoverLine(h), 5s) && readLine(p, 5s).starts_with("ok");
      ::CloseHandle(p);
      if (ok) return {};
      return base::fail("Die laufende Instanz hat nicht geantwortet.");
    }
    lastErr = ::GetLastError();
    if (lastErr == ERROR_PIPE_BUSY) ::WaitNamedPipeW(ch_->pipe.c_str(), 1000);
    else ::Sleep(50);
  }
  return base::fail(base::win32::error("connect", base::win32::narrow(ch_->pipe), lastErr));
}

void SingleInstance::listen(Callback fn) {
  if (!primary() || thread_.joinable()) return;
  thread_ = std::thread([this, fn = std::move(fn)] { loop(fn); });
}

void SingleInstance::loop(Callback fn) {
  Channel& ch = *ch_;
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) return;
    bool connected = ::ConnectNamedPipe(ch.listener, &ov) || ::GetLastError() == ERROR_PIPE_CONNECTED;
    if (!connected && ::GetLastError() == ERROR_IO_PENDING) {
      HANDLE both[2] = {ov.hEvent, ch.wake};
      DWORD w = ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
      DWORD n = 0;
      if (w != WAIT_OBJECT_0) ::CancelIoEx(ch.listener, &ov);
      connected = ::GetOverlappedResult(ch.listener, &ov, &n, TRUE) && w == WAIT_OBJECT_0;
    }
    ::CloseHandle(ov.hEvent);
    if (::WaitForSingleObject(ch.wake, 0) == WAIT_OBJECT_0) return;
    if (!connected) {
      ::DisconnectNamedPipe(ch.listener);
      continue;
    }
    auto h = parseHandover(readLine(ch.listener, 2s, ch.wake));
    if (h) {
      writeAll(ch.listener, "ok\n", 2s);
      ::FlushFileBuffers(ch.listener);
    }
    ::DisconnectNamedPipe(ch.listener);
    if (h) fn(*h);
  }
}

}  // namespace app
