#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "app/app.h"
#include "app/dispatch.h"
#include "app/fake_shell.h"
#include "app/startup.h"
#include "base/os_disk.h"
#include "base/os_process.h"
#include "base/state_file.h"
#include "base/utf8_path.h"
#include "library/gamefiles.h"
#include "library/manager.h"
#include "library/test_config.h"
#include "service/client.h"
#include "support/catalogue.h"
#include "support/fake_service.h"
#include "support/installed_game.h"
#include "support/keys.h"
#include "support/scoped_env.h"
#include "support/session.h"
#include "support/system_bits.h"
#include "support/tempdir.h"
#include "support/wait.h"

#ifndef _WIN32
#include <unistd.h>

#include "probe/fd_report.h"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using testsupport::FakeService;
using testsupport::TempDir;

using testsupport::ScopedEnv;

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { svc.on("GET", "games", FakeService::json(200, R"({"games":[]})")); }

  // Builds the App over a Manager on the fake service; adjust changes the
  // configuration before the Manager is built.
  app::App& make(std::function<void(library::Config&)> adjust = nullptr) {
    library::Config cfg = librarytest::testConfig(tmp, svc.base());
    cfg.AppVersion = app::kVersion;
    cfg.ExtraKeys = testsupport::sharedKeysForEveryProduct();
    if (adjust) adjust(cfg);
    auto m = library::New(cfg);
    EXPECT_TRUE(m) << m.error().message();
    a.emplace(std::move(*m));
    a->setShell(&ui);
    return *a;
  }

  // A signed-in device whose catalogue holds one owned game with a release.
  void signedInWithGame(const std::string& product) {
    testsupport::saveSession(tmp / "data");
    svc.on("GET", "games",
           FakeService::json(200, testsupport::gamesBody({testsupport::signedGame(product, "1.0.0", "paket")})));
  }

  TempDir tmp;
  FakeService svc;
  apptest::FakeShell ui;
  std::optional<app::App> a;  // destroyed first: its Manager's tasks call the shell
  void TearDown() override { a.reset(); }
};

