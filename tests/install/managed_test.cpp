#include <gtest/gtest.h>

#include <thread>

#include "install/managed.h"
#include "support/tempdir.h"

namespace {

using testsupport::TempDir;

TEST(Versions, ValidityAndComparison) {
  for (const char* ok : {"1.2.3", "001.002.003", "0.0.0", "999999.0.1"}) EXPECT_TRUE(install::validVersion(ok)) << ok;
  for (const char* bad : {"1.2", "1.2.3.4", "v1.2.3", "1.2.3-beta", "1..3", "1234567.0.0", "", ".1.2", "1.2.", "1.2.a"})
    EXPECT_FALSE(install::validVersion(bad)) << bad;
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"1.2.3", "001.002.003", 0}, {"1.10.0", "1.9.9", 1}, {"2.0.0", "1.999999.999999", 1},
      {"bad", "0.0.0", 0},         {"bad", "0.0.1", -1},  {"x", "y", 0},
      {"1.2.0", "1.10.0", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(install::CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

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
