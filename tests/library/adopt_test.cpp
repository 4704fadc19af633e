#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/state_file.h"
#include "base/utf8_path.h"
#include "install/managed.h"
#include "library/manager.h"
#include "library/manager_peer.h"
#include "library/test_config.h"
#include "support/scoped_env.h"
#include "support/system_bits.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using library::ManagerTestPeer;
using testsupport::TempDir;

constexpr int kBigGameFiles = 3000;
constexpr int kRaceRounds = 6;

// A game folder as large as a real game: many files, with the configuration, the
// update state and the marker among them, so that deleting it takes a while.
void bigGameFolder(const fs::path& dir, const std::string& product, int files) {
  fs::create_directories(dir / ".velkran-update");
  testsupport::writeText(dir / "velkran.json", R"({"product":")" + product + R"(","version":"1.0.0"})");
  for (int i = 0; i < files / 2; i++) testsupport::writeText(dir / ("a" + std::to_string(i) + ".dat"), "x");
  ASSERT_TRUE(install::WriteAppMarker(dir, product));
  for (int i = 0; i < files / 2; i++) testsupport::writeText(dir / ("b" + std::to_string(i) + ".dat"), "x");
  testsupport::writeText(dir / ".velkran-update" / "installed.json", R"({"version":"1.0.0"})");
}

// Re-reads the versions over and over on a thread of its own, as the job worker,
// the refresh and the watchers of games do, until it is stopped.
class Rereader {
 public:
  explicit Rereader(library::Manager& m) : peer_(m) {
    thread_ = std::thread([this] {
      while (!stop_) {
        peer_.syncInstalls();
        rounds_++;
      }
    });
    // Running before the removal begins.
    while (rounds_ == 0) std::this_thread::yield();
  }
  ~Rereader() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  ManagerTestPeer peer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::thread thread_;
};

class AdoptTest : public ::testing::Test {
 protected:
  // The record of spiel-a as the Manager keeps it for a game it installed itself
  // into dir, at 1.0.0.
  // Removes the game while the versions are re-read over and over beside it.
  base::Result<library::Removal> removeWhileRereading(const std::string& product) {
    Rereader rereader(*m);
    auto r = m->Uninstall(product);
    rereader.stop();
    return r;
  }
  static library::Install managedRecord(const fs::path& dir, std::vector<std::string> entries = {}) {
    library::Install rec;
    rec.Product = "spiel-a";
    rec.Dir = dir.string();
    rec.Managed = true;
    rec.Version = "1.0.0";
    rec.Entries = std::move(entries);
    return rec;
  }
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

// Folder and bundle names beyond ASCII come in and go back out as the same UTF-8,
// whatever the system's code page.
TEST_F(AdoptTest, FoldersAndBundlesWithNamesBeyondAsciiAreAdoptedAsTheyAre) {
  const fs::path dir = tmp.path() / base::pathFromUtf8("Eigene Spiele-äß中") / "spiel-a";
  gameFolder(dir, "spiel-a");
  ASSERT_EQ(adoptError("spiel-a", base::utf8(dir)), "");
  auto rec = m->InstallInfo("spiel-a");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Dir, base::utf8(dir));
  EXPECT_TRUE(install::AppManaged(dir));

  const fs::path programs = tmp.path() / base::pathFromUtf8("Programme-é");
  const fs::path bundle = programs / base::pathFromUtf8("Zauberwürfel.app");
  fs::create_directories(bundle / "Contents" / "Resources");
  testsupport::writeText(bundle / "Contents" / "Resources" / "velkran.json", R"({"product":"spiel-b","version":"2.0.0"})");
  ASSERT_EQ(adoptError("spiel-b", base::utf8(bundle)), "");
  rec = m->InstallInfo("spiel-b");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Dir, base::utf8(programs));
  EXPECT_EQ(rec->Entries, std::vector<std::string>{"Zauberwürfel.app"});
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
  EXPECT_EQ(*r, library::Removal::forgotten);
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
  std::optional<testsupport::ScopedEnv> homeEnv(std::in_place, testsupport::kHomeVariable, home.string());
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
      // Directly below the root, or below a drive's root on Windows.
      {"below the root", librarytest::hostAbs("/spiel-a"),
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
      g.installs["spiel-a"] = managedRecord(c.dir);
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
  homeEnv.reset();

  // Allowed: the state folder, or the game's configuration, marks an install.
  for (bool marker : {true, false}) {
    fs::path dir = games / "spiel-a";
    prepare(dir, marker, !marker);
    peer.locked([&](auto& g) {
      g.installs["spiel-a"] = managedRecord(dir);
      g.failed["spiel-a"] = "alt";
      g.required["spiel-a"] = true;
    });
    auto r = m->Uninstall("spiel-a");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, library::Removal::deleted);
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
    g.installs["spiel-a"] = managedRecord(tmp / "Spiele" / "spiel-a");
  });
  auto r = m->Uninstall("spiel-a");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, library::Removal::deleted);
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
  EXPECT_EQ(m->Uninstall("spiel-a").error().message(), "Das Spiel wird gerade entfernt.");
  EXPECT_TRUE(m->InstallInfo("spiel-a"));
  EXPECT_FALSE(m->Busy());
}