TEST_F(AppTest, DispatchAnswersEveryCall) {
  auto& app = make();
  struct Case {
    std::string op;
    Json args;
    std::string error;  // empty: succeeds
  } cases[] = {
      {"Gibtsnicht", Json::array(), "Unbekannte Operation: Gibtsnicht"},
      {"state", Json::array(), "Unbekannte Operation: state"},
      {"Install", Json::array(), "Ungültige Argumente für Install: erwartet 1 Argument, erhalten 0."},
      {"Install", Json::array({42}), "Ungültige Argumente für Install: Das Spiel muss ein Text sein."},
      {"Install", Json::object(), "Ungültige Argumente für Install: Die Argumente müssen eine Liste sein."},
      {"State", Json::array({"x"}), "Ungültige Argumente für State: erwartet 0 Argumente, erhalten 1."},
      {"SaveSettings", Json::array({"x"}),
       "Ungültige Argumente für SaveSettings: Die Einstellungen müssen ein Objekt sein."},
      {"SetNotifications", Json::array({"aus"}),
       "Ungültige Argumente für SetNotifications: Der Schalter muss wahr oder falsch sein."},
      {"PauseDownloads", Json::array(), ""},
      {"Cancel", Json::array({"niemand"}), ""},
      {"EndFileCheck", Json::array({"niemand"}), ""},
      {"RepairFiles", Json::array({"a", "b"}), "Ungültige Argumente für RepairFiles: erwartet 1 Argument, erhalten 2."},
  };
  for (const auto& c : cases) {
    auto r = app::dispatch(app, c.op, c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.op << ": " << r.error().message();
      EXPECT_TRUE(r->is_null()) << c.op;
    } else {
      ASSERT_FALSE(r) << c.op;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // A settings record of the wrong shape names the field and changes nothing.
  auto before = app.manager().Settings();
  auto bad = app::dispatch(app, "SaveSettings", Json::array({Json{{"check_minutes", "oft"}}}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Ungültige Argumente für SaveSettings: ")) << bad.error().message();
  EXPECT_NE(bad.error().message().find("check_minutes"), std::string::npos) << bad.error().message();
  EXPECT_EQ(app.manager().Settings(), before);
}

TEST_F(AppTest, DispatchReturnsRecordsAsJSON) {
  auto& app = make();
  auto st = app::dispatch(app, "State", Json::array());
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["app_version"], VELKRAN_PROJECT_VERSION);
  EXPECT_EQ((*st)["paused"], false);
  ASSERT_TRUE(app::dispatch(app, "PauseDownloads", Json::array()));
  EXPECT_EQ((*app::dispatch(app, "State", Json::array()))["paused"], true);

  // SaveSettings takes the page's record; keys it leaves out keep their value.
  auto dir = (tmp / "Neu").string();
  auto r = app::dispatch(app, "SaveSettings", Json::array({Json{{"library_dir", dir}, {"check_minutes", 60}}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(app.manager().Settings().LibraryDir, dir);
  EXPECT_EQ(app.manager().Settings().CheckMinutes, 60);
  EXPECT_EQ(app.manager().Settings().UpdateMode, "auto");
}

TEST_F(AppTest, ServicePagesOpenOnlyWhenAcceptable) {
  auto& app = make();
  struct Case {
    const char* api;  // VELKRAN_API, null for unset
    std::string address;
    bool opened;
  } cases[] = {
      {nullptr, "https://velkran.de/de/konto/", true},
      {nullptr, "https://shop.velkran.de/spiel", true},
      {nullptr, "http://velkran.de/de/konto/", false},
      {nullptr, "https://velkran.de.example/", false},
      {nullptr, "http://127.0.0.1:8080/geraet", false},
      {nullptr, "http://localhost:8080/geraet", false},
      {"", "http://127.0.0.1:8080/geraet", false},
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/geraet", true},
      {" ", "http://localhost:1/x", true},  // any non-empty value, not trimmed
      {"x", "http://127.0.0.1/geraet", false},  // the port is required
      {"x", "http://127.0.0.1:80@example.org/", false},  // a port, not another host
      {"x", "http://localhost:8080@example.org:8080/", false},
      {"x", "http://localhost:8080?x=1", true},
      {"x", "http://example.org:8080/", false},
      {"x", "file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    ScopedEnv env("VELKRAN_API", c.api);
    ui.opened.clear();
    app.openServicePage(c.address);
    EXPECT_EQ(ui.openedURLs().size(), c.opened ? 1u : 0u) << (c.api ? c.api : "(unset)") << " " << c.address;
  }
}

TEST_F(AppTest, LoginOpensOnlyAnAcceptableAddressAndReturnsTheState) {
  ScopedEnv env("VELKRAN_API", nullptr);
  svc.on("POST", "device/token",
         FakeService::json(400, R"({"error":"authorization_pending","message":"Warte."})"));
  struct Case {
    std::string complete;
    bool opened;
  } cases[] = {
      {"https://evil.example/geraet?code=AB", false},
      {"https://velkran.de/geraet?code=AB", true},
  };
  auto& app = make();
  for (const auto& c : cases) {
    svc.on("POST", "device/code",
           FakeService::json(200, R"({"device_code":"dc","user_code":"ABCD-EFGH","verification_uri":")" + c.complete +
                                      R"(","verification_uri_complete":")" + c.complete +
                                      R"(","expires_in":600,"interval":5})"));
    ui.opened.clear();
    auto st = app.Login();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->UserCode, "ABCD-EFGH");
    EXPECT_EQ(st->URL, c.complete);
    EXPECT_EQ(ui.openedURLs(), c.opened ? std::vector<std::string>{c.complete} : std::vector<std::string>{});
    // OpenLogin opens the pending sign-in's address again, under the same rule.
    ui.opened.clear();
    app.OpenLogin();
    EXPECT_EQ(ui.openedURLs().size(), c.opened ? 1u : 0u);
    app.CancelLogin();
  }
  // Without a pending sign-in OpenLogin opens nothing; a failed start opens nothing.
  ui.opened.clear();
  app.OpenLogin();
  svc.on("POST", "device/code", FakeService::json(503, R"({"error":"down","message":"Wartung."})"));
  EXPECT_FALSE(app.Login());
  EXPECT_TRUE(ui.openedURLs().empty());
}

TEST_F(AppTest, OpenAccountUsesTheCatalogueAddressElseTheFixedOne) {
  auto& app = make();
  app.OpenAccount();
  EXPECT_EQ(ui.openedURLs(), std::vector<std::string>{"https://velkran.de/de/konto/"});

  svc.on("GET", "games", FakeService::json(200, R"({"games":[],"library_url":"https://velkran.de/bibliothek"})"));
  ASSERT_TRUE(app.Refresh());
  ui.opened.clear();
  app.OpenAccount();
  EXPECT_EQ(ui.openedURLs(), std::vector<std::string>{"https://velkran.de/bibliothek"});
}

TEST_F(AppTest, ChooseLibraryDirStartsInTheGamesFolderOnlyWhenItExists) {
  auto& app = make();
  ui.pickAnswer = std::string("/gewählt");
  auto chosen = app.ChooseLibraryDir();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, "/gewählt");
  ASSERT_EQ(ui.picks.size(), 1u);
  EXPECT_EQ(ui.picks[0].title, "Spieleordner wählen");
  EXPECT_EQ(ui.picks[0].start, "");  // the default games folder does not exist yet
  EXPECT_TRUE(ui.picks[0].canCreate);

  fs::create_directories(app.manager().Settings().LibraryDir);
  ui.pickAnswer = std::string();  // cancelled
  chosen = app.ChooseLibraryDir();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, "");
  EXPECT_EQ(ui.picks[1].start, app.manager().Settings().LibraryDir);

  // A file where the folder should be counts as missing; a picker error comes back.
  fs::remove(app.manager().Settings().LibraryDir);
  testsupport::writeText(app.manager().Settings().LibraryDir, "x");
  ui.pickAnswer = base::fail("kaputt");
  chosen = app.ChooseLibraryDir();
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().message(), "kaputt");
  EXPECT_EQ(ui.picks[2].start, "");
  // The setting itself is left alone.
  EXPECT_EQ(app.manager().Settings().LibraryDir, (tmp / "Spiele").string());
}

TEST_F(AppTest, ClosingAsksOnlyWhileAJobExists) {
  signedInWithGame("sternfahrt");
  auto& app = make();
  EXPECT_FALSE(app.beforeClose());
  EXPECT_TRUE(ui.asks.empty());

  ASSERT_TRUE(app.Refresh());
  app.PauseDownloads();  // the job waits: a waiting job counts as busy
  ASSERT_TRUE(app.Install("sternfahrt"));
  ASSERT_TRUE(app.State().Busy);
  struct Case {
    base::Result<std::string> answer;
    bool keepOpen;
  } cases[] = {
      {std::string("Beenden"), false},  {std::string("Yes"), false}, {std::string("Ja"), false},
      {std::string("Weiterladen"), true}, {std::string("No"), true},  {std::string(""), true},
      {base::fail("kein Dialog"), false},  // a failing dialog never traps the user
  };
  for (const auto& c : cases) {
    ui.askAnswer = c.answer;
    EXPECT_EQ(app.beforeClose(), c.keepOpen) << (c.answer ? *c.answer : c.answer.error().message());
  }
  ASSERT_EQ(ui.asks.size(), std::size(cases));
  EXPECT_EQ(ui.asks[0].title, "Velkran beenden?");
  EXPECT_EQ(ui.asks[0].message, "Ein Download läuft noch. Beim nächsten Start geht er an derselben Stelle weiter.");
  EXPECT_EQ(ui.asks[0].buttons, (std::vector<std::string>{"Beenden", "Weiterladen"}));
  EXPECT_EQ(ui.asks[0].defaultButton, "Weiterladen");
}

TEST_F(AppTest, StartupSendsStateEventsUntilShutdown) {
  auto& app = make();
  app.secondInstance();
  EXPECT_EQ(ui.shown, 0);  // before the window has started a second start is ignored
  EXPECT_EQ(ui.eventCount(), 0u);

  auto [winCtx, endWin] = base::withCancel(base::Context::background());
  app.startup(winCtx);
  ASSERT_TRUE(testsupport::eventually([&] { return ui.eventCount() > 0; }));  // the first refresh ends
  app.PauseDownloads();
  ASSERT_TRUE(testsupport::eventually([&] {
    std::lock_guard lock(ui.mu);
    return !ui.events.empty() && ui.events.back().second["paused"] == true;
  }));
  {
    std::lock_guard lock(ui.mu);
    for (const auto& [name, data] : ui.events) {
      EXPECT_EQ(name, "state");
      EXPECT_EQ(data["app_version"], VELKRAN_PROJECT_VERSION);
    }
  }
  app.secondInstance();
  EXPECT_EQ(ui.shown, 1);

  // After shutdown no event goes out, whatever still changes.
  app.shutdown();
  size_t n = ui.eventCount();
  app.ResumeDownloads();
  (void)app.Refresh();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ui.eventCount(), n);
  endWin();
}

TEST_F(AppTest, RefreshEndsWithTheWindowsRunContext) {
  // The first catalogue request (the Manager's own, at start) is answered; ours stalls.
  std::atomic<int> requests{0};
  auto stall = svc.stall();
  svc.on("GET", "games", [&, stall](const httplib::Request& req, httplib::Response& res) {
    if (requests++ == 0) return res.set_content(R"({"games":[]})", "application/json");
    stall(req, res);
  });
  auto& app = make();
  auto [winCtx, endWin] = base::withCancel(base::Context::background());
  app.startup(winCtx);
  // The first refresh has ended once a state shows its time (other changes, such
  // as the free space, may be told before it).
  ASSERT_TRUE(testsupport::eventually([&] {
    std::lock_guard lock(ui.mu);
    return std::any_of(ui.events.begin(), ui.events.end(),
                       [](const auto& e) { return !e.second.value("last_check", std::string()).empty(); });
  }));

  auto started = std::chrono::steady_clock::now();
  std::thread ender([&, endWin = endWin] {
    ASSERT_TRUE(testsupport::eventually([&] { return requests.load() == 2; }));
    endWin();
  });
  auto r = app.Refresh();
  ender.join();
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  app.shutdown();
  svc.releaseStalled();
}

// Descriptors leaking into started programs are POSIX's: on Windows nothing is
// inherited but the handles a start lists (base's start, tested there).
#ifndef _WIN32
// An installed game whose program is the reporting probe: it writes what it
// inherited into "fd-bericht.txt" in its folder.
void placeProbeGame(const fs::path& dir, const std::string& product) {
  fs::create_directories(dir);
  fs::copy_file(VELKRAN_FD_REPORT, dir / "spiel", fs::copy_options::overwrite_existing);
  testsupport::writeText(dir / "velkran.json",
                         R"({"product":")" + product + R"(","version":"1.0.0","launch":{"linux":"spiel"}})");
}

// A game started while a download runs inherits nothing of ours but its standard
// streams: not the transfer's connection to the service (which would stay open
// with the game as its owner), not the pipes of the download or the fake service,
// nor WebKit's variables (the inspector's address among them).
TEST_F(AppTest, GameStartedDuringADownloadInheritsOnlyTheStandardStreams) {
  signedInWithGame("sternfahrt");
  svc.on("GET", "download", svc.stall());
  const fs::path dir = tmp / "Eigene" / "zweites";
  placeProbeGame(dir, "zweites");
  testsupport::saveInstalls(tmp / "data", {testsupport::installedGame(dir, "zweites")});
  ScopedEnv inspector("WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:19333");
  ScopedEnv debug("WEBKIT_DEBUG", "all");
  ScopedEnv kept("VELKRAN_BLEIBT", "ja");
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);  // no O_CLOEXEC, as a library might open one

  auto& app = make();
  auto [winCtx, endWin] = base::withCancel(base::Context::background());
  app.startup(winCtx);
  // The start's own refresh brings the catalogue.
  ASSERT_TRUE(testsupport::eventually([&] {
    auto games = app.State().Games;
    return std::any_of(games.begin(), games.end(), [](const auto& g) { return g.Product == "sternfahrt"; });
  }));
  auto queued = app.Install("sternfahrt");
  ASSERT_TRUE(queued) << queued.error().message();
  // The download's request is with the service, which holds it: the transfer's
  // connection is open while the game starts.
  ASSERT_TRUE(testsupport::eventually([&] { return svc.count("download") == 1; }));
  ASSERT_TRUE(app.Launch("zweites"));
  auto report = probe::readReport(dir / "fd-bericht.txt");
  ::close(leaked[0]);
  ::close(leaked[1]);
  app.shutdown();
  svc.releaseStalled();
  endWin();

  ASSERT_TRUE(report.found);
  EXPECT_EQ(report.fds, probe::kStandardStreams) << probe::joined(report.fdLines);
  for (const auto& e : report.env) EXPECT_FALSE(e.starts_with("WEBKIT_")) << e;
  EXPECT_NE(std::find(report.env.begin(), report.env.end(), "VELKRAN_BLEIBT=ja"), report.env.end());
  EXPECT_NE(std::find(report.env.begin(), report.env.end(), "VELKRAN_LAUNCHER=velkran-app"), report.env.end());
}

#endif

// A game whose own "velkran.json" is nested 80,000 deep (160 KB, within the size
// that is read): the start gets past it, the game stays on its card with the
// version its install recorded, and starting it says that the file is damaged.
TEST_F(AppTest, DeepGameConfigLeavesTheStartAndSaysTheFileIsDamaged) {
  const fs::path dir = tmp / "Spiele" / "tief";
  auto rec = testsupport::installedGame(dir, "tief",
                                       {{"velkran.json", testsupport::deepGameConfig("tief", 80000)},
                                        {".velkran-update/installed.json", R"({"version":"1.0.0","platform":"linux"})"},
                                        {"spiel", "#!/bin/sh\n"}});
  rec.Managed = true;
  testsupport::saveInstalls(tmp / "data", {rec});

  auto& app = make();
  auto games = app.State().Games;
  auto it = std::find_if(games.begin(), games.end(), [](const auto& g) { return g.Product == "tief"; });
  ASSERT_NE(it, games.end());
  EXPECT_EQ(it->Installed, "1.0.0");
  auto r = app.Launch("tief");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("velkran.json ist beschädigt: json: zu tief verschachtelt"))
      << r.error().message();
}

#ifndef _WIN32  // descriptors, as above
// The file manager is started with the folder and nothing else of ours.
TEST(ShowFolder, FileManagerInheritsOnlyTheStandardStreams) {
  TempDir tmp;
  fs::create_directories(tmp / "bin");
  fs::copy_file(VELKRAN_FD_REPORT, tmp / "bin" / "xdg-open");
  fs::create_directories(tmp / "Spiel");
  const char* path = std::getenv("PATH");
  const std::string searched = (tmp / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
  ScopedEnv env("PATH", searched.c_str());
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  auto r = base::showFolder((tmp / "Spiel").string());
  ::close(leaked[0]);
  ::close(leaked[1]);
  ASSERT_TRUE(r) << r.error().message();
  auto report = probe::readReport(tmp / "Spiel" / "fd-bericht.txt");
  ASSERT_TRUE(report.found);
  EXPECT_EQ(report.fds, probe::kStandardStreams) << probe::joined(report.fdLines);
}
#endif

TEST_F(AppTest, GameFolderOperationsNeedAnInstallRecord) {
  auto& app = make();
  for (const auto& op : {"ShowFolder", "Checks", "CheckFiles"}) {
    auto r = app::dispatch(app, op, Json::array({"fehlt"}));
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error().message(), "Das Spiel ist nicht installiert.") << op;
  }
  auto fix = app::dispatch(app, "Fix", Json::array({"fehlt", "motw_entfernen"}));
  ASSERT_FALSE(fix);
  EXPECT_EQ(fix.error().message(), "Das Spiel ist nicht installiert.");
}

// The program a game names for this build's own system: the one the checks look at.
std::string ownProgram() { return library::buildPlatform() == "windows" ? "bin/spiel.exe" : "bin/spiel"; }
fs::path inGame(const fs::path& dir, const std::string& rel) { return (dir / base::pathFromUtf8(rel)).make_preferred(); }

TEST_F(AppTest, ChecksAndFixResolveTheGamesProgram) {
  auto game = testsupport::installedGame(tmp / "Spiele" / "sternfahrt", "sternfahrt",
                         {{"velkran.json", R"({"product":"sternfahrt","version":"1.0.0","launch":{")" +
                                               library::buildPlatform() + R"(":")" + ownProgram() + R"("}})"},
                          {ownProgram(), "#!/bin/sh\n"}});
  auto empty = testsupport::installedGame(tmp / "Spiele" / "leer", "leer", {{"liesmich.txt", "nichts"}});
  testsupport::saveInstalls(tmp / "data", {game, empty});
  auto& app = make();

  auto t = app.target("sternfahrt");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Title, "Titel sternfahrt");
  EXPECT_EQ(t->Path, base::utf8(inGame(tmp / "Spiele" / "sternfahrt", ownProgram())));

  auto list = app::dispatch(app, "Checks", Json::array({"sternfahrt"}));
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]["id"], "smartscreen");
  EXPECT_EQ((*list)[1]["id"], "mikrofon");
  EXPECT_EQ((*list)[2]["id"], "firewall");
  EXPECT_TRUE((*list)[0]["actions"].is_null());  // no download mark on the program

  // An unknown action: the fresh list and the action's error; the page sees the error.
  auto fixed = app.Fix("sternfahrt", "zaubern");
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->Checks.size(), 3u);
  ASSERT_TRUE(fixed->Err);
  EXPECT_EQ(fixed->Err->message(), "Unbekannte Aktion.");
  auto viaPage = app::dispatch(app, "Fix", Json::array({"sternfahrt", "zaubern"}));
  ASSERT_FALSE(viaPage);
  EXPECT_EQ(viaPage.error().message(), "Unbekannte Aktion.");
  auto ok = app::dispatch(app, "Fix", Json::array({"sternfahrt", "motw_entfernen"}));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), 3u);

  // A folder without a program to start: the launch target's own message.
  auto none = app.Checks("leer");
  ASSERT_FALSE(none);
  auto expected = library::LaunchTarget(empty.Dir, nullptr, empty.Entries, library::buildPlatform());
  ASSERT_FALSE(expected);
  EXPECT_EQ(none.error().message(), expected.error().message());
}

