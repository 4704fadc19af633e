#include "app/drawing_env.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/os_env.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace {

// The variables are set for the start only where the user has not set them, and
// afterwards only those set here are gone: the user's own value stays.
TEST(StartEnv, SetsWhatIsMissingAndTakesOnlyThatBack) {
  testsupport::ScopedEnv mine("VELKRAN_TEST_START_MINE", "eigener Wert");
  testsupport::ScopedEnv absent("VELKRAN_TEST_START_NEW", nullptr);
  {
    app::StartEnv env({{"VELKRAN_TEST_START_MINE", "1"}, {"VELKRAN_TEST_START_NEW", "2"}});
    EXPECT_EQ(base::getEnv("VELKRAN_TEST_START_MINE"), "eigener Wert");
    EXPECT_EQ(base::getEnv("VELKRAN_TEST_START_NEW"), "2");
    env.restore();
    EXPECT_EQ(base::getEnv("VELKRAN_TEST_START_NEW"), std::nullopt);
    EXPECT_EQ(base::getEnv("VELKRAN_TEST_START_MINE"), "eigener Wert");
    // Set again by someone else after the restore: the end of the scope leaves it.
    base::setEnv("VELKRAN_TEST_START_NEW", "später");
  }
  EXPECT_EQ(base::getEnv("VELKRAN_TEST_START_NEW"), "später");
  EXPECT_EQ(base::getEnv("VELKRAN_TEST_START_MINE"), "eigener Wert");
}

TEST(StartEnv, EndOfScopeTakesBackWithoutRestore) {
  testsupport::ScopedEnv absent("VELKRAN_TEST_START_NEW", nullptr);
  {
    app::StartEnv env(app::EnvVars{{"VELKRAN_TEST_START_NEW", "2"}});
    EXPECT_EQ(base::getEnv("VELKRAN_TEST_START_NEW"), "2");
  }
  EXPECT_EQ(base::getEnv("VELKRAN_TEST_START_NEW"), std::nullopt);
}

// The first render node by number, whatever order the folder lists them in; other
// entries (card0, by-path) do not count.
TEST(RenderNode, FirstNodeOfTheFolderOrOneThatNamesNothing) {
  struct Case {
    std::vector<std::string> files;
    std::string want;  // empty: a path that does not exist
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"card0"}, ""},
      {{"card0", "renderD129", "renderD128"}, "renderD128"},
      {{"renderD1000", "renderD129"}, "renderD129"},
      {{"by-path", "renderD130"}, "renderD130"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    for (const auto& f : c.files) std::ofstream(dir.path() / f).put('x');
    std::string got = app::renderNodeIn(dir.path().string());
    if (c.want.empty()) {
      EXPECT_FALSE(std::filesystem::exists(got)) << got;
      EXPECT_FALSE(got.empty());
    } else {
      EXPECT_EQ(got, (dir.path() / c.want).string());
    }
  }
  // A machine without the folder at all.
  EXPECT_FALSE(std::filesystem::exists(app::renderNodeIn("/nonexistent-velkran-dri")));
}

TEST(RenderNode, TheStartGetsTheNodeSharedMemoryFramesAndNoGLProbe) {
  testsupport::TempDir dir;
  std::ofstream(dir.path() / "renderD128").put('x');
  const app::EnvVars want = {{"GDK_GL", "disable"},
                             {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
                             {"WEBKIT_WEB_RENDER_DEVICE_FILE", (dir.path() / "renderD128").string()}};
  EXPECT_EQ(app::withoutGL(dir.path().string()), want);
}

}  // namespace
