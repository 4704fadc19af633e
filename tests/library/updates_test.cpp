#include <gtest/gtest.h>

#include "base/state_file.h"
#include "library/manager.h"
#include "library/manager_peer.h"
#include "library/test_config.h"
#include "support/catalogue.h"
#include "support/fake_service.h"
#include "support/keys.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using library::ManagerTestPeer;
using testsupport::FakeService;
using testsupport::TempDir;

service::Game dueGame(const std::string& product, const std::string& latest = "2.0.0") {
  return testsupport::ownedGame(product, latest);
}

library::Install installed(const std::string& product, const std::string& version, const std::string& mode = "") {
  library::Install rec;
  rec.Product = product;
  rec.Dir = "/spiele/" + product;
  rec.Version = version;
  rec.UpdateMode = mode;
  return rec;
}

// No worker runs here: what the update machinery queues stays in the queue.
class UpdatesTest : public ::testing::Test {
 protected:
  void make(std::function<void(library::Config&)> adjust = nullptr) {
    library::Config cfg = librarytest::testConfig(tmp, svc.base());
    cfg.ExtraKeys = [this](const std::string& p) {
      if (p == keyless) return service::KeySet{};
      return testsupport::keySetOf();
    };
    cfg.WallNow = [this] { return wallNow; };
    if (adjust) adjust(cfg);
    auto r = library::New(cfg);
    ASSERT_TRUE(r);
    m = std::move(*r);
    ManagerTestPeer(*m).locked([](auto& g) { g.saved.Token = "tok"; });
  }
  std::vector<std::string> queued() {
    return ManagerTestPeer(*m).locked([](auto& g) { return g.queue; });
  }
  TempDir tmp;
  FakeService svc;
  std::unique_ptr<library::Manager> m;
  std::string keyless;
  std::chrono::system_clock::time_point wallNow = std::chrono::system_clock::now();
};

TEST_F(UpdatesTest, AutomaticUpdatesFollowTheGameModeOverTheSettings) {
  make();
  ManagerTestPeer peer(*m);
  struct Case {
    std::string settings, game;
    bool queued;
  } cases[] = {
      {"auto", "", true}, {"auto", "ask", false}, {"auto", "auto", true},
      {"ask", "", false}, {"ask", "auto", true},  {"ask", "ask", false},
  };
  for (const auto& c : cases) {
    peer.locked([&](auto& g) {
      g.jobs.clear();
      g.queue.clear();
      g.settings.UpdateMode = c.settings;
      g.games = {dueGame("spiel-a")};
      g.installs["spiel-a"] = installed("spiel-a", "1.0.0", c.game);
    });
    peer.autoUpdate();
    EXPECT_EQ(queued().size(), c.queued ? 1u : 0u) << c.settings << "/" << c.game;
  }
}

TEST_F(UpdatesTest, OutsideTheWindowNothingIsQueued) {
  testsupport::ScopedTimeZone utc("UTC");
  using namespace std::chrono;
  wallNow = system_clock::time_point(sys_days(year(2026) / 12 / 16) + hours(12));
  make();
  ManagerTestPeer peer(*m);
  peer.locked([&](auto& g) {
    g.settings.WindowOn = true;
    g.settings.WindowFrom = 22;
    g.settings.WindowTo = 6;
    g.games = {dueGame("spiel-a")};
    g.installs["spiel-a"] = installed("spiel-a", "1.0.0");
  });
  peer.autoUpdate();
  EXPECT_TRUE(queued().empty());
  wallNow = system_clock::time_point(sys_days(year(2026) / 12 / 16) + hours(23));
  peer.autoUpdate();
  EXPECT_EQ(queued(), std::vector<std::string>{"spiel-a"});
}

TEST_F(UpdatesTest, FailedAutomaticUpdateWaitsUntilItsTextIsCleared) {
  make();
  ManagerTestPeer peer(*m);
  peer.locked([&](auto& g) {
    g.games = {dueGame("spiel-a")};
    g.installs["spiel-a"] = installed("spiel-a", "1.0.0");
    g.failed["spiel-a"] = "Das Paket ist leer.";
  });
  peer.autoUpdate();
  peer.autoUpdate();
  EXPECT_TRUE(queued().empty());
  m->Cancel("spiel-a");  // clears the failure text
  peer.autoUpdate();
  EXPECT_EQ(queued(), std::vector<std::string>{"spiel-a"});
}

TEST_F(UpdatesTest, UpdateAllCountsTheQueuedAndKeepsTheFirstError) {
  keyless = "spiel-b";
  make();
  ManagerTestPeer peer(*m);
  peer.locked([&](auto& g) {
    g.settings.UpdateMode = "ask";  // update all ignores the mode
    g.games = {dueGame("spiel-a"), dueGame("spiel-b"), dueGame("spiel-c"), dueGame("aktuell", "1.0.0")};
    for (const char* p : {"spiel-a", "spiel-b", "spiel-c", "aktuell"}) g.installs[p] = installed(p, "1.0.0");
    g.failed["spiel-c"] = "alt";  // failure texts do not hold it back
  });
  auto r = m->UpdateAll();
  EXPECT_EQ(r.Count, 2);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->message(),
            "Diese Version der Velkran-App kennt den Prüfschlüssel von Titel spiel-b noch nicht. Bitte aktualisiere die "
            "Velkran-App.");
  EXPECT_EQ(queued(), (std::vector<std::string>{"spiel-a", "spiel-c"}));
  auto again = m->UpdateAll();  // the others have jobs now; spiel-b fails again
  EXPECT_EQ(again.Count, 0);
  EXPECT_TRUE(again.Err);
}