TEST_F(AppTest, ChecksLookAtTheProgramOfThisBuildsSystemWhateverTheConfiguredWord) {
  // Each system word names a different program; the checks always take the one
  // this build's own system starts, while Launch uses the configured word.
  const std::string own = library::buildPlatform();
  const bool windows = own == "windows";
  // The other systems' words: windows names "spiel.exe" beside a build for another
  // system, linux names "bin/spiel" beside a Windows build.
  const std::string other = windows ? R"("linux":"bin/spiel")" : R"("windows":"spiel.exe")";
  auto game = testsupport::installedGame(tmp / "Spiele" / "sternfahrt", "sternfahrt",
                         {{"velkran.json", R"({"product":"sternfahrt","version":"1.0.0","launch":{")" + own +
                                               R"(":")" + ownProgram() + R"(",)" + other +
                                               R"(,"macos":"Spiel.app","haiku":"hspiel"}})"},
                          {ownProgram(), "#!/bin/sh\n"},
                          {"bin/spiel", "#!/bin/sh\n"},
                          {"spiel.exe", "MZ"},
                          {"hspiel", "#!/bin/sh\n"}});
  testsupport::saveInstalls(tmp / "data", {game});
  for (const std::string os : {windows ? "linux" : "windows", "darwin", "haiku"}) {
    auto& app = make([&](library::Config& cfg) { cfg.OS = os; });
    ASSERT_EQ(app.manager().config().OS, os);
    auto t = app.target("sternfahrt");
    ASSERT_TRUE(t) << os << ": " << t.error().message();
    EXPECT_EQ(t->Path, base::utf8(inGame(tmp / "Spiele" / "sternfahrt", ownProgram()))) << os;
  }
}

