#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/fake_shell.h"
#include "app/handovers.h"
#include "app/single_instance.h"
#include "app/startup.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::Handover;
using app::SingleInstance;
using testsupport::TempDir;
using testsupport::ScopedEnv;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

using apptest::Received;

TEST(SingleInstance, SecondStartHandsItsArgumentsToTheFirst) {
  TempDir tmp;
  auto dir = (tmp / "run").string();
  auto first = SingleInstance::acquire("test.app", dir);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE((*first)->primary());
  EXPECT_EQ(modeOf(dir), 0700u);
  Received rx;
  (*first)->listen(rx.callback());

  auto second = SingleInstance::acquire("test.app", dir);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE((*second)->primary());
  ASSERT_TRUE((*second)->handOver({{"--egal", "zwei wörter"}, "/home/ana"}));
  ASSERT_TRUE(testsupport::eventually([&] { return rx.count() == 1; }));
  EXPECT_EQ(rx.got[0].Args, (std::vector<std::string>{"--egal", "zwei wörter"}));
  EXPECT_EQ(rx.got[0].Dir, "/home/ana");

  // Another application id is another instance.
  auto other = SingleInstance::acquire("other.app", dir);
  ASSERT_TRUE(other);
  EXPECT_TRUE((*other)->primary());
}

// Sends the text on the instance's socket as a second start would, and reads the
// answer until the other side closes.
std::string sendRaw(const std::string& sockPath, const std::string& text) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket failed";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sockPath.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  for (size_t at = 0; at < text.size();) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

// A message nested tens of thousands deep, within the size that the listener
// reads, is refused like any damaged one; the first instance lives on and takes
// the next start's arguments.
TEST(SingleInstance, DeepMessageIsRefusedAndTheListenerLivesOn) {
  TempDir tmp;
  auto dir = (tmp / "run").string();
  auto first = SingleInstance::acquire("test.app", dir);
  ASSERT_TRUE(first) << first.error().message();
  Received rx;
  (*first)->listen(rx.callback());

  for (const char* key : {"args", "dir", "x"}) {
    std::string deep = std::string(R"({")") + key + R"(":)" + std::string(120000, '[') + std::string(120000, ']') +
                       R"(,"args":[],"dir":"/tief"})" + "\n";
    ASSERT_LT(deep.size(), 256u * 1024);
    EXPECT_EQ(sendRaw(dir + "/test.app.sock", deep), "") << key;
  }

  auto second = SingleInstance::acquire("test.app", dir);
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->handOver({{"--weiter"}, "/home/ana"}));
  ASSERT_TRUE(testsupport::eventually([&] { return rx.count() == 1; }));
  EXPECT_EQ(rx.got[0].Args, (std::vector<std::string>{"--weiter"}));
}

TEST(SingleInstance, FolderIsMadePrivateAndALinkIsRefused) {
  TempDir tmp;
  fs::create_directories(tmp / "offen");
  fs::permissions(tmp / "offen", fs::perms(0755));
  auto s = SingleInstance::acquire("test.app", (tmp / "offen").string());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(modeOf(tmp / "offen"), 0700u);
  EXPECT_EQ(modeOf(tmp / "offen" / "test.app.sock") & 0077, 0u);

  fs::create_directories(tmp / "ziel");
  fs::create_directory_symlink(tmp / "ziel", tmp / "link");
  auto viaLink = SingleInstance::acquire("test.app", (tmp / "link").string());
  ASSERT_FALSE(viaLink);
  EXPECT_NE(viaLink.error().message().find("kein eigener Ordner"), std::string::npos) << viaLink.error().message();
}

TEST(SingleInstance, SocketOfAKilledInstanceDoesNotBlockTheNextStart) {
  TempDir tmp;
  auto dir = (tmp / "run").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto s = SingleInstance::acquire("test.app", dir);
    char ok = s && (*s)->primary() ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(fs::exists(fs::path(dir) / "test.app.sock"));  // left behind

  apptest::nextStartTakesHandovers(dir, {{}, "/"});
}