// The re-read of the versions runs after every job, refresh and game end. It must
// not write the marker back into a folder that is being deleted: the deletion then
// fails on a folder that holds only the marker, and the safety rules refuse every
// later try.
TEST_F(AdoptTest, RemovalAndTheReReadOfVersionsExcludeEachOther) {
  fs::path dir = tmp / "Spiele" / "spiel-a";
  ManagerTestPeer peer(*m);
  for (int round = 0; round < kRaceRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    bigGameFolder(dir, "spiel-a", kBigGameFiles);
    peer.locked([&](auto& g) {
      g.installs["spiel-a"] = managedRecord(dir, {"velkran.json"});
    });
    auto r = removeWhileRereading("spiel-a");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, library::Removal::deleted);
    ASSERT_FALSE(fs::exists(dir));
    EXPECT_FALSE(m->InstallInfo("spiel-a"));
  }
}

// The same for an adopted folder, which is not deleted: after its removal the
// re-read must not have put the marker back into the user's own folder.
TEST_F(AdoptTest, AdoptedFolderGetsNoMarkerBackAfterItsRemoval) {
  fs::path dir = tmp / "eigene" / "spiel-b";
  bigGameFolder(dir, "spiel-b", kBigGameFiles);
  ASSERT_TRUE(install::RemoveAppMarker(dir));
  for (int round = 0; round < kRaceRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(adoptError("spiel-b", dir.string()), "");
    ASSERT_TRUE(install::AppManaged(dir));
    auto r = removeWhileRereading("spiel-b");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, library::Removal::forgotten);
    EXPECT_FALSE(fs::exists(dir / ".velkran-app.json"));
    EXPECT_TRUE(fs::exists(dir / "velkran.json"));
    fs::remove(dir / ".velkran-app.json");
  }
}

// A game folder that is a link to a folder elsewhere: the removal takes the link
// and says so; the files behind it stay.
TEST_F(AdoptTest, RemovingAGameFolderThatIsALinkTakesOnlyTheLink) {
  if (!testsupport::symlinksWork()) GTEST_SKIP() << testsupport::kNoSymlinks;
  fs::path real = tmp / "anderswo" / "spiel-a";
  gameFolder(real, "spiel-a");
  fs::create_directories(real / ".velkran-update");
  fs::path link = tmp / "Spiele" / "spiel-a";
  fs::create_directories(link.parent_path());
  fs::create_directory_symlink(real, link);
  ManagerTestPeer(*m).locked([&](auto& g) {
    g.installs["spiel-a"] = managedRecord(link);
  });
  auto r = m->Uninstall("spiel-a");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, library::Removal::linkRemoved);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(real / "spiel"));
  EXPECT_TRUE(fs::exists(real / "velkran.json"));
  EXPECT_FALSE(m->InstallInfo("spiel-a"));
}

// Makes one file of a folder impossible to delete; the returned function undoes it.
std::function<void()> undeletable(const fs::path& dir) {
  fs::path file = dir / "fest" / "datei";
  fs::create_directories(file.parent_path());
  testsupport::writeText(file, "x");
  return testsupport::undeletable(file);
}

TEST_F(AdoptTest, RemovalThatFailsNamesTheFolderAndKeepsTheRecord) {
  fs::path dir = tmp / "Spiele" / "spiel-a";
  gameFolder(dir, "spiel-a");
  auto undo = undeletable(dir);
  if (!undo) GTEST_SKIP() << "this file system cannot make a file undeletable here";
  ManagerTestPeer(*m).locked([&](auto& g) {
    g.installs["spiel-a"] = managedRecord(dir);
  });
  auto r = m->Uninstall("spiel-a");
  undo();
  ASSERT_FALSE(r);
  std::string want = "Der Spielordner lässt sich nicht ganz löschen (läuft das Spiel noch?): " + dir.string() + ": ";
  EXPECT_EQ(r.error().message().substr(0, want.size()), want) << r.error().message();
  EXPECT_GT(r.error().message().size(), want.size());  // the system's reason follows
  EXPECT_TRUE(m->InstallInfo("spiel-a"));
  // The removal is over: the game is no longer counted as being removed.
  EXPECT_FALSE(ManagerTestPeer(*m).locked([](auto& g) { return g.removing.contains("spiel-a"); }));
}

}  // namespace
