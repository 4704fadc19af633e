#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/state_file.h"
#include "library/manager.h"
#include "library/manager_peer.h"
#include "library/test_config.h"
#include "support/fake_service.h"
#include "support/session.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FakeService;
using testsupport::TempDir;
using testsupport::eventually;
using namespace std::chrono_literals;

std::string gameJson(const std::string& product, const std::string& title, bool owns = true) {
  return R"({"id":"i-)" + product + R"(","product":")" + product + R"(","title":")" + title + R"(","owns":)" +
         (owns ? "true" : "false") +
         R"(,"latest":{"version":"1.0.0","channel":"stable","file":"p.zip","size":10}})";
}

std::string catalogue(const std::vector<std::string>& games, const std::string& account = "") {
  std::string out = R"({"library_url":"https://velkran.de/bibliothek","games":[)";
  for (size_t i = 0; i < games.size(); i++) out += (i ? "," : "") + games[i];
  out += "]";
  if (!account.empty()) out += R"(,"account":)" + account;
  return out + "}";
}

class RefreshTest : public ::testing::Test {
 protected:
  std::unique_ptr<library::Manager> make(const std::string& api) {
    auto cfg = librarytest::testConfig(tmp, api);
    cfg.RefreshBegins = [this] { begins++; };
    cfg.RefreshEnds = [this] { ends++; };
    auto m = library::New(cfg);
    EXPECT_TRUE(m);
    return std::move(*m);
  }
  void signIn(const std::string& token = "tok-1") {
    auto s = testsupport::signedInSession(token, {"acc-1", "Alt"});
    s.DeviceID = "dev";
    testsupport::saveSession(tmp / "data", s);
  }
  // Ends the Manager and joins every task it started: whatever it would still
  // have done has begun by then and shows in the counts.
  static void closeAndJoin(std::unique_ptr<library::Manager>& m) {
    m->Close();
    m.reset();
  }
  TempDir tmp;
  FakeService svc;
  std::atomic<int> begins{0};
  std::atomic<int> ends{0};
};

TEST_F(RefreshTest, TwoRefreshesAtOnceMakeOneRequest) {
  // The first answer is held until the second refresh has returned, so the two
  // overlap however slow the machine is. A second request would be held as
  // well (at most ten seconds) and then counted.
  std::atomic<bool> go{false};
  svc.on("GET", "games", [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 2000 && !go; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.set_content(catalogue({gameJson("alpha", "Alpha")}), "application/json");
  });
  auto m = make(svc.base());
  std::thread first([&] { EXPECT_TRUE(m->Refresh(base::Context::background())); });
  while (svc.count("games") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(m->Refresh(base::Context::background()));  // returns at once
  go = true;
  first.join();
  EXPECT_EQ(svc.count("games"), 1u);
  EXPECT_TRUE(m->Snapshot().Online);
}

TEST_F(RefreshTest, StartRefreshesAtOnceAndCloseEndsTheLoop) {
  svc.on("GET", "games", FakeService::json(200, catalogue({gameJson("alpha", "Alpha")})));
  auto m = make(svc.base());
  m->Start();
  m->Start();  // a second call starts nothing more
  ASSERT_TRUE(testsupport::eventually([&] { return ends == 1; }));
  EXPECT_TRUE(m->Snapshot().Online);
  closeAndJoin(m);  // a second loop would have begun its first refresh by now
  EXPECT_EQ(begins, 1);
  EXPECT_EQ(svc.count("games"), 1u);
}

TEST_F(RefreshTest, ChannelStableOnlyWithBetaOff) {
  svc.on("GET", "games", FakeService::json(200, catalogue({})));
  auto m = make(svc.base());
  ASSERT_TRUE(m->Refresh(base::Context::background()));
  auto s = m->Settings();
  s.Beta = false;
  ASSERT_TRUE(m->SetSettings(s));
  ASSERT_TRUE(m->Refresh(base::Context::background()));
  auto reqs = svc.requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].query(), "platform=linux");
  EXPECT_EQ(reqs.back().query(), "channel=stable&platform=linux");
  EXPECT_FALSE(reqs[0].has("Authorization"));
}

