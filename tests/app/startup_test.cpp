#ifdef _WIN32
#include <windows.h>
#else
#include <sys/xattr.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/single_instance.h"
#include "app/startup.h"
#include "base/utf8_path.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

// The download mark of the system: the "Zone.Identifier" stream on Windows, the
// extended attribute that carries that stream's name on Linux.
#ifdef _WIN32
bool mark(const fs::path& p) {
  HANDLE h = ::CreateFileW((p.wstring() + L":Zone.Identifier").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = ::WriteFile(h, "[ZoneTransfer]\r\nZoneId=3\r\n", 26, &written, nullptr);
  ::CloseHandle(h);
  return ok;
}
bool marked(const fs::path& p) {
  return ::GetFileAttributesW((p.wstring() + L":Zone.Identifier").c_str()) != INVALID_FILE_ATTRIBUTES;
}
#else
const char kMark[] = "user.DosStream.Zone.Identifier:$DATA";
bool mark(const fs::path& p) { return ::setxattr(p.c_str(), kMark, "Z", 1, 0) == 0; }
bool marked(const fs::path& p) { return ::getxattr(p.c_str(), kMark, nullptr, 0) >= 0; }
#endif

// The version the program reports (the page, the user agent, the self-test, the
// WebDriver session) is the one project() declares, in its numbers too.
TEST(StartUp, VersionIsTheProjectVersion) {
  EXPECT_STREQ(app::kVersion, VELKRAN_PROJECT_VERSION);
  EXPECT_EQ(std::to_string(app::kVersionMajor) + "." + std::to_string(app::kVersionMinor) + "." +
                std::to_string(app::kVersionPatch),
            VELKRAN_PROJECT_VERSION);
  EXPECT_EQ(app::startConfig({}).AppVersion, VELKRAN_PROJECT_VERSION);
  EXPECT_EQ(app::selfTestOptions({}).AppVersion, VELKRAN_PROJECT_VERSION);
}

TEST(CommandLine, SelfTestOnlyAsFirstArgument) {
  struct Case {
    std::vector<std::string> args;
    bool selfTest;
    std::string platform;
  } cases[] = {
      {{"velkran", "--selbsttest"}, true, ""},
      {{"velkran", "--selbsttest", "linux", "extra"}, true, "linux"},
      {{"velkran", "x", "--selbsttest"}, false, ""},
      {{"velkran", "--selbstTest"}, false, ""},
      {{"velkran"}, false, ""},
  };
  for (const auto& c : cases) {
    auto o = app::parseCommandLine(c.args, nullptr);
    EXPECT_EQ(o.selfTest, c.selfTest) << c.args.back();
    EXPECT_EQ(o.platform, c.platform) << c.args.back();
  }
}

TEST(CommandLine, ApiFromEnvironmentTrimmed) {
  EXPECT_EQ(app::parseCommandLine({"velkran"}, "   ").api, "");
  EXPECT_EQ(app::parseCommandLine({"velkran"}, " http://127.0.0.1:8080/v1 \n").api, "http://127.0.0.1:8080/v1");
  auto cfg = app::startConfig(app::parseCommandLine({"velkran"}, "https://x/v1"));
  EXPECT_EQ(cfg.API, "https://x/v1");
  EXPECT_EQ(cfg.AppVersion, VELKRAN_PROJECT_VERSION);
  EXPECT_EQ(app::errorLine("kaputt"), "Velkran: kaputt\n");
}

// The program's after-install hook removes the download marks of what the
// package brought, and only those.
TEST(StartConfig, AfterInstallRemovesDownloadMarks) {
  testsupport::TempDir tmp;
  const fs::path game = tmp / "Spiel ä 中";
  for (auto name : {"bin/spiel.exe", "eigene.txt"}) {
    testsupport::writeText(game / name, "x");
    ASSERT_TRUE(mark(game / name)) << name;
  }
  auto cfg = app::startConfig(app::parseCommandLine({"velkran"}, nullptr));
  ASSERT_TRUE(cfg.AfterInstall);
  cfg.AfterInstall(base::utf8(game), {"bin"});
  EXPECT_FALSE(marked(game / "bin/spiel.exe"));
  EXPECT_TRUE(marked(game / "eigene.txt"));
}

// Automation only when started by the WebDriver service: its switch and the
// inspector address it sets, both.
TEST(CommandLine, AutomationOnlyUnderTheWebDriverService) {
  struct Case {
    std::vector<std::string> args;
    const char* inspector;
    bool automation;
  } cases[] = {
      {{"velkran", "--automation"}, "127.0.0.1:4444", true},
      {{"velkran", "x", "--automation"}, "127.0.0.1:4444", true},
      {{"velkran", "--automation"}, nullptr, false},
      {{"velkran", "--automation"}, "", false},
      {{"velkran"}, "127.0.0.1:4444", false},
      {{"velkran", "--Automation"}, "127.0.0.1:4444", false},
      {{"velkran", "--selbsttest", "--automation"}, "127.0.0.1:4444", false},
  };
  for (const auto& c : cases) {
    auto o = app::parseCommandLine(c.args, nullptr, c.inspector);
    EXPECT_EQ(o.automation, c.automation) << c.args.back() << " " << (c.inspector ? c.inspector : "(unset)");
  }
}

using testsupport::ScopedEnv;

// A start in folders of its own under a temporary folder, "VELKRAN_API" unset;
// the data and games folders it is to use.
struct OwnFolders {
  testsupport::TempDir tmp;
  const std::string config = base::utf8(tmp / "config"), share = base::utf8(tmp / "share");
  bool runMade = std::filesystem::create_directories(tmp / "run");
#ifdef _WIN32
  // The data folder in APPDATA, the games folder and the lock in LOCALAPPDATA.
  ScopedEnv configVar{"APPDATA", config};
  ScopedEnv dataVar{"LOCALAPPDATA", share};
  const std::string dataDir = config + "\\Velkran\\velkran-app", gamesDir = share + "\\Velkran\\Spiele";
#else
  ScopedEnv configVar{"XDG_CONFIG_HOME", config};
  ScopedEnv dataVar{"XDG_DATA_HOME", share};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", base::utf8(tmp / "run")};
  const std::string dataDir = config + "/Velkran/velkran-app", gamesDir = share + "/Velkran/Spiele";
#endif
  ScopedEnv api{"VELKRAN_API", nullptr};
};

// runMain over args, the program's name first.
int runMainWith(const std::vector<std::string>& args, const app::WindowRunner& runner) {
  return app::runMain(args, runner);
}

// WebKit opens its remote inspector by itself from these variables. When the
// window starts, they are gone unless automation is on.
TEST(StartUp, InspectorVariablesReachTheWindowOnlyUnderAutomation) {
  OwnFolders own;
  struct Case {
    std::vector<std::string> args;
    const char* server;      // WEBKIT_INSPECTOR_SERVER
    const char* httpServer;  // WEBKIT_INSPECTOR_HTTP_SERVER
    bool kept;
  } cases[] = {
      {{"velkran"}, nullptr, "127.0.0.1:19333", false},
      {{"velkran"}, "127.0.0.1:19334", "127.0.0.1:19333", false},
      {{"velkran", "--automation"}, nullptr, "127.0.0.1:19333", false},  // not started by the WebDriver service
      {{"velkran", "--automation"}, "127.0.0.1:19334", "127.0.0.1:19333", true},
  };
  for (const auto& c : cases) {
    ScopedEnv server("WEBKIT_INSPECTOR_SERVER", c.server);
    ScopedEnv httpServer("WEBKIT_INSPECTOR_HTTP_SERVER", c.httpServer);
    ScopedEnv other("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    bool ran = false;
    std::optional<std::string> seenServer, seenHttp, seenOther;
    auto runner = [&](app::App&, app::SingleInstance&, const app::WindowOptions& w) -> base::Result<void> {
      ran = true;
      EXPECT_EQ(w.automation, c.kept);
      if (const char* v = std::getenv("WEBKIT_INSPECTOR_SERVER")) seenServer = v;
      if (const char* v = std::getenv("WEBKIT_INSPECTOR_HTTP_SERVER")) seenHttp = v;
      if (const char* v = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE")) seenOther = v;
      return {};
    };
    const std::string what = c.args.back() + " " + (c.server ? c.server : "(unset)");
    EXPECT_EQ(runMainWith(c.args, runner), 0) << what;
    ASSERT_TRUE(ran) << what;
    if (c.kept) {
      EXPECT_EQ(seenServer, std::optional<std::string>(c.server)) << what;
      EXPECT_EQ(seenHttp, std::optional<std::string>(c.httpServer)) << what;
    } else {
      EXPECT_EQ(seenServer, std::nullopt) << what;
      EXPECT_EQ(seenHttp, std::nullopt) << what;
    }
    EXPECT_EQ(seenOther, std::optional<std::string>("1")) << what;  // the window's other settings stay
  }
}

// "--help", "-h" and "--version" as the first argument print and end without a
// window, a data folder or the single-instance lock; every other first argument
// opens the window as before.
TEST(StartUp, HelpAndVersionPrintAndOpenNoWindow) {
  OwnFolders own;
  const auto& tmp = own.tmp;
  const std::string& dataDir = own.dataDir;
  const std::string& gamesDir = own.gamesDir;
  enum Shows { usage, version, window };
  // The printing cases come first: a window case sets the data folder up.
  struct Case {
    std::vector<std::string> args;
    Shows shows;
  } cases[] = {
      {{"velkran", "--help"}, usage},
      {{"velkran", "-h", "--selbsttest"}, usage},
      {{"velkran", "--version"}, version},
      {{"velkran", "--version", "--help"}, version},
      {{"velkran", "--hilfe"}, window},
      {{"velkran", "-H"}, window},
      {{"velkran", "--help=1"}, window},
      {{"velkran", "x", "--help"}, window},
      {{"velkran", "-v"}, window},
  };
  for (const auto& c : cases) {
    bool ran = false;
    auto runner = [&](app::App&, app::SingleInstance&, const app::WindowOptions&) -> base::Result<void> {
      ran = true;
      return {};
    };
    const std::string what = c.args[1];
    testing::internal::CaptureStdout();
    int code = runMainWith(c.args, runner);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 0) << what;
    EXPECT_EQ(ran, c.shows == window) << what;
    if (c.shows == window) {
      EXPECT_EQ(out, "") << what;
      continue;
    }
    EXPECT_FALSE(std::filesystem::exists(tmp / "config")) << what << ": nothing is set up for printing";
    if (c.shows == version) {
      EXPECT_EQ(out, "Velkran " VELKRAN_PROJECT_VERSION "\n") << what;
      continue;
    }
    for (const std::string& part : {std::string("velkran --selbsttest [Plattform]"), std::string("VELKRAN_API"),
                                    std::string("velkran --version"), "Daten:  " + dataDir + "\n",
                                    "Spiele: " + gamesDir + "\n"}) {
      EXPECT_NE(out.find(part), std::string::npos) << what << " lacks " << part << " in:\n" << out;
    }
  }
}

}  // namespace
