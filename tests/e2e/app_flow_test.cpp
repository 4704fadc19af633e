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

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/fake_shell.h"
#include "app/startup.h"
#include "library/manager.h"
#include "support/programs.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kGame = "kesselheim";

// Sets an environment variable for one test and puts the old value back after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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

TEST_F(AppFlow, SignInInstallSignOut) {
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

  // 9. Sign out.
  ASSERT_TRUE(a->Logout());
  EXPECT_FALSE(a->State().LoggedIn);
  // Installed games stay installed; the others ask for a sign-in again.
  EXPECT_EQ(statusBecomes("bereit"), "bereit");
  EXPECT_TRUE(testsupport::eventually([&] {
    for (const auto& g : a->State().Games)
      if (g.Product == "sternenfall") return g.Status == "anmelden";
    return false;
  }));
}

}  // namespace
