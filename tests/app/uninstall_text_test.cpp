#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.h"
#include "app/dispatch.h"
#include "base/json_record.h"
#include "library/manager.h"
#include "library/test_config.h"
#include "support/fake_service.h"
#include "support/installed_game.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using base::Json;
using testsupport::FakeService;
using testsupport::TempDir;

// What the page shows after a removal, by what became of the game's folder. A
// managed folder that was only a link loses the link; the sentence must not claim
// that the game's files were deleted.
TEST(UninstallText, SaysWhatBecameOfTheFolder) {
  struct Case {
    std::string name;
    bool managed, link;
    std::string want;
    bool filesStay;
  } cases[] = {
      {"adopted", false, false,
       "Das Spiel steht nicht mehr in der Bibliothek. Der Ordner wurde nicht gelöscht – du hattest ihn selbst angelegt.",
       true},
      {"managed", true, false, "Das Spiel wurde entfernt. Spielstände bleiben erhalten.", false},
      {"managed folder is a link", true, true,
       "Das Spiel steht nicht mehr in der Bibliothek. Der Spielordner war nur ein Link auf einen anderen Ordner: "
       "entfernt wurde der Link, nicht die Dateien des Spiels.",
       true},
  };
  bool linkLeftOut = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.link && !testsupport::symlinksWork()) {
      linkLeftOut = true;
      continue;
    }
    TempDir tmp;
    FakeService svc;
    fs::path files = tmp / (c.link ? "anderswo" : "Spiele") / "spiel-a";
    fs::create_directories(files / ".velkran-update");
    testsupport::writeText(files / "velkran.json", R"({"product":"spiel-a","version":"1.0.0"})");
    fs::path dir = files;
    if (c.link) {
      dir = tmp / "Spiele" / "spiel-a";
      fs::create_directories(dir.parent_path());
      fs::create_directory_symlink(files, dir);
    }
    auto rec = testsupport::installedGame(dir, "spiel-a");
    rec.Managed = c.managed;
    testsupport::saveInstalls(tmp / "data", {rec});
    auto m = library::New(librarytest::testConfig(tmp, svc.base()));
    ASSERT_TRUE(m) << m.error().message();
    app::App app(std::move(*m));
    auto r = app::dispatch(app, "Uninstall", Json::array({"spiel-a"}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(fs::exists(files / "velkran.json"), c.filesStay);
    EXPECT_FALSE(app.manager().InstallInfo("spiel-a"));
  }
  if (linkLeftOut) GTEST_SKIP() << "the case of the link: " << testsupport::kNoSymlinks;
}

}  // namespace