// A stand-in file manager on the search path: Windows finds explorer.exe in its own
// folder before the search path, so this is a POSIX test; on Windows the start
// itself is checked below.
#ifndef _WIN32
TEST_F(AppTest, ShowFolderStartsTheFileManagerWithTheFolderAndDoesNotWait) {
  auto rec = testsupport::installedGame(tmp / "Spiele" / "sternfahrt", "sternfahrt", {{"spiel", "x"}});
  testsupport::saveInstalls(tmp / "data", {rec});
  auto& app = make();
  // A stand-in file manager that notes its arguments and then lingers.
  auto bin = tmp / "bin";
  testsupport::writeText(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.args\"\nsleep 5\n");
  fs::permissions(bin / "xdg-open", fs::perms(0755));
  {
    ScopedEnv path("PATH", bin.c_str());
    auto started = std::chrono::steady_clock::now();
    auto r = app.ShowFolder("sternfahrt");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
  ASSERT_TRUE(testsupport::eventually([&] { return !testsupport::readText(bin / "xdg-open.args").empty(); }));
  EXPECT_EQ(testsupport::readText(bin / "xdg-open.args"), "1\n" + rec.Dir + "\n");

  ScopedEnv nowhere("PATH", (tmp / "leer").c_str());
  auto missing = app.ShowFolder("sternfahrt");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("xdg-open"), std::string::npos) << missing.error().message();
}
#else
TEST_F(AppTest, ShowFolderStartsTheFileManagerAndDoesNotWait) {
  auto rec = testsupport::installedGame(tmp / "Spiele" / "sternfahrt ä 中", "sternfahrt", {{"spiel.exe", "x"}});
  testsupport::saveInstalls(tmp / "data", {rec});
  auto& app = make();
  auto started = std::chrono::steady_clock::now();
  auto r = app.ShowFolder("sternfahrt");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}
