#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/state_file.h"
#include "install/managed.h"
#include "library/manager.h"
#include "library/manager_peer.h"
#include "library/test_config.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using library::ManagerTestPeer;
using testsupport::TempDir;

class AdoptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = library::New(librarytest::testConfig(tmp));
    ASSERT_TRUE(r);
    m = std::move(*r);
  }
  void gameFolder(const fs::path& dir, const std::string& product, const std::string& version = "1.0.0") {
    fs::create_directories(dir);
    testsupport::writeText(dir / "velkran.json", R"({"product":")" + product + R"(","version":")" + version + R"("})");
    testsupport::writeText(dir / "spiel", "x");
  }
  std::string adoptError(const std::string& product, const std::string& dir) {
    auto r = m->AddExisting(product, dir);
    return r ? "" : r.error().message();
  }
  TempDir tmp;
  std::unique_ptr<library::Manager> m;
};

TEST_F(AdoptTest, AdoptingChecksInOrderAndRecordsTheFolder) {
  fs::path dir = tmp / "eigene" / "spiel-a";
  gameFolder(dir, "Spiel-A");
  EXPECT_EQ(adoptError("Spiel-A", dir.string()), "Unbekanntes Spiel.");
  EXPECT_EQ(adoptError("spiel-a", ""), "Unbekanntes Spiel.");
  EXPECT_EQ(adoptError("spiel-a", (tmp / "leer").string()),
            "In diesem Ordner ist keine Installation zu finden (velkran.json fehlt).");
  EXPECT_EQ(adoptError("spiel-a", dir.string()), "Dieser Ordner enthält ein anderes Spiel (Spiel-A).");
  gameFolder(dir, "spiel-a", "1.0");
  EXPECT_EQ(adoptError("spiel-a", dir.string()), "Die installierte Version lässt sich nicht lesen.");
  gameFolder(dir, "spiel-a", "1.0.0");
  ASSERT_EQ(adoptError("spiel-a", (dir / "." / "").string()), "");
  EXPECT_EQ(adoptError("spiel-a", dir.string()), "Das Spiel ist schon installiert.");
  auto rec = m->InstallInfo("spiel-a");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Dir, dir.string());
  EXPECT_FALSE(rec->Managed);
  EXPECT_EQ(rec->Title, "spiel-a");  // not in the catalogue
  EXPECT_EQ(rec->Entries, (std::vector<std::string>{"spiel", "velkran.json"}));
  EXPECT_EQ(rec->Version, "1.0.0");
  EXPECT_TRUE(install::AppManaged(dir));
  std::vector<library::Install> recs;
  ASSERT_TRUE(base::readJSON(tmp / "data" / "installs.json", recs));
  EXPECT_EQ(recs.size(), 1u);
}

TEST_F(AdoptTest, PickedBundleMakesItsFolderTheGameFolder) {
  fs::path dir = tmp / "Programme";
  fs::create_directories(dir / "Spiel.app" / "Contents" / "Resources");
  testsupport::writeText(dir / "Spiel.app" / "Contents" / "Resources" / "velkran.json",
                         R"({"product":"spiel-b","version":"2.0.0"})");
  testsupport::writeText(dir / "anderes.txt", "x");
  ASSERT_EQ(adoptError("spiel-b", (dir / "Spiel.app").string()), "");
  auto rec = m->InstallInfo("spiel-b");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Dir, dir.string());
  EXPECT_EQ(rec->Entries, std::vector<std::string>{"Spiel.app"});
  EXPECT_EQ(rec->Version, "2.0.0");
}

TEST_F(AdoptTest, AdoptedGameLeavesItsFolderAndLosesOnlyTheMarker) {
  fs::path dir = tmp / "eigene" / "spiel-a";
  gameFolder(dir, "spiel-a");
  ASSERT_EQ(adoptError("spiel-a", dir.string()), "");
  ASSERT_TRUE(fs::exists(dir / ".velkran-app.json"));
  auto r = m->Uninstall("spiel-a");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_FALSE(fs::exists(dir / ".velkran-app.json"));
  EXPECT_TRUE(fs::exists(dir / "spiel"));
  EXPECT_TRUE(fs::exists(dir / "velkran.json"));
  EXPECT_FALSE(m->InstallInfo("spiel-a"));
  EXPECT_EQ(m->Uninstall("spiel-a").error().message(), "Das Spiel ist nicht installiert.");
}

