#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "library/manager.h"
#include "library/manager_peer.h"
#include "library/sizes.h"
#include "library/test_config.h"
#include "library/test_game.h"
#include "support/system_bits.h"
#include "support/catalogue.h"
#include "support/fake_service.h"
#include "support/game_package.h"
#include "support/keys.h"
#include "support/session.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::eventually;

int64_t usage(const fs::path& root) {
  auto r = library::DiskUsage(base::Context::background(), root.string());
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : -1;
}

TEST(DiskUsage, CountsEachFileOnceAndEveryLinkAsItself) {
  if (!testsupport::symlinksWork()) GTEST_SKIP() << testsupport::kNoSymlinks;
  TempDir tmp;
  fs::path game = tmp / "spiel", outside = tmp / "draussen";
  testsupport::writeText(game / "a.bin", std::string(1000, 'a'));
  testsupport::writeText(game / "daten" / "b.bin", std::string(234, 'b'));
  testsupport::writeText(game / "daten" / "tief" / "c", std::string(10, 'c'));
  fs::create_directories(game / "leer");
  testsupport::writeText(outside / "riesig.bin", std::string(1 << 20, 'r'));
  // A second name of a.bin, links out of the tree and a link back up that would
  // loop if it were followed.
  fs::create_hard_link(game / "a.bin", game / "daten" / "a-auch.bin");
  fs::create_symlink(outside / "riesig.bin", game / "gross");
  fs::create_directory_symlink(outside, game / "daten" / "woanders");
  fs::create_directory_symlink("..", game / "daten" / "tief" / "hoch");
  int64_t links = static_cast<int64_t>((outside / "riesig.bin").string().size() + outside.string().size() + 2);

  EXPECT_EQ(usage(game), 1000 + 234 + 10 + links);
  // The game folder itself may be a link (a folder moved elsewhere): the walk
  // starts behind it.
  fs::create_directory_symlink(game, tmp / "verknuepft");
  EXPECT_EQ(usage(tmp / "verknuepft"), 1000 + 234 + 10 + links);

  auto [c, cancel] = base::withCancel(base::Context::background());
  cancel();
  for (int i = 0; i < 300; i++) testsupport::writeText(game / "viele" / std::to_string(i), "x");
  EXPECT_FALSE(library::DiskUsage(c, game.string()));
  EXPECT_FALSE(library::DiskUsage(base::Context::background(), (tmp / "fehlt").string()));
}

TEST(DiskUsage, MeasuresTheBundleOfAGameAdoptedByItsBundle) {
  library::Install rec{.Product = "spiel", .Dir = "/Programme", .Managed = false, .Entries = {"Spiel.app"}};
  EXPECT_EQ(library::measuredRoot(rec), base::utf8(fs::path("/Programme") / "Spiel.app"));
  rec.Managed = true;
  EXPECT_EQ(library::measuredRoot(rec), "/Programme");
  rec.Managed = false;
  rec.Entries = {"Spiel.app", "Handbuch.pdf"};
  EXPECT_EQ(library::measuredRoot(rec), "/Programme");
  rec.Entries = {"Zauberwürfel.app"};
  // The bundle's name comes back as the same UTF-8, whatever the system's code page.
  const std::string bundle = library::measuredRoot(rec);
  EXPECT_TRUE(bundle.starts_with("/Programme") && bundle.ends_with("Zauberwürfel.app")) << bundle;
  EXPECT_EQ(bundle.size(), std::string("/Programme/Zauberwürfel.app").size()) << bundle;
}

