#include <gtest/gtest.h>

#include "library/manager.h"
#include "library/manager_peer.h"
#include "library/test_config.h"
#include "service/client.h"
#include "support/catalogue.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace {

using testsupport::TempDir;

service::Game game(const std::string& product, int64_t price, std::optional<bool> owns, bool withRelease,
                   const std::string& version = "1.10.0") {
  service::Game g = testsupport::ownedGame(product, version);
  g.Price = price;
  g.Owns = owns;
  if (!withRelease) g.Latest.reset();
  return g;
}

library::Install installed(const std::string& product, const std::string& version) {
  library::Install rec;
  rec.Product = product;
  rec.Title = "Gespeichert " + product;
  rec.Dir = "/games/" + product;
  rec.Version = version;
  return rec;
}

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = library::New(librarytest::testConfig(tmp));
    ASSERT_TRUE(r);
    m = std::move(*r);
  }
  const library::GameView& view(const library::State& st, const std::string& product) {
    for (const auto& v : st.Games)
      if (v.Product == product) return v;
    ADD_FAILURE() << "no view for " << product;
    static library::GameView none;
    return none;
  }
  TempDir tmp;
  std::unique_ptr<library::Manager> m;
};

TEST_F(SnapshotTest, StatusTableRowByRow) {
  library::ManagerTestPeer(*m).locked([&](auto& g) {
    g.saved.Token = "tok";
    g.games = {
        game("laeuft", 0, true, true),        game("arbeitet", 0, true, true),
        game("fehlt", 0, true, true),         game("pflicht-svc", 0, true, true),
        game("pflicht-rel", 0, true, true),   game("update", 0, true, true),
        game("bereit", 0, true, true, "1.2.0"), game("install", 0, true, true),
        game("kein-release", 0, true, false), game("kaufen", 1, false, true),
        game("bald", 0, std::nullopt, true),
    };
    g.games[4].Latest->Required = true;
    for (const char* p : {"laeuft", "arbeitet", "pflicht-svc", "pflicht-rel", "update", "bereit"})
      g.installs[p] = installed(p, "1.2.0");
    g.installs["fehlt"] = installed("fehlt", "");
    g.running.insert("laeuft");
    g.jobs["arbeitet"] = library::JobRecord{{library::JobKind::update, library::Phase::waiting}, "arbeitet"};
    g.required["pflicht-svc"] = true;
    g.required["update"] = false;
  });
  auto st = m->Snapshot();
  std::pair<const char*, const char*> want[] = {
      {"laeuft", "laeuft"},       {"arbeitet", "arbeitet"},       {"fehlt", "fehlt"},
      {"pflicht-svc", "pflicht"}, {"pflicht-rel", "pflicht"},     {"update", "update"},
      {"bereit", "bereit"},       {"install", "installieren"},    {"kein-release", "kein_release"},
      {"kaufen", "kaufen"},       {"bald", "bald"},
  };
  ASSERT_EQ(st.Games.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    EXPECT_EQ(st.Games[i].Product, want[i].first);  // catalogue order
    EXPECT_EQ(st.Games[i].Status, want[i].second) << want[i].first;
  }
  EXPECT_EQ(st.Updates, 3);
  EXPECT_TRUE(st.Busy);
  EXPECT_EQ(st.PauseReason, "spiel");
  EXPECT_TRUE(st.Paused);
  ASSERT_TRUE(view(st, "arbeitet").Job);
  EXPECT_EQ(view(st, "arbeitet").Job->Phase, "warten");
}

TEST_F(SnapshotTest, SignedOutSeesAnmeldenExceptInstalledGames) {
  library::ManagerTestPeer(*m).locked([&](auto& g) {
    g.games = {game("neu", 500, true, true), game("da", 0, true, true, "1.0.0")};
    g.installs["da"] = installed("da", "1.0.0");
    g.installs["zz-weg"] = installed("zz-weg", "2.0.0");
    g.installs["aa-weg"] = installed("aa-weg", "2.0.0");
    g.paused = true;
  });
  auto st = m->Snapshot();
  ASSERT_EQ(st.Games.size(), 4u);
  EXPECT_EQ(st.Games[0].Status, "anmelden");
  EXPECT_EQ(st.Games[1].Status, "bereit");
  // Installed games missing from the catalogue follow, in slug order, with their stored title.
  EXPECT_EQ(st.Games[2].Product, "aa-weg");
  EXPECT_EQ(st.Games[3].Product, "zz-weg");
  EXPECT_EQ(st.Games[2].Title, "Gespeichert aa-weg");
  EXPECT_TRUE(st.Games[2].Owns);
  EXPECT_EQ(st.Games[2].Status, "bereit");
  EXPECT_FALSE(st.LoggedIn);
  EXPECT_FALSE(st.Account);
  EXPECT_EQ(st.PauseReason, "user");
}

