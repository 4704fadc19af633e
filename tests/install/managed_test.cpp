#include <gtest/gtest.h>

#include <thread>

#include "install/managed.h"
#include "support/tempdir.h"

namespace {

using testsupport::TempDir;

TEST(AppMarker, WriteKeepsSinceForSameProductAndRewritesForAnother) {
  TempDir tmp;
  EXPECT_FALSE(install::AppManaged(tmp.path()));
  EXPECT_FALSE(install::AppManaged(""));
  ASSERT_TRUE(install::WriteAppMarker(tmp.path(), "spiel-a"));
  std::string first = testsupport::readText(tmp / ".velkran-app.json");
  EXPECT_EQ(first.back(), '\n');
  EXPECT_NE(first.find("\"managed_by\": \"velkran-app\""), std::string::npos);
  EXPECT_TRUE(install::AppManaged(tmp.path()));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(install::WriteAppMarker(tmp.path(), "spiel-a"));
  EXPECT_EQ(testsupport::readText(tmp / ".velkran-app.json"), first);
  ASSERT_TRUE(install::WriteAppMarker(tmp.path(), "spiel-b"));
  std::string second = testsupport::readText(tmp / ".velkran-app.json");
  EXPECT_NE(second, first);
  EXPECT_NE(second.find("spiel-b"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(tmp / ".velkran-app.json.tmp"));
}

TEST(AppMarker, TemporaryNameShippedAsALinkIsNotFollowed) {
  // A package may ship the marker's temporary name, as a link to one of its files.
  if (!testsupport::symlinksWork()) GTEST_SKIP() << testsupport::kNoSymlinks;
  TempDir tmp;
  testsupport::writeText(tmp / "data.txt", "game data");
  std::filesystem::create_symlink("data.txt", tmp / ".velkran-app.json.tmp");
  ASSERT_TRUE(install::WriteAppMarker(tmp.path(), "spiel-a"));
  EXPECT_EQ(testsupport::readText(tmp / "data.txt"), "game data");
  EXPECT_TRUE(install::AppManaged(tmp.path()));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(tmp / ".velkran-app.json")));
}

TEST(AppMarker, ManagedRules) {
  TempDir tmp;
  auto marker = tmp / ".velkran-app.json";
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {R"({"managed_by": "velkran-app", "product": "other"})", true},
      {R"({"managed_by": "someone-else"})", false},
      {"not json", false},
      {R"({"managed_by": "velkran-app", "pad": ")" + std::string(5000, 'x') + "\"}", false},
  };
  for (const auto& c : cases) {
    testsupport::writeText(marker, c.text);
    EXPECT_EQ(install::AppManaged(tmp.path()), c.want) << c.text.substr(0, 60);
  }
  ASSERT_TRUE(install::RemoveAppMarker(tmp.path()));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(install::RemoveAppMarker(tmp.path()));
}

}  // namespace