TEST_F(RefreshTest, BadEntriesNeverReachGamesNorCache) {
  svc.on("GET", "games",
         FakeService::json(200, catalogue({gameJson("gut", "Gut"), gameJson("Gross", "Gross"), gameJson("x", "Eins"),
                                           gameJson("ohne-titel", ""), R"({"id":"np","title":"Kein Slug"})"})));
  auto m = make(svc.base());
  ASSERT_TRUE(m->Refresh(base::Context::background()));
  auto st = m->Snapshot();
  ASSERT_EQ(st.Games.size(), 1u);
  EXPECT_EQ(st.Games[0].Product, "gut");
  EXPECT_EQ(st.LastCheck.empty(), false);
  library::GamesCache cache;
  ASSERT_TRUE(base::readJSON(tmp / "data" / "games.json", cache));
  ASSERT_EQ(cache.Games.size(), 1u);
  EXPECT_EQ(cache.LibraryURL, "https://velkran.de/bibliothek");
  // The cache fills the library at the next start.
  m.reset();
  auto again = make(svc.base());
  EXPECT_EQ(again->Snapshot().Games.size(), 1u);
}

TEST_F(RefreshTest, UnauthorizedDropsSessionAndRefetchesAnonymously) {
  signIn();
  svc.on("GET", "games", [](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Authorization")) {
      res.status = 401;
      res.set_content(R"({"error":"unauthorized","message":"Nicht angemeldet."})", "application/json");
      return;
    }
    res.set_content(catalogue({gameJson("alpha", "Alpha", false)}), "application/json");
  });
  auto m = make(svc.base());
  ASSERT_TRUE(m->Snapshot().LoggedIn);
  ASSERT_TRUE(m->Refresh(base::Context::background()));
  auto st = m->Snapshot();
  EXPECT_FALSE(st.LoggedIn);
  EXPECT_FALSE(fs::exists(tmp / "data" / "session.json"));
  EXPECT_EQ(st.Notice, "Die Anmeldung gilt nicht mehr (z. B. im Konto abgemeldet). Bitte melde dich neu an.");
  EXPECT_EQ(svc.count("games"), 2u);
  ASSERT_EQ(st.Games.size(), 1u);
  EXPECT_EQ(st.Games[0].Status, "anmelden");
  // The notice of a dropped session survives a later successful refresh.
  ASSERT_TRUE(m->Refresh(base::Context::background()));
  EXPECT_EQ(m->Snapshot().Notice, st.Notice);
}

TEST_F(RefreshTest, BannedKeepsOnlineAndCatalogueOfflineKeepsCatalogue) {
  signIn();
  svc.on("GET", "games", FakeService::json(200, catalogue({gameJson("alpha", "Alpha")})));
  auto m = make(svc.base());
  ASSERT_TRUE(m->Refresh(base::Context::background()));

  svc.on("GET", "games", FakeService::json(403, R"({"error":"account_banned","message":"Konto gesperrt."})"));
  EXPECT_FALSE(m->Refresh(base::Context::background()));
  auto st = m->Snapshot();
  EXPECT_TRUE(st.Online);
  EXPECT_EQ(st.Notice, "Konto gesperrt.");
  EXPECT_EQ(st.Games.size(), 1u);
  EXPECT_TRUE(st.LoggedIn);

  svc.on("GET", "games", FakeService::json(503, "{}"));
  EXPECT_FALSE(m->Refresh(base::Context::background()));
  st = m->Snapshot();
  EXPECT_FALSE(st.Online);
  EXPECT_EQ(st.Notice, "Keine Verbindung zu Velkran – installierte Spiele lassen sich trotzdem starten.");
  EXPECT_EQ(st.Games.size(), 1u);

  svc.on("GET", "games", FakeService::json(200, catalogue({gameJson("alpha", "Alpha")})));
  ASSERT_TRUE(m->Refresh(base::Context::background()));
  EXPECT_EQ(m->Snapshot().Notice, "");
}