TEST_F(UpdatesTest, GameUpdateModeIsCheckedSavedAndStartsAPass) {
  make();
  ManagerTestPeer peer(*m);
  EXPECT_EQ(m->SetGameUpdateMode("spiel-a", "immer").error().message(), "Unbekannte Einstellung.");
  EXPECT_EQ(m->SetGameUpdateMode("spiel-a", "ask").error().message(), "Das Spiel ist nicht installiert.");
  peer.locked([&](auto& g) {
    g.settings.UpdateMode = "ask";
    g.games = {dueGame("spiel-a")};
    g.installs["spiel-a"] = installed("spiel-a", "1.0.0");
  });
  ASSERT_TRUE(m->SetGameUpdateMode("spiel-a", "auto"));
  std::vector<library::Install> recs;
  ASSERT_TRUE(base::readJSON(tmp / "data" / "installs.json", recs));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].UpdateMode, "auto");
  EXPECT_TRUE(testsupport::eventually([&] { return queued() == std::vector<std::string>{"spiel-a"}; }));
}

// The service's answer marks an update as required even when the catalogue does
// not; the refresh asks only for games with a newer release.
TEST_F(UpdatesTest, RefreshAsksWhichUpdatesAreRequired) {
  svc.on("GET", "games", FakeService::json(200, R"({"games":[)"
                                                R"({"product":"spiel-a","title":"A","owns":true,"latest":{"version":"2.0.0","file":"a.zip","size":1}},)"
                                                R"({"product":"spiel-b","title":"B","owns":true,"latest":{"version":"1.0.0","file":"b.zip","size":1}}]})"));
  svc.on("GET", "update", FakeService::json(200, R"({"current":"2.0.0","update":true,"required":true})"));
  make([](library::Config& c) { c.ExtraKeys = [](const std::string&) { return service::KeySet{}; }; });
  ManagerTestPeer peer(*m);
  peer.locked([&](auto& g) {
    for (const char* p : {"spiel-a", "spiel-b"}) {
      auto rec = installed(p, "1.0.0");
      rec.Dir = (tmp / "spiele" / p).string();  // syncInstalls reads the version there
      testsupport::writeText(fs::path(rec.Dir) / "velkran.json",
                             std::string(R"({"product":")") + p + R"(","version":"1.0.0"})");
      g.installs[p] = rec;
    }
  });
  auto r = m->Refresh(base::Context::background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(svc.count("update"), 1u);
  EXPECT_NE(svc.requests().back().Target.find("product=spiel-a"), std::string::npos) << svc.requests().back().Target;
  peer.locked([](auto& g) {
    EXPECT_TRUE(g.required.at("spiel-a"));
    EXPECT_FALSE(g.required.contains("spiel-b"));
  });
  for (const auto& v : m->Snapshot().Games) {
    if (v.Product == "spiel-a") {
      EXPECT_EQ(v.Status, "pflicht");
    }
  }
}

// The service's answer is about the version that was asked for. A game removed
// while the question runs keeps no mark (adopted again later, it must not show
// "pflicht" nor refuse to start), nor does one that got another version meanwhile.
TEST_F(UpdatesTest, RequiredMarkOnlyForTheVersionThatWasAsked) {
  svc.on("GET", "games", FakeService::json(200, R"({"games":[{"product":"spiel-a","title":"A","owns":true,)"
                                                R"("latest":{"version":"2.0.0","file":"a.zip","size":1}}]})"));
  struct Case {
    std::string name;
    bool removed;             // the game is removed while the service answers
    std::string versionThen;  // else the version it has by then
    bool marked;
  } cases[] = {
      {"unchanged", false, "1.0.0", true},
      {"removed", true, "", false},
      {"updated meanwhile", false, "1.5.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.on("GET", "update", [this, &c](const httplib::Request& q, httplib::Response& res) {
      if (c.removed) {
        auto r = m->Uninstall("spiel-a");
        EXPECT_TRUE(r) << r.error().message();
      } else {
        ManagerTestPeer(*m).locked([&](auto& g) { g.installs.at("spiel-a").Version = c.versionThen; });
      }
      FakeService::json(200, R"({"current":"2.0.0","update":true,"required":true})")(q, res);
    });
    fs::remove_all(tmp / "data");  // each case begins with an empty library
    size_t asked = svc.count("update");
    make([](library::Config& cfg) { cfg.ExtraKeys = [](const std::string&) { return service::KeySet{}; }; });
    fs::path dir = tmp / "eigene" / "spiel-a";
    testsupport::writeText(dir / "velkran.json", R"({"product":"spiel-a","version":"1.0.0"})");
    ASSERT_TRUE(m->AddExisting("spiel-a", dir.string()));
    auto r = m->Refresh(base::Context::background());
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(svc.count("update"), asked + 1);
    ManagerTestPeer peer(*m);
    EXPECT_EQ(peer.locked([](auto& g) { return g.required.contains("spiel-a"); }), c.marked);
    if (c.removed) {
      // Adopted again with the same version: an ordinary update, no required one.
      ASSERT_TRUE(m->AddExisting("spiel-a", dir.string()));
      auto snap = m->Snapshot();
      ASSERT_EQ(snap.Games.size(), 1u);
      EXPECT_EQ(snap.Games[0].Status, "update");
    }
    m->Close();
    m.reset();
  }
}

}  // namespace
