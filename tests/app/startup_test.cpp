#include <gtest/gtest.h>

#include "app/startup.h"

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

}  // namespace