TEST_F(RefreshTest, ChangedDisplayNameIsSavedIdKept) {
  signIn();
  svc.on("GET", "games", FakeService::json(200, catalogue({}, R"({"id":"other-id","name":"Neu"})")));
  auto m = make(svc.base());
  ASSERT_TRUE(m->Refresh(base::Context::background()));
  EXPECT_EQ(m->Snapshot().Account->Name, "Neu");
  auto saved = service::LoadSession(tmp / "data" / "session.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Acc.Name, "Neu");
  EXPECT_EQ(saved->Acc.ID, "acc-1");
  EXPECT_EQ(saved->Token, "tok-1");
}

TEST_F(RefreshTest, DeletedGameFolderEmptiesVersionAndFolderWithVersionGetsMarker) {
  fs::create_directories(tmp / "games" / "weg");
  fs::create_directories(tmp / "games" / "da");
  testsupport::writeText(tmp / "games" / "da" / "velkran.json", R"({"product":"da","version":"2.1.0"})");
  testsupport::writeText(tmp / "data" / "installs.json",
                         R"([{"product":"weg","dir":")" + librarytest::jsonPath(tmp / "games" / "weg") +
                             R"(","version":"1.0.0"},{"product":"da","dir":")" + librarytest::jsonPath(tmp / "games" / "da") +
                             R"(","version":"1.0.0","entries":["velkran.json"]}])");
  fs::remove_all(tmp / "games" / "weg");
  svc.on("GET", "games", FakeService::json(200, catalogue({})));
  auto m = make(svc.base());
  ASSERT_TRUE(m->Refresh(base::Context::background()));
  auto st = m->Snapshot();
  ASSERT_EQ(st.Games.size(), 2u);
  EXPECT_EQ(st.Games[0].Product, "da");
  EXPECT_EQ(st.Games[0].Installed, "2.1.0");
  EXPECT_EQ(st.Games[1].Status, "fehlt");
  EXPECT_EQ(st.Games[1].Installed, "");
  EXPECT_TRUE(fs::exists(tmp / "games" / "da" / ".velkran-app.json"));
}

TEST_F(RefreshTest, BetaSwitchRefreshesByItselfWithTheNewChannel) {
  svc.on("GET", "games", FakeService::json(200, catalogue({})));
  auto m = make(svc.base());
  auto s = m->Settings();
  s.Beta = false;
  ASSERT_TRUE(m->SetSettings(s));
  ASSERT_TRUE(eventually([&] { return svc.count("games") == 1; }));
  EXPECT_EQ(svc.requests().back().query(), "channel=stable&platform=linux");
  // Other changes do not ask the service.
  ASSERT_TRUE(eventually([&] { return ends == 1; }));
  s.CheckMinutes = 45;
  ASSERT_TRUE(m->SetSettings(s));
  closeAndJoin(m);
  EXPECT_EQ(begins, 1);
  EXPECT_EQ(svc.count("games"), 1u);
}

