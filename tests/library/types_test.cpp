#include <gtest/gtest.h>

#include "base/os_folders.h"

#include "library/test_config.h"
#include "library/types.h"

#include "support/scoped_env.h"
namespace {

using library::Settings;

TEST(Patterns, AcceptAndRefuseWholeTexts) {
  std::string s41(41, 'a'), s42(42, 'a');
  for (const std::string& ok : {std::string("ab"), s41, std::string("a-1"), std::string("0x")})
    EXPECT_TRUE(library::validProduct(ok)) << ok;
  for (const std::string& bad : {std::string("a"), s42, std::string("-ab"), std::string("Ab"), std::string("a_b"),
                                 std::string("ab\n"), std::string("../x"), std::string("")})
    EXPECT_FALSE(library::validProduct(bad)) << bad;
  auto version = [](const std::string& v) { return std::regex_match(v, library::versionPattern()); };
  EXPECT_TRUE(version("1.0.0"));
  EXPECT_TRUE(version("123456.0.1"));
  EXPECT_FALSE(version("1.0"));
  EXPECT_FALSE(version("1.0.0-beta"));
  EXPECT_FALSE(version("1234567.0.0"));
  for (const char* ok : {"#fff", "#a1b2c3d4", "#ABC"}) EXPECT_TRUE(library::validColor(ok)) << ok;
  for (const char* bad : {"#ff", "#a1b2c3d4e", "red", "fff"}) EXPECT_FALSE(library::validColor(bad)) << bad;
}

TEST(Normalize, ModesRangesAndFolder) {
  struct Case {
    const char* name;
    Settings in;
    Settings want;
  };
  auto with = [](auto fn) {
    Settings s = library::defaultSettings(librarytest::hostAbs("/home/u/Spiele"));
    fn(s);
    return s;
  };
  Case cases[] = {
      {"upper-case ASK with auto off", with([](Settings& s) { s.UpdateMode = "ASK"; s.AutoUpdate = false; }),
       with([](Settings& s) { s.UpdateMode = "ask"; s.AutoUpdate = false; })},
      {"empty mode with auto on", with([](Settings& s) { s.UpdateMode = ""; s.AutoUpdate = true; }),
       with([](Settings&) {})},
      {"ask wins over a stale auto flag", with([](Settings& s) { s.UpdateMode = "ask"; s.AutoUpdate = true; }),
       with([](Settings& s) { s.UpdateMode = "ask"; s.AutoUpdate = false; })},
      {"negative limit", with([](Settings& s) { s.LimitKBps = -5; }), with([](Settings&) {})},
      {"limit above maximum", with([](Settings& s) { s.LimitKBps = 2000000; }),
       with([](Settings& s) { s.LimitKBps = 1048576; })},
      {"hours out of range", with([](Settings& s) { s.WindowFrom = 24; s.WindowTo = 24; }), with([](Settings&) {})},
      {"negative hour", with([](Settings& s) { s.WindowFrom = -1; s.WindowTo = 23; }),
       with([](Settings& s) { s.WindowTo = 23; })},
      {"interval too short", with([](Settings& s) { s.CheckMinutes = 0; }),
       with([](Settings& s) { s.CheckMinutes = 5; })},
      {"interval too long", with([](Settings& s) { s.CheckMinutes = 10000; }),
       with([](Settings& s) { s.CheckMinutes = 1440; })},
      {"relative folder", with([](Settings& s) { s.LibraryDir = "Spiele"; }), with([](Settings&) {})},
      {"empty folder", with([](Settings& s) { s.LibraryDir = ""; }), with([](Settings&) {})},
      {"folder is cleaned", with([](Settings& s) { s.LibraryDir = librarytest::hostAbs("/") + "data//Spiele/../Games/"; }),
       with([](Settings& s) { s.LibraryDir = librarytest::hostAbs("/data/Games"); })},
  };
  for (auto& c : cases) {
    Settings s = c.in;
    s.normalize(librarytest::hostAbs("/home/u/Spiele"));
    EXPECT_EQ(s, c.want) << c.name;
  }
}

TEST(PriceText, GermanAmounts) {
  EXPECT_EQ(library::priceText(1299, "EUR"), "12,99 \u20AC");
  EXPECT_EQ(library::priceText(500, "usd"), "5,00 USD");
  EXPECT_EQ(library::priceText(5, ""), "0,05 \u20AC");
  EXPECT_EQ(library::priceText(0, "EUR"), "");
  EXPECT_EQ(library::priceText(-100, "EUR"), "");
}

TEST(DefaultFolders, AreTheSystemsOwn) {
  auto data = library::DefaultConfigDir();
  auto wanted = base::dataFolder();
  ASSERT_EQ(bool(data), bool(wanted));
  if (data) {
    EXPECT_EQ(*data, *wanted);
  }
  EXPECT_EQ(library::DefaultLibraryDir(), base::gamesFolder());
}

TEST(DefaultFolders, FollowXdgVariables) {
  if (library::buildPlatform() == "windows") GTEST_SKIP() << "Windows has APPDATA and LOCALAPPDATA (tested with base)";
  {
    testsupport::ScopedEnv config("XDG_CONFIG_HOME", "/cfg"), data("XDG_DATA_HOME", "/data");
    EXPECT_EQ(*library::DefaultConfigDir(), "/cfg/Velkran/velkran-app");
    EXPECT_EQ(library::DefaultLibraryDir(), "/data/Velkran/Spiele");
  }
  testsupport::ScopedEnv config("XDG_CONFIG_HOME", nullptr), data("XDG_DATA_HOME", nullptr), home("HOME", "/home/u");
  EXPECT_EQ(*library::DefaultConfigDir(), "/home/u/.config/Velkran/velkran-app");
  EXPECT_EQ(library::DefaultLibraryDir(), "/home/u/.local/share/Velkran/Spiele");
  testsupport::ScopedEnv relative("XDG_CONFIG_HOME", "relative");
  EXPECT_FALSE(library::DefaultConfigDir());
}

}  // namespace