// A Manager with one game in the catalogue, a service that serves its package,
// and a gate in front of every measurement that the test opens and closes.
class SizesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::saveSession(tmp / "data");
    svc.on("GET", "games", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(mu);
      res.set_content(testsupport::gamesBody({testsupport::signedGame("sternfahrt", version, package)}),
                      "application/json");
    });
    svc.on("GET", "download", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(mu);
      res.set_content(package, "application/octet-stream");
    });
  }
  void TearDown() override {
    open(true);
    m.reset();
  }

  void publish(const std::string& v, size_t padding) {
    {
      std::lock_guard lk(mu);
      version = v;
      package = testsupport::gamePackage(
          "sternfahrt", v, {{.name = "daten/level.bin", .data = std::string(padding, 'L'), .unixMode = 0100644}});
    }
    if (!m) return;
    ASSERT_TRUE(eventually([&] {
      (void)m->Refresh(base::Context::background());
      auto g = view();
      return g.Latest && g.Latest->Version == v;
    }));
  }

  void start(std::function<void(library::Config&)> adjust = nullptr) {
    library::Config cfg = librarytest::testConfig(tmp, svc.base());
    cfg.OS = "linux";
    cfg.ExtraKeys = testsupport::sharedKeysForEveryProduct();
    cfg.MeasureBegins = [this](const std::string&) {
      std::unique_lock lk(gateMu);
      entered++;
      gateCv.notify_all();
      gateCv.wait(lk, [&] { return gateOpen; });
    };
    if (adjust) adjust(cfg);
    auto r = library::New(cfg);
    ASSERT_TRUE(r);
    m = std::move(*r);
    m->OnChange([] {});
    ASSERT_TRUE(m->Refresh(base::Context::background()));
    m->Start();
  }

  void open(bool on) {
    std::lock_guard lk(gateMu);
    gateOpen = on;
    gateCv.notify_all();
  }
  bool enteredReaches(int n) {
    std::unique_lock lk(gateMu);
    return gateCv.wait_for(lk, std::chrono::seconds(10), [&] { return entered >= n; });
  }
  int enteredNow() {
    std::lock_guard lk(gateMu);
    return entered;
  }

  library::GameView view(const std::string& product = "sternfahrt") {
    for (auto& v : m->Snapshot().Games)
      if (v.Product == product) return v;
    return {};
  }
  bool settled() {
    return eventually([&] { return !view().Job; });
  }

  TempDir tmp;
  std::unique_ptr<library::Manager> m;
  std::mutex mu;
  std::string version, package;
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool gateOpen = false;
  int entered = 0;
  // What the tests' free-space hooks saw; members, as the Manager calls the hooks
  // until it is gone.
  std::atomic<int> freeReads{0};
  std::mutex asked;
  std::vector<std::string> dirs;
  testsupport::FakeService svc;
};

TEST_F(SizesTest, MeasuredAfterInstallAndUpdateWithoutHoldingUpTheStateAndKept) {
  publish("1.0.0", 5000);
  start();
  fs::path dir = tmp / "Spiele" / "sternfahrt";

  ASSERT_TRUE(m->Install("sternfahrt"));
  ASSERT_TRUE(settled());
  // The measurement of the new game waits at the gate, and the page still hears
  // of everything else: the game is ready, its size simply not known yet.
  ASSERT_TRUE(enteredReaches(1));
  auto g = view();
  EXPECT_EQ(g.Status, "bereit") << g.Error;
  EXPECT_EQ(g.SizeOnDisk, 0);
  m->PauseDownloads();
  EXPECT_TRUE(m->Snapshot().Paused);
  m->ResumeDownloads();

  open(true);
  ASSERT_TRUE(eventually([&] { return view().SizeOnDisk > 0; }));
  int64_t first = view().SizeOnDisk;
  EXPECT_EQ(first, usage(dir));
  EXPECT_GT(first, 5000);
  // Kept: further changes show the figure without walking the folder again.
  int walks = enteredNow();
  m->PauseDownloads();
  m->ResumeDownloads();
  EXPECT_EQ(view().SizeOnDisk, first);
  EXPECT_EQ(enteredNow(), walks);

  // The update makes the old figure stale at once; the new one follows.
  open(false);
  publish("1.1.0", 200000);
  ASSERT_TRUE(m->Install("sternfahrt"));
  ASSERT_TRUE(settled());
  ASSERT_TRUE(eventually([&] { return view().Installed == "1.1.0"; }));
  ASSERT_TRUE(enteredReaches(walks + 1));
  EXPECT_EQ(view().SizeOnDisk, 0);
  open(true);
  ASSERT_TRUE(eventually([&] { return view().SizeOnDisk > 0; }));
  EXPECT_EQ(view().SizeOnDisk, usage(dir));
  EXPECT_GT(view().SizeOnDisk, first + 190000);

  // Removed: the figure goes with the game.
  auto removed = m->Uninstall("sternfahrt");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(library::ManagerTestPeer(*m).knownSizes().contains("sternfahrt"));
  EXPECT_EQ(view().SizeOnDisk, 0);
}