#endif

// Only https pages of the service's own web domain open; every other game, and one
// the catalogue does not list, is refused with one sentence.
TEST_F(AppTest, OpenShopOpensOnlyTheServicesOwnPages) {
  const std::string web = service::WebDomain();
  struct Case {
    const char* product;
    std::string shopURL;  // empty: the catalogue gives none
    bool listed, opens;
  } cases[] = {
      {"sternfahrt", "https://" + web + "/spiele/sternfahrt", true, true},
      {"unverschluesselt", "http://" + web + "/shop", true, false},
      {"fremd", "https://anderswo.example/fremd", true, false},
      {"mondlicht", "", true, false},
      {"gibtsnicht", "", false, false},
  };
  std::vector<service::Game> games;
  for (const auto& c : cases) {
    if (!c.listed) continue;
    games.push_back(testsupport::signedGame(c.product, "1.0.0", "paket"));
    games.back().ShopURL = c.shopURL;
  }
  svc.on("GET", "games", FakeService::json(200, testsupport::gamesBody(games)));
  auto& app = make();
  ASSERT_TRUE(app.Refresh());
  std::vector<std::string> opened;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product);
    auto r = app.OpenShop(c.product);
    if (c.opens) {
      ASSERT_TRUE(r) << r.error().message();
      opened.push_back(c.shopURL);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "Für dieses Spiel gibt es keine Shop-Seite.");
    }
    EXPECT_EQ(ui.openedURLs(), opened);
  }
}

