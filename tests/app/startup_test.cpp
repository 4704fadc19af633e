#include <sys/xattr.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/single_instance.h"
#include "app/startup.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace {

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
  const char* attr = "user.DosStream.Zone.Identifier:$DATA";
  testsupport::TempDir tmp;
  for (auto name : {"bin/spiel", "eigene.txt"}) {
    testsupport::writeText(tmp / name, "x");
    ASSERT_EQ(::setxattr((tmp / name).c_str(), attr, "Z", 1, 0), 0);
  }
  auto cfg = app::startConfig(app::parseCommandLine({"velkran"}, nullptr));
  ASSERT_TRUE(cfg.AfterInstall);
  cfg.AfterInstall(tmp.path().string(), {"bin"});
  EXPECT_LT(::getxattr((tmp / "bin/spiel").c_str(), attr, nullptr, 0), 0);
  EXPECT_GE(::getxattr((tmp / "eigene.txt").c_str(), attr, nullptr, 0), 0);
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

// A start in folders of its own under a temporary folder, "VELKRAN_API" unset.
struct OwnFolders {
  testsupport::TempDir tmp;
  bool runMade = std::filesystem::create_directories(tmp / "run");
  ScopedEnv config{"XDG_CONFIG_HOME", (tmp / "config").c_str()};
  ScopedEnv data{"XDG_DATA_HOME", (tmp / "share").c_str()};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", (tmp / "run").c_str()};
  ScopedEnv api{"VELKRAN_API", nullptr};
};

// runMain over args, the program's name first.
int runMainWith(std::vector<std::string> args, const app::WindowRunner& runner) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return app::runMain(static_cast<int>(args.size()), argv.data(), runner);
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
  const std::string dataDir = (tmp / "config" / "Velkran" / "velkran-app").string();
  const std::string gamesDir = (tmp / "share" / "Velkran" / "Spiele").string();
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
