// The single instance on Windows: the lock file held without sharing and the
// named pipe of this user.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/handovers.h"
#include "app/single_instance.h"
#include "app/single_instance_win32.h"
#include "base/utf8_path.h"
#include "base/win32_text.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using app::Handover;
using app::SingleInstance;
using testsupport::TempDir;

using apptest::Received;

// Wine's own export in ntdll: these tests run under Wine here.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

std::string runFolder(const TempDir& tmp) { return base::utf8(tmp.path() / base::pathFromUtf8("Laufzeit ä 中")); }

// The second start finds the lock taken and hands its arguments and working
// folder (names beyond ASCII among them) through the pipe to the first.
TEST(SingleInstanceWindows, SecondStartHandsItsArgumentsAndFolderToTheFirst) {
  TempDir tmp;
  const std::string dir = runFolder(tmp);
  auto first = apptest::acquired("test.app", dir, true);
  ASSERT_TRUE(first);
  Received rx;
  first->listen(rx.callback());

  // Twice: the listener takes the next start after the first.
  auto second = apptest::acquired("test.app", dir, false);
  ASSERT_TRUE(second);
  for (int i = 0; i < 2; ++i) {
    auto r = second->handOver({{"--egal", "zwei wörter 中"}, "C:\\Spiele\\Größe"});
    ASSERT_TRUE(r) << r.error().message();
  }
  ASSERT_TRUE(testsupport::eventually([&] { return rx.count() == 2; }));
  EXPECT_EQ(rx.got[1].Args, (std::vector<std::string>{"--egal", "zwei wörter 中"}));
  EXPECT_EQ(rx.got[1].Dir, "C:\\Spiele\\Größe");

  // The lock file's name without letter case is the same lock.
  EXPECT_TRUE(apptest::acquired("TEST.APP", dir, false));
  // Another application id is another instance.
  EXPECT_TRUE(apptest::acquired("other.app", dir, true));
}

// A lock file left behind by an instance that ended (or was killed) does not
// block: the lock is the open handle, which went with that process. Once the
// first instance is gone, the next start is the first again.
TEST(SingleInstanceWindows, StaleLockFileDoesNotBlockTheNextStart) {
  TempDir tmp;
  const std::string dir = runFolder(tmp);
  testsupport::writeText(base::pathFromUtf8(dir + "\\test.app.lock"), "alt");
  {
    auto s = SingleInstance::acquire("test.app", dir);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE((*s)->primary());
  }
  apptest::nextStartTakesHandovers(dir, {{}, "C:\\"});
}

// The pipe's name is made from the user and the lock file: another user's
// instance, even with the same lock path, listens under another name, and a pipe
// of that name is never what a start of ours opens.
TEST(SingleInstanceWindows, AnotherUsersPipeIsNotOurs) {
  const std::wstring me = app::currentUserSid();
  ASSERT_TRUE(me.starts_with(L"S-1-")) << base::win32::narrow(me);
  const std::string lock = "C:\\Users\\ana\\AppData\\Local\\Velkran\\laufzeit\\de.velkran.client.lock";
  const std::wstring other = L"S-1-5-21-1004336348-1177238915-682003330-1001";
  ASSERT_NE(me, other);
  EXPECT_NE(app::pipeName(lock, me), app::pipeName(lock, other));
  EXPECT_EQ(app::pipeName(lock, me), app::pipeName("c:\\users\\ANA\\appdata\\local\\velkran\\LAUFZEIT\\de.velkran.client.lock", me));
  EXPECT_TRUE(app::pipeName(lock, me).starts_with(L"\\\\.\\pipe\\velkran-"));

  // A pipe under the other user's name for our very lock file takes no handover
  // of ours and does not stop our instance.
  TempDir tmp;
  const std::string dir = runFolder(tmp);
  const std::wstring theirs = app::pipeName(dir + "\\test.app.lock", other);
  // Without waiting: its connect answers at once whether a client came.
  HANDLE squat = ::CreateNamedPipeW(theirs.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 4096, 4096,
                                    0, nullptr);
  ASSERT_NE(squat, INVALID_HANDLE_VALUE) << ::GetLastError();
  apptest::nextStartTakesHandovers(dir, {{"--meins"}, "C:\\"});
  // Nobody came to the other pipe (a client that came and went leaves ERROR_NO_DATA).
  EXPECT_FALSE(::ConnectNamedPipe(squat, nullptr));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING));
  ::CloseHandle(squat);
}

// A start hands over only to an instance of its own user: the process at the
// pipe's other end is asked for its user, and any other (or none) is refused.
TEST(SingleInstanceWindows, HandoverGoesOnlyToAPipeServedByTheSameUser) {
  const std::wstring me = app::currentUserSid();
  ASSERT_FALSE(me.empty());
  const std::wstring name = L"\\\\.\\pipe\\velkran-test-eigner-" + std::to_wstring(::GetCurrentProcessId());
  HANDLE server = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 4096, 4096,
                                     0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << ::GetLastError();
  HANDLE client = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << ::GetLastError();
  EXPECT_TRUE(app::pipeServerIs(client, me));
  std::wstring lower = me;
  for (auto& c : lower) c = static_cast<wchar_t>(::towlower(c));
  EXPECT_TRUE(app::pipeServerIs(client, lower));  // SIDs compare without letter case
  EXPECT_FALSE(app::pipeServerIs(client, L"S-1-5-21-1004336348-1177238915-682003330-1001"));
  EXPECT_FALSE(app::pipeServerIs(client, L""));
  EXPECT_FALSE(app::pipeServerIs(server, L""));
  ::CloseHandle(client);
  ::CloseHandle(server);
}

// A pipe that someone else made under our own name first is not taken over: the
// first instance refuses to start with a sentence, instead of listening beside it.
TEST(SingleInstanceWindows, PipeMadeBeforeUsUnderOurNameIsRefused) {
  if (underWine()) GTEST_SKIP() << "Wine makes a first pipe instance beside an existing pipe of that name";
  TempDir tmp;
  const std::string dir = runFolder(tmp);
  const std::wstring ours = app::pipeName(dir + "\\test.app.lock", app::currentUserSid());
  HANDLE squat = ::CreateNamedPipeW(ours.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 4, 4096, 4096, 0,
                                    nullptr);
  ASSERT_NE(squat, INVALID_HANDLE_VALUE) << ::GetLastError();
  auto first = SingleInstance::acquire("test.app", dir);
  ::CloseHandle(squat);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message().starts_with("Der Laufzeitordner " + dir + " ist nicht nutzbar: "))
      << first.error().message();
}

// Without LOCALAPPDATA there is no folder for the lock, said in one sentence.
TEST(SingleInstanceWindows, RuntimeFolderLiesInLocalAppData) {
  {
    testsupport::ScopedEnv local("LOCALAPPDATA", "C:\\Users\\ana\\AppData\\Local");
    EXPECT_EQ(app::defaultRuntimeDir(), "C:\\Users\\ana\\AppData\\Local\\Velkran\\laufzeit");
  }
  testsupport::ScopedEnv none("LOCALAPPDATA", nullptr);
  EXPECT_EQ(app::defaultRuntimeDir(), "");
  auto s = SingleInstance::acquire("test.app");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Kein Ordner für die Sperre der laufenden Instanz: %LocalAppData% ist nicht gesetzt.");
}

}  // namespace
