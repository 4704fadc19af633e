// The whole road without a window: App's operations, as the page calls them,
// against the real stand-in service with the demo catalogue, the demo packages
// signed with the demo keys built into this program, and the demo game started
// for real (it ends by itself after a few seconds).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/fake_shell.h"
#include "app/startup.h"
#include "library/manager.h"
#include "support/programs.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kGame = "kesselheim";

using testsupport::ScopedEnv;

class AppFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path data = testsupport::program("demo-data");
    ASSERT_TRUE(fs::exists(data / "catalog.json")) << "build velkran-demo-data first";
    svc.emplace(data, std::vector<std::string>{"--interval", "1"});
    // The program's own folders, and what the demo game reports and how long it runs.
    env.emplace_back("XDG_CONFIG_HOME", (tmp / "config").string());
    env.emplace_back("XDG_DATA_HOME", (tmp / "share").string());
    env.emplace_back("VELKRAN_DEMO_BERICHT", report().string());
    env.emplace_back("VELKRAN_DEMO_SEKUNDEN", "3");
    env.emplace_back("VELKRAN_API", svc->base());
    app::StartOptions opts;
    opts.api = svc->base();
    auto m = library::New(app::startConfig(opts));
    ASSERT_TRUE(m) << m.error().message();
    a.emplace(std::move(*m));
    a->setShell(&ui);
    a->startup(base::Context::background());
  }
  void TearDown() override {
    if (a) a->shutdown();
    a.reset();
  }

  fs::path report() const { return tmp / "bericht.txt"; }
  library::GameView game() {
    for (const auto& g : a->State().Games)
      if (g.Product == kGame) return g;
    return {};
  }
  // Waits until the game shows the status; returns the last status seen.
  std::string statusBecomes(const std::string& want, std::chrono::milliseconds limit = 60s) {
    std::string seen;
    testsupport::eventually([&] { return (seen = game().Status) == want; }, limit);
    return seen;
  }

  testsupport::TempDir tmp;
  std::optional<testsupport::ServiceProcess> svc;
  std::list<ScopedEnv> env;
  apptest::FakeShell ui;
  std::optional<app::App> a;  // ends first: its Manager's tasks call the shell
};

TEST_F(AppFlow, SignInInstallPlayRequiredUpdateUninstallSignOut) {
  // 1. Sign in, confirmed through the service's command.
  auto login = a->Login();
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(login->URL, "http://127.0.0.1:" + std::to_string(svc->port()) + "/aktivieren?code=" + login->UserCode);
  auto confirmed = svc->command("confirm", {login->UserCode});
  ASSERT_EQ(confirmed.Status, 0) << confirmed.Err;
  ASSERT_TRUE(testsupport::eventually([&] { return a->State().LoggedIn; }, 20s));
  EXPECT_EQ(statusBecomes("installieren"), "installieren");

  // 2. Refresh.
  ASSERT_TRUE(a->Refresh());
  auto st = a->State();
  ASSERT_TRUE(st.Account);
  EXPECT_EQ(st.Account->Name, "Demo-Spielerin");
  std::map<std::string, std::string> statuses;
  for (const auto& g : st.Games) {
    statuses[g.Product] = g.Status;
    // Beta releases are on by default: the beta is what is offered.
    if (g.Product == "funkenflug") {
      ASSERT_TRUE(g.Latest);
      EXPECT_EQ(g.Latest->Version, "0.9.0");
      EXPECT_EQ(g.Latest->Channel, "beta");
    }
  }
  EXPECT_EQ(statuses["sternenfall"], "installieren");
  EXPECT_EQ(statuses["funkenflug"], "installieren");
  EXPECT_EQ(statuses["moorlicht"], "kein_release");
  EXPECT_EQ(statuses["eisenpass"], "kaufen");
  EXPECT_EQ(statuses["wolkenreise"], "bald");

  // 3. Install: the package is checked against the built-in demo key.
  ASSERT_TRUE(a->Install(kGame));
  EXPECT_EQ(statusBecomes("bereit"), "bereit") << game().Error;
  EXPECT_EQ(game().Installed, "1.0.0");
  const fs::path dir = game().InstallDir;
  EXPECT_TRUE(fs::exists(fs::path(dir) / "velkran.json"));

  // 4. Launch the demo game; 5. it ends by itself.
  ASSERT_TRUE(a->Launch(kGame));
  EXPECT_EQ(statusBecomes("laeuft", 10s), "laeuft");
  EXPECT_EQ(statusBecomes("bereit", 30s), "bereit");
  std::string seen = testsupport::readText(report());
  EXPECT_THAT(seen, HasSubstr("Kesselheim 1.0.0\ngestartet von der Velkran-App\nAnmeldung übergeben: ja (Konto demo-spielerin"));

  // 6. A required update arrives: "pflicht", and starting is refused. The game
  // asks before it updates; in the automatic mode the update would simply run.
  ASSERT_TRUE(a->SetGameUpdateMode(kGame, "ask"));
  auto published = svc->command("publish", {kGame, "1.1.0"});
  ASSERT_EQ(published.Status, 0) << published.Err;
  // A refresh asked for while another one runs (the one after the game ended)
  // returns at once; the next one brings the news.
  std::string status;
  for (int i = 0; i < 50 && status != "pflicht"; i++) {
    ASSERT_TRUE(a->Refresh());
    status = game().Status;
    if (status != "pflicht") std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(status, "pflicht") << svc->output();
  ASSERT_TRUE(game().Latest);
  EXPECT_EQ(game().Latest->Version, "1.1.0");
  auto refused = a->Launch(kGame);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Für dieses Spiel gibt es ein Pflicht-Update. Bitte erst aktualisieren.");

  // 7. Update and play: the new version runs.
  ASSERT_TRUE(a->UpdateAndLaunch(kGame));
  EXPECT_EQ(statusBecomes("laeuft", 60s), "laeuft") << game().Error;
  EXPECT_EQ(game().Installed, "1.1.0");
  EXPECT_EQ(statusBecomes("bereit", 30s), "bereit");
  EXPECT_THAT(testsupport::readText(report()), HasSubstr("Kesselheim 1.1.0\n"));

  // 8. Uninstall.
  auto removed = a->Uninstall(kGame);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, "Das Spiel wurde entfernt. Spielstände bleiben erhalten.");
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(statusBecomes("installieren"), "installieren");

  // 9. Sign out.
  ASSERT_TRUE(a->Logout());
  EXPECT_FALSE(a->State().LoggedIn);
  EXPECT_EQ(statusBecomes("anmelden"), "anmelden");
}

}  // namespace