TEST_F(SizesTest, RemovalStopsTheWalkOfItsFolderAndWaitsUntilItHasLetGo) {
  // Windows refuses to delete a folder that a walk still holds open: the removal
  // of a game whose folder is being measured stops that walk and deletes only
  // once it is over.
  publish("1.0.0", 5000);
  start();
  fs::path dir = tmp / "Spiele" / "sternfahrt";
  ASSERT_TRUE(m->Install("sternfahrt"));
  ASSERT_TRUE(settled());
  ASSERT_TRUE(enteredReaches(1));  // the walk of the new folder waits at the gate

  auto removal = std::async(std::launch::async, [&] { return m->Uninstall("sternfahrt"); });
  // While the walk is in the folder, the removal waits and the folder stays.
  EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the folder was removed under the walk";
  EXPECT_TRUE(fs::exists(dir / "velkran.json"));
  library::ManagerTestPeer peer(*m);

  open(true);
  ASSERT_EQ(removal.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto removed = removal.get();
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(fs::exists(dir));
  // The walk was stopped: no figure for a game that is gone.
  ASSERT_TRUE(eventually([&] { return !peer.measuring(); }));
  EXPECT_FALSE(peer.knownSizes().contains("sternfahrt"));
}

TEST_F(SizesTest, AdoptedGameIsMeasuredAndAFigureOfARemovedGameIsDropped) {
  start([&](library::Config& cfg) {
    cfg.FreeBytes = [this](const std::string&) -> uint64_t {
      freeReads++;
      return 1 << 30;
    };
  });
  fs::path dir = tmp / "eigene" / "sternfahrt";
  librarytest::placeTestGame(dir, "sternfahrt", "1.0.0");
  testsupport::writeText(dir / "musik.ogg", std::string(70000, 'm'));

  ASSERT_TRUE(m->AddExisting("sternfahrt", dir.string()));
  ASSERT_TRUE(enteredReaches(1));
  // Removed while its folder is being measured: the walk's figure belongs to
  // nothing and is not kept.
  ASSERT_TRUE(m->Uninstall("sternfahrt"));
  int reads = freeReads;
  open(true);
  // The task reads the free space once its queue is empty: the walk is over.
  ASSERT_TRUE(eventually([&] { return freeReads > reads; }));
  EXPECT_TRUE(library::ManagerTestPeer(*m).knownSizes().empty());

  ASSERT_TRUE(m->AddExisting("sternfahrt", dir.string()));
  ASSERT_TRUE(eventually([&] { return view().SizeOnDisk > 0; }));
  EXPECT_EQ(view().SizeOnDisk, usage(dir));
  EXPECT_GT(view().SizeOnDisk, 70000);

  // The game updated itself: the re-read of the versions finds the new one, and
  // the size follows it.
  librarytest::placeTestGame(dir, "sternfahrt", "1.0.1");
  testsupport::writeText(dir / "neu.pak", std::string(30000, 'n'));
  library::ManagerTestPeer(*m).syncInstalls();
  ASSERT_TRUE(eventually([&] {
    auto g = view();
    return g.Installed == "1.0.1" && g.SizeOnDisk > 0;  // the old figure is not shown for it
  }));
  EXPECT_EQ(view().SizeOnDisk, usage(dir));
}

TEST_F(SizesTest, FreeSpaceIsTheGamesFoldersAndFollowsItsChange) {
  open(true);
  start([&](library::Config& cfg) {
    cfg.FreeBytes = [this](const std::string& d) -> uint64_t {
      std::lock_guard lk(asked);
      dirs.push_back(d);
      return d.ends_with("woanders") ? 7 * (uint64_t{1} << 30) : 50 * (uint64_t{1} << 30);
    };
  });
  ASSERT_TRUE(eventually([&] { return m->Snapshot().LibraryFree == 50 * (int64_t{1} << 30); }));

  auto s = m->Settings();
  s.LibraryDir = (tmp / "woanders").string();
  ASSERT_TRUE(m->SetSettings(s));
  ASSERT_TRUE(eventually([&] { return m->Snapshot().LibraryFree == 7 * (int64_t{1} << 30); }));
  std::lock_guard lk(asked);
  EXPECT_EQ(dirs.front(), (tmp / "Spiele").string());
  EXPECT_EQ(dirs.back(), s.LibraryDir);
}

}  // namespace
