#include <sys/xattr.h>

#include <gtest/gtest.h>

#include "app/startup.h"
#include "support/tempdir.h"

namespace {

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
  EXPECT_EQ(cfg.AppVersion, "0.2.0");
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

}  // namespace