// A refresh that a change asks for while another one runs is not lost: the
// running one is followed by one more, which sees the change.
TEST_F(RefreshTest, ChangeDuringRefreshIsFollowedByAnotherRefresh) {
  std::atomic<bool> go{false};
  svc.on("GET", "games", [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 1000 && !go; i++) std::this_thread::sleep_for(5ms);
    res.set_content(catalogue({}), "application/json");
  });
  auto m = make(svc.base());
  std::thread first([&] { EXPECT_TRUE(m->Refresh(base::Context::background())); });
  ASSERT_TRUE(eventually([&] { return svc.count("games") == 1; }));
  auto s = m->Settings();
  s.Beta = false;
  ASSERT_TRUE(m->SetSettings(s));  // returns at once; its refresh meets the running one
  go = true;
  first.join();
  ASSERT_TRUE(eventually([&] { return svc.count("games") == 2; }));
  EXPECT_EQ(svc.requests()[0].query(), "platform=linux");
  EXPECT_EQ(svc.requests()[1].query(), "channel=stable&platform=linux");
  // Once more, not again and again: a further follow-up would have ended too,
  // at the latest on the closed Manager.
  ASSERT_TRUE(eventually([&] { return ends == 2; }));
  closeAndJoin(m);
  EXPECT_EQ(ends, 2);
  EXPECT_EQ(svc.count("games"), 2u);
}

// The answer to a request made for the old session is dropped: after a sign-out
// while the request was under way, neither the old account's games nor its name
// come back.
TEST_F(RefreshTest, AnswerForTheOldSessionIsNotApplied) {
  signIn();
  std::atomic<bool> go{false};
  svc.on("GET", "games", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Authorization")) {
      for (int i = 0; i < 1000 && !go; i++) std::this_thread::sleep_for(5ms);
      res.set_content(catalogue({gameJson("alpha", "Alpha", true)}, R"({"id":"acc-1","name":"Neu"})"),
                      "application/json");
      return;
    }
    res.set_content(catalogue({gameJson("alpha", "Alpha", false)}), "application/json");
  });
  svc.on("POST", "logout", FakeService::json(200, "{}"));
  auto m = make(svc.base());
  std::thread first([&] { (void)m->Refresh(base::Context::background()); });
  ASSERT_TRUE(eventually([&] { return svc.count("games") == 1; }));
  ASSERT_TRUE(m->Logout());
  go = true;
  first.join();
  ASSERT_TRUE(eventually([&] { return svc.count("games") == 2; }));  // the sign-out's own refresh
  ASSERT_TRUE(eventually([&] {
    auto st = m->Snapshot();
    return st.Games.size() == 1 && st.Games[0].Status == "anmelden";
  }));
  auto st = m->Snapshot();
  EXPECT_FALSE(st.LoggedIn);
  EXPECT_FALSE(st.Games[0].Owns);
  EXPECT_FALSE(fs::exists(tmp / "data" / "session.json"));
  EXPECT_TRUE(library::ManagerTestPeer(*m).token().empty());
}

// syncInstalls reads the disk without the lock; a record that a job replaced in
// the meantime must not get the version that was read before.
TEST_F(RefreshTest, SyncKeepsARecordThatChangedWhileTheDiskWasRead) {
  fs::create_directories(tmp / "games" / "spiel");  // no velkran.json: the state folder is asked
  testsupport::writeText(tmp / "data" / "installs.json", R"([{"product":"spiel","dir":")" +
                                                             librarytest::jsonPath(tmp / "games" / "spiel") +
                                                             R"(","version":"1.0.0"}])");
  std::atomic<bool> armed{false};
  library::Manager* mp = nullptr;
  library::Config cfg = librarytest::testConfig(tmp, svc.base());
  cfg.StateDir = [&](const std::string&) {
    if (armed.exchange(false))  // a job applies 1.1.0 just now
      library::ManagerTestPeer(*mp).locked([](auto& g) { g.installs["spiel"].Version = "1.1.0"; });
    return std::string();
  };
  auto r = library::New(cfg);
  ASSERT_TRUE(r);
  mp = r->get();
  library::ManagerTestPeer peer(**r);
  armed = true;
  peer.syncInstalls();
  EXPECT_FALSE(armed);
  peer.locked([](auto& g) { EXPECT_EQ(g.installs.at("spiel").Version, "1.1.0"); });
  // Unchanged, the record takes what the disk says (here: nothing readable).
  peer.syncInstalls();
  peer.locked([](auto& g) { EXPECT_EQ(g.installs.at("spiel").Version, ""); });
}

}  // namespace