TEST_F(AppTest, AddExistingCancelledChangesNothing) {
  auto& app = make();
  auto before = base::dumpCompact(base::toJson(app.State()));
  ui.pickAnswer = std::string();
  ASSERT_TRUE(app.AddExisting("sternfahrt"));
  ASSERT_EQ(ui.picks.size(), 1u);
  EXPECT_EQ(ui.picks[0].title, "Ordner mit dem Spiel auswählen");
  EXPECT_EQ(ui.picks[0].start, "");
  EXPECT_FALSE(ui.picks[0].canCreate);
  EXPECT_EQ(base::dumpCompact(base::toJson(app.State())), before);
  EXPECT_FALSE(fs::exists(tmp / "data" / "installs.json"));

  ui.pickAnswer = base::fail("Der Dialog kann nicht gezeigt werden.");
  auto r = app.AddExisting("sternfahrt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Der Dialog kann nicht gezeigt werden.");
}

// A signed-in device that only announces updates; each game installed (adopted) at
// 1.0.0 with its folder in the games folder; the catalogue publishes latest.
void installedWithCatalogue(const TempDir& tmp, FakeService& svc, const std::vector<service::Game>& latest) {
  testsupport::saveSession(tmp / "data");
  std::vector<library::Install> recs;
  for (const auto& g : latest) {
    recs.push_back(testsupport::installedGame(tmp / "Spiele" / *g.Product, *g.Product,
                              {{"velkran.json", R"({"product":")" + *g.Product + R"(","version":"1.0.0"})"},
                               {"spiel", "#!/bin/sh\n"}}));
  }
  testsupport::saveInstalls(tmp / "data", recs);
  // Updates only announced, so that the refresh itself queues none.
  testsupport::writeText(tmp / "data" / "settings.json", R"({"update_mode":"ask"})");
  svc.on("GET", "games", FakeService::json(200, testsupport::gamesBody(latest)));
}

