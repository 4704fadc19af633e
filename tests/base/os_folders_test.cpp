// The default folders and the host name, as the running system gives them.
#include <string>

#include <gtest/gtest.h>

#include "base/os_folders.h"
#include "support/scoped_env.h"

namespace {

using testsupport::ScopedEnv;

#ifdef _WIN32
TEST(OsFolders, DataFolderFromAppData) {
  {
    ScopedEnv app("APPDATA", "C:\\Users\\Jörg\\AppData\\Roaming");
    auto d = base::dataFolder();
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, "C:\\Users\\Jörg\\AppData\\Roaming\\Velkran\\velkran-app");
  }
  ScopedEnv none("APPDATA", nullptr);
  auto d = base::dataFolder();
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message().find("AppData"), std::string::npos) << d.error().message();
}

TEST(OsFolders, GamesFolderFromLocalAppDataElseTheHomeFolder) {
  struct Case {
    const char* local;
    const char* home;
    std::string want;
  } cases[] = {
      {"D:\\Daten\\Lokal 中", "C:\\Users\\Jörg", "D:\\Daten\\Lokal 中\\Velkran\\Spiele"},
      {"", "C:\\Users\\Jörg", "C:\\Users\\Jörg\\AppData\\Local\\Velkran\\Spiele"},
      {nullptr, "C:\\Users\\Jörg", "C:\\Users\\Jörg\\AppData\\Local\\Velkran\\Spiele"},
      {nullptr, nullptr, "AppData\\Local\\Velkran\\Spiele"},
  };
  for (const auto& c : cases) {
    ScopedEnv local("LOCALAPPDATA", c.local), home("USERPROFILE", c.home);
    EXPECT_EQ(base::gamesFolder(), c.want);
  }
}
#else
TEST(OsFolders, DataAndGamesFolderFromTheXdgFolders) {
  {
    ScopedEnv cfg("XDG_CONFIG_HOME", "/home/jörg/.konfig"), data("XDG_DATA_HOME", "/daten/中");
    EXPECT_EQ(base::dataFolder().value_or("?"), "/home/jörg/.konfig/Velkran/velkran-app");
    EXPECT_EQ(base::gamesFolder(), "/daten/中/Velkran/Spiele");
  }
  ScopedEnv cfg("XDG_CONFIG_HOME", nullptr), data("XDG_DATA_HOME", "relativ"), home("HOME", "/home/jörg");
  EXPECT_EQ(base::dataFolder().value_or("?"), "/home/jörg/.config/Velkran/velkran-app");
  EXPECT_EQ(base::gamesFolder(), "/home/jörg/.local/share/Velkran/Spiele");
  ScopedEnv rel("XDG_CONFIG_HOME", "relativ");
  auto d = base::dataFolder();
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message().find("kein vollständiger Pfad"), std::string::npos);
}
#endif

TEST(OsFolders, HostNameIsThereAndPlain) {
  std::string name = base::hostName();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find('\0'), std::string::npos);
}

}  // namespace