TEST_F(SnapshotTest, ViewFieldsFilteredAndNotesCutOnCharacterBoundary) {
  std::string notes3999(3999, 'n');
  library::ManagerTestPeer(*m).locked([&](auto& f) {
    f.saved.Token = "tok";
    f.saved.Acc = {"acc-1", "Ana"};
    auto g = game("farben", 1299, true, true);
    g.Colors = {{"a", "#fff"}, {"bg1", "blue"}, {"x", "#000"}, {"b", "#12345678"}};
    g.Pitch = {{"de", "Kurz"}, {"en", "Short"}};
    g.Cover = "https://cdn." + service::WebDomain() + "/c.png";
    g.ShopURL = "http://" + service::WebDomain() + "/shop";
    g.Latest->Notes = {{"de", notes3999 + "\u20AC"}};  // 4002 bytes: the euro sign does not fit whole
    auto exact = game("genau", 0, true, true);
    exact.Latest->Notes = {{"de", std::string(4000, 'e')}};
    f.games = {g, exact};
    f.libraryURL = "https://evil.example/library";
  });
  auto st = m->Snapshot();
  const auto& v = view(st, "farben");
  EXPECT_EQ(v.Colors, (std::map<std::string, std::string>{{"a", "#fff"}, {"b", "#12345678"}}));
  EXPECT_EQ(v.Pitch, "Kurz");
  EXPECT_EQ(v.Cover, "https://cdn." + service::WebDomain() + "/c.png");
  EXPECT_EQ(v.ShopURL, "");
  EXPECT_EQ(v.PriceText, "12,99 \u20AC");
  ASSERT_TRUE(v.Latest);
  EXPECT_EQ(v.Latest->Notes, notes3999 + " \u2026");
  EXPECT_EQ(view(st, "genau").Latest->Notes.size(), 4000u);
  EXPECT_EQ(st.LibraryURL, "");
  ASSERT_TRUE(st.Account);
  EXPECT_EQ(st.Account->Name, "Ana");
}

TEST_F(SnapshotTest, ReleaseWithoutFileIsNoLatestAndModeFollowsSettings) {
  library::ManagerTestPeer(*m).locked([&](auto& f) {
    f.saved.Token = "tok";
    auto g = game("leer", 0, true, true);
    g.Latest->File = "";
    f.games = {g, game("eigen", 0, true, true)};
    f.installs["eigen"] = installed("eigen", "1.0.0");
    f.installs["eigen"].UpdateMode = "ask";
    f.settings.UpdateMode = "auto";
  });
  auto st = m->Snapshot();
  EXPECT_FALSE(view(st, "leer").Latest);
  EXPECT_EQ(view(st, "leer").Status, "kein_release");
  EXPECT_TRUE(view(st, "leer").AutoUpdate);
  EXPECT_FALSE(view(st, "eigen").AutoUpdate);
  EXPECT_EQ(view(st, "eigen").UpdateMode, "ask");
}

TEST_F(SnapshotTest, TimeWindowAtItsBoundaryHours) {
  testsupport::ScopedTimeZone utc("UTC");
  using namespace std::chrono;
  auto at = [](int h, int min = 0) {
    return system_clock::time_point(sys_days(year(2026) / 12 / 16) + hours(h) + minutes(min));
  };
  library::ManagerTestPeer peer(*m);
  struct Case {
    bool on;
    int from, to, h, min;
    bool in;
  } cases[] = {
      {false, 22, 6, 12, 0, true},                                  // no window
      {true, 22, 6, 23, 0, true},   {true, 22, 6, 5, 59, true},     // wraps past midnight
      {true, 22, 6, 6, 0, false},   {true, 22, 6, 21, 59, false},
      {true, 2, 8, 2, 0, true},     {true, 2, 8, 7, 59, true},       // inside one day
      {true, 2, 8, 8, 0, false},    {true, 2, 8, 1, 59, false},
      {true, 5, 5, 12, 0, true},    {true, 5, 5, 4, 0, true},        // from = to: always open
  };
  for (const auto& c : cases) {
    peer.locked([&](auto& g) {
      g.settings.WindowOn = c.on;
      g.settings.WindowFrom = c.from;
      g.settings.WindowTo = c.to;
    });
    EXPECT_EQ(peer.inWindow(at(c.h, c.min)), c.in) << c.from << "-" << c.to << " at " << c.h << ":" << c.min;
  }
}

}  // namespace