// What "update all" tells the player: how many updates it queued (a queued one wins
// over a refusal), that every game is current, or the refusal when it queued none.
// Rows with a catalogue go through the page's call over games installed at 1.0.0;
// the others ask for the sentence of a count and an error directly.
TEST(UpdateAll, SaysHowManyUpdatesItQueued) {
  using testsupport::signedGame;
  // Every game but "drei" has an update key; "drei" fails its key check.
  auto keys = [](const std::string& product) {
    if (product == "drei") return service::KeySet{};
    return testsupport::keySetOf();
  };
  const std::string noKey =
      "Diese Version der Velkran-App kennt den Prüfschlüssel von Titel drei noch nicht. Bitte aktualisiere die "
      "Velkran-App.";
  struct Case {
    const char* name;
    std::vector<service::Game> catalogue;  // none: the sentence of count and err
    int count;
    std::optional<base::Error> err;
    std::string text, error;
  } cases[] = {
      {"one", {signedGame("eins", "2.0.0", "a")}, 0, std::nullopt, "1 Update in der Warteschlange.", ""},
      {"two and a refusal",
       {signedGame("eins", "2.0.0", "a"), signedGame("zwei", "2.0.0", "b"), signedGame("drei", "2.0.0", "c")},
       0, std::nullopt, "2 Updates in der Warteschlange.", ""},
      {"three",
       {signedGame("eins", "2.0.0", "a"), signedGame("zwei", "2.0.0", "b"), signedGame("vier", "2.0.0", "c")},
       0, std::nullopt, "3 Updates in der Warteschlange.", ""},
      {"all current", {signedGame("eins", "1.0.0", "a"), signedGame("zwei", "0.9.0", "b")}, 0, std::nullopt,
       "Alle Spiele sind aktuell.", ""},
      {"only a refusal", {signedGame("drei", "2.0.0", "c")}, 0, std::nullopt, "", noKey},
      {"count 1", {}, 1, std::nullopt, "1 Update in der Warteschlange.", ""},
      {"count 2 and an error", {}, 2, base::Error::plain("kaputt"), "2 Updates in der Warteschlange.", ""},
      {"a large count", {}, 12345, std::nullopt, "12345 Updates in der Warteschlange.", ""},
      {"nothing", {}, 0, std::nullopt, "Alle Spiele sind aktuell.", ""},
      {"nothing and an error", {}, 0, base::Error::plain("Du bist nicht angemeldet."), "",
       "Du bist nicht angemeldet."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> r;
    if (c.catalogue.empty()) {
      r = app::updateAllText(c.count, c.err);
    } else {
      TempDir tmp;
      FakeService svc;
      installedWithCatalogue(tmp, svc, c.catalogue);
      library::Config cfg = librarytest::testConfig(tmp, svc.base());
      cfg.ExtraKeys = keys;
      auto m = library::New(cfg);
      ASSERT_TRUE(m) << m.error().message();
      app::App app(std::move(*m));
      ASSERT_TRUE(app.Refresh());
      auto answer = app::dispatch(app, "UpdateAll", Json::array());
      if (answer) r = answer->get<std::string>();
      else r = base::fail(answer.error());
    }
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.text);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST_F(AppTest, UninstallSaysWhetherTheFolderWasDeleted) {
  auto adopted = testsupport::installedGame(tmp / "Spiele" / "eigen", "eigen",
                                          {{"velkran.json", R"({"product":"eigen","version":"1.0.0"})"}});
  auto managed = testsupport::installedGame(tmp / "Spiele" / "verwaltet", "verwaltet",
                                          {{"velkran.json", R"({"product":"verwaltet","version":"1.0.0"})"}});
  managed.Managed = true;
  testsupport::saveInstalls(tmp / "data", {adopted, managed});
  auto& app = make();

  auto kept = app::dispatch(app, "Uninstall", Json::array({"eigen"}));
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept,
            "Das Spiel steht nicht mehr in der Bibliothek. Der Ordner wurde nicht gelöscht – du hattest ihn selbst "
            "angelegt.");
  EXPECT_TRUE(fs::exists(fs::path(adopted.Dir) / "velkran.json"));  // the folder stays

  auto gone = app::dispatch(app, "Uninstall", Json::array({"verwaltet"}));
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_EQ(*gone, "Das Spiel wurde entfernt. Spielstände bleiben erhalten.");
  EXPECT_FALSE(fs::exists(managed.Dir));

  auto again = app.Uninstall("eigen");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Das Spiel ist nicht installiert.");
  EXPECT_FALSE(app.manager().InstallInfo("eigen"));
}

TEST_F(AppTest, AddExistingAdoptsThePickedFolder) {
  auto folder = testsupport::installedGame(tmp / "Spiele" / "sternfahrt", "sternfahrt",
                                          {{"velkran.json", R"({"product":"sternfahrt","version":"1.2.3"})"}});
  auto& app = make();
  ui.pickAnswer = folder.Dir;
  auto r = app::dispatch(app, "AddExisting", Json::array({"sternfahrt"}));
  ASSERT_TRUE(r) << r.error().message();
  auto rec = app.manager().InstallInfo("sternfahrt");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Dir, folder.Dir);
  EXPECT_FALSE(rec->Managed);
  EXPECT_EQ(rec->Version, "1.2.3");
  // A folder of another game is refused with the adoption's own message.
  ui.pickAnswer = folder.Dir;
  auto other = app.AddExisting("mondlicht");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "Dieser Ordner enthält ein anderes Spiel (sternfahrt).");
}