// Every refusal deletes nothing: the sentinels beside and above the folder and
// the folder itself survive, and the record stays.
TEST_F(AdoptTest, RemovalSafetyRules) {
  fs::path root = tmp / "platte";
  fs::path games = root / "Spiele";
  fs::path home = root / "home" / "spiel-a";
  const char* oldHome = std::getenv("HOME");
  std::string savedHome = oldHome ? oldHome : "";
  setenv("HOME", home.c_str(), 1);
  auto prepare = [&](const fs::path& dir, bool marker, bool config) {
    fs::create_directories(dir);
    testsupport::writeText(dir / "spielstand.dat", "wichtig");
    testsupport::writeText(dir.parent_path() / "daneben.txt", "bleibt");
    testsupport::writeText(dir.parent_path().parent_path() / "darueber.txt", "bleibt");
    if (marker) fs::create_directories(dir / ".velkran-update");
    if (config) testsupport::writeText(dir / "velkran.json", R"({"product":"spiel-a"})");
  };
  struct Case {
    std::string name, dir;
    std::string want;  // the refusal, with %s for the cleaned folder
  } cases[] = {
      {"relative", "Spiele/spiel-a",
       "Der Ordner %s wird aus Sicherheitsgründen nicht gelöscht – bitte von Hand entfernen."},
      {"below the root", "/spiel-a",
       "Der Ordner %s wird aus Sicherheitsgründen nicht gelöscht – bitte von Hand entfernen."},
      {"not named after the slug", (games / "anderes").string(),
       "Der Ordner %s wird aus Sicherheitsgründen nicht gelöscht – bitte von Hand entfernen."},
      {"home folder", home.string() + "/.", "Der Ordner %s wird aus Sicherheitsgründen nicht gelöscht."},
      {"no sign of an install", (games / "fremd" / ".." / "spiel-a").string(),
       "Der Ordner %s sieht nicht wie eine Installation der Velkran-App aus und wird nicht gelöscht."},
  };
  ManagerTestPeer peer(*m);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cleaned = base::hostClean(c.dir);
    if (base::hostIsAbs(cleaned) && cleaned.starts_with(root.string())) prepare(cleaned, c.name == "home folder", false);
    peer.locked([&](auto& g) {
      library::Install rec;
      rec.Product = "spiel-a";
      rec.Dir = c.dir;
      rec.Managed = true;
      rec.Version = "1.0.0";
      g.installs["spiel-a"] = rec;
    });
    auto r = m->Uninstall("spiel-a");
    ASSERT_FALSE(r);
    std::string want = c.want;
    want.replace(want.find("%s"), 2, cleaned);
    EXPECT_EQ(r.error().message(), want);
    EXPECT_TRUE(m->InstallInfo("spiel-a"));
    if (base::hostIsAbs(cleaned) && cleaned.starts_with(root.string())) {
      EXPECT_TRUE(fs::exists(fs::path(cleaned) / "spielstand.dat"));
      EXPECT_TRUE(fs::exists(fs::path(cleaned).parent_path() / "daneben.txt"));
      EXPECT_TRUE(fs::exists(fs::path(cleaned).parent_path().parent_path() / "darueber.txt"));
    }
  }
  if (oldHome) setenv("HOME", savedHome.c_str(), 1);
  else unsetenv("HOME");

  // Allowed: the state folder, or the game's configuration, marks an install.
  for (bool marker : {true, false}) {
    fs::path dir = games / "spiel-a";
    prepare(dir, marker, !marker);
    peer.locked([&](auto& g) {
      library::Install rec;
      rec.Product = "spiel-a";
      rec.Dir = dir.string();
      rec.Managed = true;
      rec.Version = "1.0.0";
      g.installs["spiel-a"] = rec;
      g.failed["spiel-a"] = "alt";
      g.required["spiel-a"] = true;
    });
    auto r = m->Uninstall("spiel-a");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(*r);
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(fs::exists(games / "daneben.txt"));
    EXPECT_TRUE(fs::exists(root / "darueber.txt"));
    peer.locked([](auto& g) {
      EXPECT_FALSE(g.installs.contains("spiel-a"));
      EXPECT_FALSE(g.failed.contains("spiel-a"));
      EXPECT_FALSE(g.required.contains("spiel-a"));
    });
  }
}

TEST_F(AdoptTest, ManagedGameWhoseFolderIsGoneLeavesTheLibrary) {
  ManagerTestPeer peer(*m);
  peer.locked([&](auto& g) {
    library::Install rec;
    rec.Product = "spiel-a";
    rec.Dir = (tmp / "Spiele" / "spiel-a").string();
    rec.Managed = true;
    g.installs["spiel-a"] = rec;
  });
  auto r = m->Uninstall("spiel-a");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(m->InstallInfo("spiel-a"));
  std::vector<library::Install> recs;
  ASSERT_TRUE(base::readJSON(tmp / "data" / "installs.json", recs));
  EXPECT_TRUE(recs.empty());
}

TEST_F(AdoptTest, NothingStartsWhileTheGameIsBeingRemoved) {
  fs::path dir = tmp / "eigene" / "spiel-a";
  gameFolder(dir, "spiel-a");
  ASSERT_EQ(adoptError("spiel-a", dir.string()), "");
  ManagerTestPeer peer(*m);
  peer.locked([](auto& g) {
    g.removing.insert("spiel-a");
    g.saved.Token = "tok";
    service::Game game;
    game.Product = "spiel-a";
    game.Title = "A";
    game.Owns = true;
    service::GameRelease r;
    r.Version = "2.0.0";
    r.File = "a.zip";
    game.Latest = r;
    g.games = {game};
  });
  EXPECT_EQ(m->Launch("spiel-a").error().message(), "Das Spiel wird gerade entfernt.");
  EXPECT_EQ(m->Install("spiel-a").error().message(), "Das Spiel wird gerade entfernt.");
  EXPECT_EQ(m->Uninstall("spiel-a").error().message(), "Das Spiel ist nicht installiert.");
  EXPECT_FALSE(m->Busy());
}

}  // namespace