// Without a runtime folder the lock goes to a folder of the user's own, never to
// a shared one that another account could have taken first.
TEST(SingleInstance, WithoutARuntimeFolderTheLockLivesInTheUsersCacheFolder) {
  TempDir tmp;
  const std::string run = (tmp / "run").string(), cache = (tmp / "cache").string(), home = (tmp / "home").string();
  struct Case {
    const char* name;
    const char *runtime, *cacheHome, *homeDir;
    std::string want;
  } cases[] = {
      {"runtime folder", run.c_str(), cache.c_str(), home.c_str(), run + "/velkran"},
      {"no runtime folder", nullptr, cache.c_str(), home.c_str(), cache + "/Velkran/laufzeit"},
      {"relative runtime folder", "run", cache.c_str(), home.c_str(), cache + "/Velkran/laufzeit"},
      {"empty runtime folder", "", nullptr, home.c_str(), home + "/.cache/Velkran/laufzeit"},
      {"relative cache folder", nullptr, "cache", home.c_str(), home + "/.cache/Velkran/laufzeit"},
      {"nothing at all", nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime), cacheHome("XDG_CACHE_HOME", c.cacheHome),
        homeDir("HOME", c.homeDir);
    EXPECT_EQ(app::defaultRuntimeDir(), c.want);
    auto first = SingleInstance::acquire("test.app");
    if (c.want.empty()) {
      ASSERT_FALSE(first);
      EXPECT_NE(first.error().message().find("$HOME"), std::string::npos) << first.error().message();
      continue;
    }
    EXPECT_TRUE(first) << first.error().message();
    if (!first) continue;
    EXPECT_TRUE((*first)->primary());
    EXPECT_EQ((*first)->folder(), c.want);
    EXPECT_EQ(modeOf(c.want), 0700u);
    // The folders made above it are private too.
    if (!c.runtime || *c.runtime != '/') {
      EXPECT_EQ(modeOf(fs::path(c.want).parent_path()), 0700u);
    }
    auto second = SingleInstance::acquire("test.app");
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE((*second)->primary());
  }
}

// Standard error of the calls in fn, as one text.
template <class F>
std::string stderrOf(const fs::path& file, F fn) {
  std::fflush(stderr);
  int saved = ::dup(2);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  fn();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  return testsupport::readText(file);
}

// A lock folder that is not ours refuses the start with one line that names the
// program once.
TEST(SingleInstance, ForeignLockFolderRefusesTheStartWithOneLine) {
  TempDir tmp;
  ScopedEnv runtime("XDG_RUNTIME_DIR", (tmp / "run").string()), config("XDG_CONFIG_HOME", (tmp / "cfg").string());
  fs::create_directories(tmp / "run");
  fs::create_directories(tmp / "fremd");
  fs::create_directory_symlink(tmp / "fremd", tmp / "run" / "velkran");
  char prog[] = "velkran";
  char* argv[] = {prog, nullptr};
  bool windowRan = false;
  int code = -1;
  std::string err = stderrOf(tmp / "stderr", [&] {
    code = app::runMain(1, argv, [&](app::App&, app::SingleInstance&, const app::WindowOptions&) {
      windowRan = true;
      return base::Result<void>();
    });
  });
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(windowRan);
  EXPECT_EQ(err, "Velkran: " + (tmp / "run" / "velkran").string() + " ist kein eigener Ordner.\n");
}

TEST(StartupErrorLine, NamesTheProgramOnce) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"kaputt", "Velkran: kaputt\n"},
      {"velkran: weder $XDG_CONFIG_HOME noch $HOME ist gesetzt", "Velkran: weder $XDG_CONFIG_HOME noch $HOME ist gesetzt\n"},
      {"Velkran: schon genannt", "Velkran: schon genannt\n"},
      {"velkran-app fehlt", "Velkran: velkran-app fehlt\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::errorLine(c.text), c.want) << c.text;
}

// The program's entry with a stand-in for the window: a second start exits 0 and
// the running window is brought forward.
TEST(SingleInstance, SecondProgramStartExitsZeroAndShowsTheFirstWindow) {
  TempDir tmp;
  ScopedEnv runtime("XDG_RUNTIME_DIR", (tmp / "run").string()), config("XDG_CONFIG_HOME", (tmp / "cfg").string()),
      data("XDG_DATA_HOME", (tmp / "data").string()), api("VELKRAN_API", "http://127.0.0.1:9/v1");
  fs::create_directories(tmp / "run");

  apptest::FakeShell ui;
  std::atomic<bool> windowOpen{false}, closeWindow{false};
  auto window = [&](app::App& a, app::SingleInstance& inst, const app::WindowOptions& opts) -> base::Result<void> {
    EXPECT_FALSE(opts.automation);
    a.setShell(&ui);
    inst.listen([&a](const Handover&) { a.secondInstance(); });
    auto [ctx, end] = base::withCancel(base::Context::background());
    a.startup(ctx);
    windowOpen = true;
    while (!closeWindow) std::this_thread::sleep_for(5ms);
    a.shutdown();
    end();
    inst.stop();
    a.setShell(nullptr);
    return {};
  };
  char prog[] = "velkran";
  char* argv[] = {prog, nullptr};
  int firstCode = -1;
  std::thread first([&] { firstCode = app::runMain(1, argv, window); });
  ASSERT_TRUE(testsupport::eventually([&] { return windowOpen.load(); }));

  bool secondRan = false;
  int secondCode = app::runMain(1, argv, [&](app::App&, app::SingleInstance&, const app::WindowOptions&) {
    secondRan = true;
    return base::Result<void>();
  });
  EXPECT_EQ(secondCode, 0);
  EXPECT_FALSE(secondRan);  // no second window
  EXPECT_TRUE(testsupport::eventually([&] {
    std::lock_guard lock(ui.mu);
    return ui.shown == 1;
  }));
  closeWindow = true;
  first.join();
  EXPECT_EQ(firstCode, 0);
}

}  // namespace