// A job that ends while the switch is on becomes a notice with the card's text;
// while it is off, the failure stays on the card only. Activating a notice brings
// the window forward and asks the page to show the card.
TEST_F(AppTest, AJobsEndBecomesANoticeOnlyWhileTheSwitchIsOn) {
  testsupport::saveSession(tmp / "data");
  svc.on("GET", "games",
         FakeService::json(200, testsupport::gamesBody({testsupport::signedGame("erstes", "1.0.0", "paket"),
                                                        testsupport::signedGame("zweites", "1.0.0", "paket")})));
  auto stall = svc.stall();
  // Shared with the service's handler, which may still run when the test body ends.
  auto secondAsked = std::make_shared<std::atomic<bool>>(false);
  svc.on("GET", "download", [secondAsked, stall](const httplib::Request& req, httplib::Response& res) {
    *secondAsked = true;
    stall(req, res);
  });
  // The first game fails before its download: too little space.
  auto& app = make([](library::Config& c) {
    c.FreeBytes = [](const std::string& dir) -> uint64_t { return dir.ends_with("erstes") ? 1 : base::freeBytes(dir); };
    c.RetrySleep = [](const base::Context& ctx, base::Clock::duration) { return base::sleepFor(ctx, 1ms); };
  });
  EXPECT_TRUE(app.Notifications());  // on by default
  auto [winCtx, endWin] = base::withCancel(base::Context::background());
  app.startup(winCtx);
  ASSERT_TRUE(testsupport::eventually([&] { return app.State().Games.size() == 2; }));

  ASSERT_TRUE(app::dispatch(app, "SetNotifications", Json::array({false})));
  EXPECT_EQ(*app::dispatch(app, "Notifications", Json::array()), false);
  ASSERT_TRUE(app.Install("erstes"));
  ASSERT_TRUE(app.Install("zweites"));
  // The worker runs one job after the other: with the second one asking for its
  // package, the first one's end has been told.
  ASSERT_TRUE(testsupport::eventually([&] { return secondAsked->load(); }));
  ASSERT_TRUE(app.SetNotifications(true));
  svc.releaseStalled();
  ASSERT_TRUE(testsupport::eventually([&] { return !app.State().Busy; }));
  ASSERT_TRUE(testsupport::eventually([&] {
    std::lock_guard lock(ui.mu);
    return !ui.notices.empty();
  }));
  library::GameView card;
  for (const auto& g : app.State().Games)
    if (g.Product == "zweites") card = g;
  ASSERT_FALSE(card.Error.empty());
  {
    std::lock_guard lock(ui.mu);
    ASSERT_EQ(ui.notices.size(), 1u);
    EXPECT_EQ(ui.notices[0].Product, "zweites");
    EXPECT_EQ(ui.notices[0].ID, "spiel-zweites");
    EXPECT_EQ(ui.notices[0].Title, card.Title);
    EXPECT_EQ(ui.notices[0].Body, card.Error);
  }

  app.showGame("zweites");
  app.showGame("../zweites");  // not a game: nothing
  {
    std::lock_guard lock(ui.mu);
    EXPECT_EQ(ui.shown, 1);
    ASSERT_FALSE(ui.events.empty());
    EXPECT_EQ(ui.events.back(), std::make_pair(std::string("show_game"), Json("zweites")));
  }
  app.shutdown();
  endWin();
}

TEST(Notices, TextsForADoneAndAFailedJob) {
  struct Case {
    library::JobEnd end;
    std::string title, body;
  } cases[] = {
      {{.Product = "sternenfall", .Title = "Sternenfall", .Kind = library::JobKind::install, .Failure = ""},
       "Sternenfall ist bereit.", ""},
      {{.Product = "sternenfall", .Title = "Sternenfall", .Kind = library::JobKind::update, .Failure = ""},
       "Sternenfall ist bereit.", ""},
      {{.Product = "sternenfall", .Title = "Sternenfall", .Kind = library::JobKind::update,
        .Failure = "Das Paket ist leer."},
       "Sternenfall", "Das Paket ist leer."},
      {{.Product = "ohne-titel", .Title = "", .Kind = library::JobKind::install, .Failure = ""},
       "ohne-titel ist bereit.", ""},
  };
  for (const auto& c : cases) {
    auto n = app::noticeFor(c.end);
    EXPECT_EQ(n.Title, c.title);
    EXPECT_EQ(n.Body, c.body);
    EXPECT_EQ(n.Product, c.end.Product);
    EXPECT_EQ(n.ID, "spiel-" + c.end.Product);
  }
}

// The switch is kept in a file of its own (0600); a missing or damaged file means
// on; a change that cannot be saved says so and changes nothing.
TEST(Notices, SwitchIsKeptInAFileOfItsOwn) {
  TempDir tmp;
  const fs::path file = tmp / "data" / "notifications.json";
  EXPECT_TRUE(app::NoticeSwitch((tmp / "data").string()).on());
  {
    app::NoticeSwitch sw((tmp / "data").string());
    ASSERT_TRUE(sw.set(false));
    EXPECT_FALSE(sw.on());
  }
  EXPECT_EQ(testsupport::readText(file), "{\n  \"enabled\": false\n}");
  if (testsupport::modeBitsKept()) {
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_FALSE(app::NoticeSwitch((tmp / "data").string()).on());  // read back after a restart

  testsupport::writeText(file, "{\"enabled\": ");
  EXPECT_TRUE(app::NoticeSwitch((tmp / "data").string()).on());

  // A data folder that is a file: nothing can be saved.
  testsupport::writeText(tmp / "datei", "x");
  app::NoticeSwitch blocked((tmp / "datei").string());
  auto r = blocked.set(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Die Einstellung „Benachrichtigungen“ lässt sich nicht speichern: "))
      << r.error().message();
  EXPECT_TRUE(blocked.on());
}

}  // namespace
