#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <future>
#include <thread>

#include "base/state_file.h"
#include "base/text.h"
#include "base/utf8_path.h"
#include "library/gamefiles.h"
#include "library/launch.h"
#include "library/manager.h"
#include "library/manager_peer.h"
#include "library/test_config.h"
#include "library/test_game.h"
#include "support/system_bits.h"
#include "support/catalogue.h"
#include "support/fake_service.h"
#include "support/scoped_env.h"
#include "support/session.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using library::ManagerTestPeer;
using testsupport::FakeService;
using testsupport::TempDir;
using testsupport::eventually;

// Writes the flag through Latest without a check, so it relies on ownedGame having filled that in.
service::Game catalogueGame(const std::string& product, const std::string& latest, bool requiredFlag = false) {
  service::Game g = testsupport::ownedGame(product, latest);
  g.Latest->Required = requiredFlag;
  return g;
}

// Handlers run on the service's own threads while the test thread waits in Launch, so whatever
// both sides touch must be atomic. A test that calls Launch itself adds the folder to started,
// which is how teardown knows about the game.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The delay is read anew for each request, so a test can change it at any point before the
    // launch it should affect.
    svc.on("POST", "device/handoff", [this](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(handoffDelayMs.load()));
      res.set_content(R"({"handoff_code":"c0de-c0de-c0de-c0de-c0de-c0de-c0de-c0de-c0de-0","expires_in":60,"product":"spiel-a","account":{"id":"acc-7","name":"Ana"}})",
                      "application/json");
    });
  }
  // The manager may already be gone here, either because the test reset it or because it was never
  // built. A game counts as still running when its report exists but fertig.txt does not; one that
  // ended properly is skipped.
  void TearDown() override {
    if (m) m->Close();
    // No stand-in game outlives its test.
    for (const auto& d : started)
      if (fs::exists(d / "bericht.txt") && !fs::exists(d / "fertig.txt")) endGame(d);
    m.reset();
  }
  // The session has to be on disk before New, which is how the manager comes up signed in. The
  // adjust callback runs last and so can override any value set here, the system word included.
  // The function returns void because ASSERT_TRUE needs that.
  void make(bool signedIn = true, std::function<void(library::Config&)> adjust = nullptr) {
    if (signedIn) testsupport::saveSession(tmp / "data", testsupport::signedInSession("tok", {"acc-7", "Ana"}));
    library::Config cfg = librarytest::testConfig(tmp, svc.base());
    // Pinned, so that the launch and package rules are those for linux whatever the test
    // configuration holds.
    cfg.OS = "linux";
    if (adjust) adjust(cfg);
    auto r = library::New(cfg);
    ASSERT_TRUE(r);
    m = std::move(*r);
  }
  // A game folder with the stand-in game, adopted into the library.
  fs::path adopt(const std::string& product, const std::string& version = "1.0.0") {
    // The folder is named after the product, so adopting the same product twice in one test uses
    // the same place on disk.
    fs::path dir = tmp / "eigene" / product;
    librarytest::placeTestGame(dir, product, version);
    auto r = m->AddExisting(product, dir.string());
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return dir;
  }
  // Reads the settings first and changes one field, so the others keep their values when the whole
  // set is written back.
  void setShareLogin(bool on) {
    auto s = m->Settings();
    s.ShareLogin = on;
    ASSERT_TRUE(m->SetSettings(s));
  }
  bool endGame(const fs::path& dir) { return librarytest::endGame(dir); }
  // Launches and returns the game's report; the game is ended again.
  std::vector<std::string> launchAndReport(const std::string& product, const fs::path& dir) {
    // Files of an earlier run in the same folder go first; a stale bericht.txt would otherwise be
    // read as the new game's report.
    fs::remove(dir / "bericht.txt");
    fs::remove(dir / "fertig.txt");
    fs::remove(dir / "ende");
    auto r = m->Launch(product);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    // An empty report stands for a refused launch, which is why callers assert that it is not
    // empty before indexing.
    if (!r) return {};
    started.push_back(dir);
    auto report = librarytest::gameReport(dir);
    EXPECT_TRUE(endGame(dir));
    // The manager notices the exit in its own time, after the game is already done, so the state
    // is polled and not read once.
    EXPECT_TRUE(eventually([&] { return !m->Running(product); }));
    return report;
  }

  TempDir tmp;
  FakeService svc;
  std::unique_ptr<library::Manager> m;
  // Set on the test thread and read on a service thread. At zero the handoff is answered at once.
  std::atomic<int> handoffDelayMs{0};
  std::vector<fs::path> started;
};

// Environment names compare without letter case on Windows, with it elsewhere.
bool namesIgnoreCase() { return library::buildPlatform() == "windows"; }

TEST_F(LaunchTest, GameGetsItsFolderAndTheLauncherEntriesLast) {
  struct Case {
    std::string name;
    const char* inheritedName;  // set to "alt" before the start; the game inherits it
    bool signedIn, share;
    std::vector<std::string> want;  // the environment's last entries, in order
    bool inheritedKept;
  } cases[] = {
      {"handoff", "VELKRAN_HANDOFF", true, true,
       {"VELKRAN_LAUNCHER=velkran-app", "VELKRAN_HANDOFF=c0de-c0de-c0de-c0de-c0de-c0de-c0de-c0de-c0de-0", "VELKRAN_HANDOFF_ACCOUNT=acc-7"}, false},
      {"handoff over another letter case", "Velkran_Handoff", true, true,
       {"VELKRAN_LAUNCHER=velkran-app", "VELKRAN_HANDOFF=c0de-c0de-c0de-c0de-c0de-c0de-c0de-c0de-c0de-0", "VELKRAN_HANDOFF_ACCOUNT=acc-7"},
       !namesIgnoreCase()},
      {"sharing off", "VELKRAN_HANDOFF", true, false, {"VELKRAN_LAUNCHER=velkran-app"}, true},
      {"signed out", "VELKRAN_HANDOFF", false, true, {"VELKRAN_LAUNCHER=velkran-app"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before any Manager task runs.
    testsupport::ScopedEnv inherited(c.inheritedName, "alt");
    m.reset();
    fs::remove_all(tmp / "data");
    make(c.signedIn);
    setShareLogin(c.share);
    fs::path dir = adopt("spiel-a");
    size_t handoffs = svc.count("device/handoff");
    auto report = launchAndReport("spiel-a", dir);
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(report[0], "cwd=" + base::utf8(dir));
    ASSERT_GE(report.size(), c.want.size() + 1);
    // Windows keeps the block sorted by name (and Wine adds its own variables at
    // the end): there, the launcher's entries are compared without their order.
    std::vector<std::string> tail;
    for (size_t i = report.size() - c.want.size(); i < report.size(); i++) tail.push_back(report[i].substr(4));
    auto ours = librarytest::velkranEntries(report);
    if (namesIgnoreCase()) {
      std::erase(ours, "VELKRAN_HANDOFF=alt");
      auto want = c.want;
      std::ranges::sort(ours);
      std::ranges::sort(want);
      EXPECT_EQ(ours, want);
      ours = librarytest::velkranEntries(report);
    } else {
      EXPECT_EQ(tail, c.want);
    }
    // The inherited entry under any letter case, and whether it is still there.
    const std::string inheritedEntry = std::string(c.inheritedName) + "=alt";
    size_t sameName = 0;
    for (const auto& l : report) {
      std::string e = l.substr(4);
      if (base::toUpperASCII(e.substr(0, e.find('='))) == "VELKRAN_HANDOFF") sameName++;
    }
    EXPECT_EQ(std::count(report.begin(), report.end(), "env=" + inheritedEntry), c.inheritedKept ? 1 : 0);
    const bool handoff = c.signedIn && c.share;
    EXPECT_EQ(sameName, (handoff ? 1u : 0u) + (c.inheritedKept ? 1u : 0u));
    const bool inheritedIsOurs = inheritedEntry.starts_with("VELKRAN_");
    EXPECT_EQ(ours.size(), c.want.size() + (c.inheritedKept && inheritedIsOurs ? 1u : 0u));
    EXPECT_EQ(svc.count("device/handoff") - handoffs, c.signedIn && c.share ? 1u : 0u);
  }
}

// The service takes six seconds, longer than the launch may wait. The lower bound of 3.5 s shows
// that the launch does wait for the code, the upper one of 5.5 s that it gives up before the
// answer. The game then starts without the handoff entries instead of being refused.
TEST_F(LaunchTest, SlowHandoffDelaysTheStartByAtMostFourSeconds) {
  make();
  fs::path dir = adopt("spiel-a");
  handoffDelayMs = 6000;
  auto t0 = base::Clock::now();
  ASSERT_TRUE(m->Launch("spiel-a"));
  auto took = base::Clock::now() - t0;
  started.push_back(dir);
  EXPECT_GE(took, 3500ms);
  EXPECT_LT(took, 5500ms);
  auto report = librarytest::gameReport(dir);
  EXPECT_EQ(librarytest::velkranEntries(report), std::vector<std::string>{"VELKRAN_LAUNCHER=velkran-app"});
}

// Each refusal is provoked by one change to the manager's data, which is undone before the next,
// so a message can only come from the state just set.
TEST_F(LaunchTest, RefusalsInOrderAndTwoOverlappingLaunchesStartOneGame) {
  make();
  fs::path dir = adopt("spiel-a");
  ManagerTestPeer peer(*m);
  EXPECT_EQ(m->Launch("fehlt-ganz").error().message(), "Das Spiel ist nicht installiert.");
  // An install record with an empty version is treated like a missing folder, although the folder
  // is still on disk.
  peer.locked([](auto& g) { g.installs["spiel-a"].Version = ""; });
  EXPECT_EQ(m->Launch("spiel-a").error().message(), "Der Spielordner fehlt – bitte neu installieren.");
  peer.locked([](auto& g) {
    g.installs["spiel-a"].Version = "1.0.0";
    // The job is only waiting, not yet running, and that already blocks the start.
    g.jobs["spiel-a"] = library::JobRecord{{library::JobKind::update, library::Phase::waiting}, "spiel-a"};
  });
  EXPECT_EQ(m->Launch("spiel-a").error().message(), "Bitte warte, bis das Update fertig ist.");
  peer.locked([](auto& g) {
    g.jobs.clear();
    g.removing.insert("spiel-a");
  });
  EXPECT_EQ(m->Launch("spiel-a").error().message(), "Das Spiel wird gerade entfernt.");
  peer.locked([](auto& g) { g.removing.clear(); });

  // The handoff holds both launches between their checks and the start.
  handoffDelayMs = 500;
  // Each thread writes only its own slot, and the slots are read after both joins, so they need no
  // lock.
  std::vector<base::Result<void>> results(2);
  std::thread a([&] { results[0] = m->Launch("spiel-a"); });
  std::thread b([&] { results[1] = m->Launch("spiel-a"); });
  a.join();
  b.join();
  started.push_back(dir);
  // Exactly one launch may succeed; two successes or two refusals both make the values equal and
  // fail here.
  ASSERT_NE(bool(results[0]), bool(results[1]));
  const auto& refused = results[0] ? results[1] : results[0];
  EXPECT_EQ(refused.error().message(), "Das Spiel läuft schon.");
  // Two launches but a single request: the overlap must not fetch a second code.
  EXPECT_EQ(svc.count("device/handoff"), 1u);
  EXPECT_TRUE(m->Running("spiel-a"));
  EXPECT_EQ(m->Launch("spiel-a").error().message(), "Das Spiel läuft schon.");
  // A running game also blocks its removal, with a message of its own.
  EXPECT_EQ(m->Uninstall("spiel-a").error().message(), "Bitte beende das Spiel zuerst.");
  ASSERT_FALSE(librarytest::gameReport(dir).empty());
  EXPECT_TRUE(endGame(dir));
  EXPECT_TRUE(eventually([&] { return !m->Running("spiel-a"); }));
}

// A required update blocks the start only when there is something to install: a
// newer release with a package for this system. The card says the same.
TEST_F(LaunchTest, RequiredUpdateBlocksOnlyWhenTheLatestIsNewer) {
  make();
  fs::path dir = adopt("spiel-a", "1.2.0");
  ManagerTestPeer peer(*m);
  // The installed version is 1.2.0 in every row. The row with 1.10.0 needs a comparison by number,
  // as plain text would sort it before 1.2.0 and see no update.
  struct Case {
    std::string latest;
    bool flag;                    // the catalogue marks the release required
    // Unset means that the check gave no answer. Either this or the catalogue's flag is enough to
    // require the update, and a false here does not lift the flag, as the 1.10.0 row shows.
    std::optional<bool> service;  // what the update check said
    // Without a package there is nothing to install, so the card says "bereit" and the game starts
    // even if the release is required.
    bool package;                 // the release has a package for this system
    bool blocked;
    std::string status;           // the card's status before the launch
  } cases[] = {
      {"1.3.0", true, std::nullopt, true, true, "pflicht"},   {"1.3.0", false, true, true, true, "pflicht"},
      {"1.3.0", false, false, true, false, "update"},         {"1.3.0", false, std::nullopt, true, false, "update"},
      {"1.2.0", true, true, true, false, "bereit"},           {"1.10.0", true, false, true, true, "pflicht"},
      {"1.3.0", true, true, false, false, "bereit"},          {"1.3.0", false, true, false, false, "bereit"},
      {"1.3.0", true, std::nullopt, false, false, "bereit"},
  };
  for (const auto& c : cases) {
    // Every row replaces the catalogue and the required entries completely, so no answer from an
    // earlier row is left.
    peer.locked([&](auto& g) {
      auto game = catalogueGame("spiel-a", c.latest, c.flag);
      if (!c.package) game.Latest->File.clear();
      g.games = {game};
      g.required.clear();
      if (c.service) g.required["spiel-a"] = *c.service;
    });
    std::string what = c.latest + (c.flag ? " flag" : "") + (c.service ? (*c.service ? " svc" : " svc-no") : "") +
                       (c.package ? "" : " no package");
    // The installed game and its catalogue entry must come out as one card, not two.
    auto snap = m->Snapshot();
    ASSERT_EQ(snap.Games.size(), 1u);
    EXPECT_EQ(snap.Games[0].Status, c.status) << what;
    auto r = m->Launch("spiel-a");
    if (c.blocked) {
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error().message(), "Für dieses Spiel gibt es ein Pflicht-Update. Bitte erst aktualisieren.") << what;
      // Nothing was started in a blocked row, so there is no game to end and no file to remove.
      continue;
    }
    ASSERT_TRUE(r) << what << ": " << r.error().message();
    started.push_back(dir);
    ASSERT_FALSE(librarytest::gameReport(dir).empty()) << what;
    EXPECT_TRUE(endGame(dir));
    EXPECT_TRUE(eventually([&] { return !m->Running("spiel-a"); }));
    // The next row starts in the same folder and must wait for its own report.
    fs::remove(dir / "bericht.txt");
    fs::remove(dir / "fertig.txt");
    fs::remove(dir / "ende");
  }
}

// Closing the manager must neither wait for the game nor take it down with it. Waiting for the
// report first makes sure that the game is really up when Close is called.
TEST_F(LaunchTest, CloseWhileAGameRunsReturnsPromptlyAndTheGameRunsOn) {
  make();
  fs::path dir = adopt("spiel-a");
  ASSERT_TRUE(m->Launch("spiel-a"));
  started.push_back(dir);
  ASSERT_FALSE(librarytest::gameReport(dir).empty());
  auto t0 = base::Clock::now();
  m->Close();
  m.reset();
  EXPECT_LT(base::Clock::now() - t0, 1s);
  // This file would show that the game had ended, so its absence means it survived the manager.
  EXPECT_FALSE(fs::exists(dir / "fertig.txt"));
  EXPECT_TRUE(endGame(dir));  // still there to answer
}

TEST_F(LaunchTest, StartFailureIsReportedAndChangesNothing) {
  make();
  fs::path dir = adopt("spiel-a");
  // No program any more: text in its place, and no execute bits where there are any.
  const fs::path program = dir / librarytest::testGameName();
  testsupport::writeText(program, "kein Programm\n");
  fs::permissions(program, fs::perms::owner_all, fs::perm_options::remove);
  fs::permissions(program, fs::perms::owner_read, fs::perm_options::add);
  fs::permissions(program, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::remove);
  auto r = m->Launch("spiel-a");
  ASSERT_FALSE(r);
  EXPECT_FALSE(m->Running("spiel-a"));
  EXPECT_FALSE(m->Launch("spiel-a").error().message() == "Das Spiel läuft schon.");
}

TEST_F(LaunchTest, SignOutDeletesOnlyTheGameSessionsWithOurToken) {
  make();
  svc.on("POST", "logout", FakeService::json(200, "{}"));
  svc.on("GET", "games", FakeService::json(200, R"({"games":[]})"));
  adopt("spiel-a");
  adopt("spiel-b");
  ManagerTestPeer peer(*m);
  service::Saved ours, theirs;
  // The same token as in the session that make saved; the other one stands for a session the
  // manager did not issue.
  ours.Token = "tok";
  theirs.Token = "tok-anders";
  fs::path a = peer.gameSessionPath("spiel-a"), b = peer.gameSessionPath("spiel-b");
  // The session file lies under the product's name directly in the temporary folder, not in the
  // adopted game folder.
  EXPECT_EQ(a, tmp / "spiel-a" / "session.json");
  ASSERT_TRUE(service::SaveSession(a, ours));
  ASSERT_TRUE(service::SaveSession(b, theirs));
  ASSERT_TRUE(m->Logout());
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
}

// A game's folder is the game's to write: what lies at its session file's name is
// read only when it is a plain file of sensible size, never followed as a link and
// never waited on as a FIFO, and sign-out neither hangs nor deletes it.
TEST_F(LaunchTest, SignOutLeavesHostileGameSessionFilesAloneAndDoesNotHang) {
  make();
  svc.on("POST", "logout", FakeService::json(200, "{}"));
  svc.on("GET", "games", FakeService::json(200, R"({"games":[]})"));
  ManagerTestPeer peer(*m);
  service::Saved ours;
  ours.Token = "tok";
  ours.Acc = {"acc-7", "Ana"};
  const std::string oursText = base::dumpIndented(base::toJson(ours));
  // Our token outside any game folder: a link there must not lead to it.
  const fs::path outside = tmp / "anderswo" / "session.json";
  testsupport::writeText(outside, oursText);

  struct Case {
    std::string product;
    std::function<void(const fs::path&)> plant;
    bool kept;  // still there after sign-out
  };
  std::vector<Case> cases = {
      // Our token, padded with blanks past 64 KiB: valid JSON, but no session file.
      {"spiel-gross", [&](const fs::path& p) { testsupport::writeText(p, oursText + std::string(65 * 1024, ' ')); },
       true},
      // Just under the limit it is still read and deleted.
      {"spiel-knapp",
       [&](const fs::path& p) { testsupport::writeText(p, oursText + std::string(64 * 1024 - oursText.size(), ' ')); },
       false},
      {"spiel-echt", [&](const fs::path& p) { testsupport::writeText(p, oursText); }, false},
  };
  // A pipe and a link where the system makes them (Windows keeps no pipes in its
  // file system; Wine makes no links).
  const bool fifo = testsupport::makeFifo(tmp / "probe-pipe"), links = testsupport::symlinksWork();
  fs::remove(tmp / "probe-pipe");
  if (fifo) cases.push_back({"spiel-fifo", [](const fs::path& p) { ASSERT_TRUE(testsupport::makeFifo(p)); }, true});
  if (links) cases.push_back({"spiel-link", [&](const fs::path& p) { fs::create_symlink(outside, p); }, true});
  for (const auto& c : cases) {
    adopt(c.product);
    fs::path p = peer.gameSessionPath(c.product);
    fs::create_directories(p.parent_path());
    c.plant(p);
  }

  auto done = std::async(std::launch::async, [&] { return m->Logout(); });
  const bool ended = done.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "Abmelden hängt";
  if (!ended) {
    // Free the reader stuck on the FIFO, so that the test can end.
    if (fifo) testsupport::releaseFifoReader(peer.gameSessionPath("spiel-fifo"));
  }
  EXPECT_TRUE(done.get());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.product);
    fs::path p = peer.gameSessionPath(c.product);
    EXPECT_EQ(fs::exists(fs::symlink_status(p)), c.kept);
  }
  if (links) {
    EXPECT_TRUE(fs::is_symlink(peer.gameSessionPath("spiel-link")));
  }
  EXPECT_EQ(testsupport::readText(outside), oursText);
}

}  // namespace

// The one rule for the program an installed game starts, as Launch, the job's
// last steps and the checks use it: the configuration's entry for the system
// word ("darwin" reads "macos"), the single program-like entry without a
// configuration, and a damaged configuration as the error, unchanged.
TEST(ResolveLaunch, ConfigurationEntryGuessAndDamagedFile) {
  TempDir tmp;
  // Builds an install folder together with its record. Entries holds each top-level name once:
  // "win/spiel.exe" gives "win", and a name without a slash is kept whole.
  auto folder = [&](const std::string& name, const std::map<std::string, std::string>& files) {
    library::Install rec;
    rec.Product = name;
    rec.Dir = (tmp / name).string();
    for (const auto& [file, text] : files) {
      testsupport::writeText(fs::path(rec.Dir) / file, text);
      std::string top = file.substr(0, file.find('/'));
      if (std::find(rec.Entries.begin(), rec.Entries.end(), top) == rec.Entries.end()) rec.Entries.push_back(top);
    }
    return rec;
  };
  // The Windows entry is written with a backslash, yet the expected path has "win" and "spiel.exe"
  // as separate parts, so the separator must be converted. The macOS target is the bundle folder
  // itself, not the program inside it.
  auto configured = folder("mit", {{"velkran.json", R"({"product":"mit","version":"1.0.0","launch":)"
                                                    R"({"windows":"win\\spiel.exe","macos":"Spiel.app","linux":"bin/spiel"}})"},
                                   {"win/spiel.exe", "MZ"},
                                   {"Spiel.app/Contents/MacOS/spiel", "x"},
                                   {"bin/spiel", "#!/bin/sh\n"}});
  auto guessed = folder("ohne", {{"spiel.exe", "MZ"}, {"liesmich.txt", "x"}});
  // A program that could be guessed lies next to the broken file, so falling back to the guess
  // would succeed and be noticed.
  auto damaged = folder("kaputt", {{"velkran.json", "{kein json"}, {"spiel.exe", "MZ"}});

  struct Case {
    const library::Install* rec;
    std::string os, want;
  };
  const Case cases[] = {
      {&configured, "windows", (tmp / "mit" / "win" / "spiel.exe").string()},
      {&configured, "darwin", (tmp / "mit" / "Spiel.app").string()},
      {&configured, "linux", (tmp / "mit" / "bin" / "spiel").string()},
      {&guessed, "windows", (tmp / "ohne" / "spiel.exe").string()},
  };
  for (const auto& c : cases) {
    auto got = library::resolveLaunch(*c.rec, c.os);
    ASSERT_TRUE(got) << c.rec->Product << " " << c.os << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.rec->Product << " " << c.os;
    // The same as the game-folder rules give step by step.
    auto found = library::FindGameConfig(c.rec->Dir, c.rec->Entries);
    // Without a configuration a null pointer is passed, and the target is then picked from the
    // entries alone.
    auto direct = library::LaunchTarget(c.rec->Dir, found ? &found->Config : nullptr, c.rec->Entries, c.os);
    ASSERT_TRUE(direct);
    EXPECT_EQ(*got, *direct);
  }

  auto bad = library::resolveLaunch(damaged, "windows");
  ASSERT_FALSE(bad);
  auto read = library::readGameConfig((tmp / "kaputt" / "velkran.json").string());
  ASSERT_FALSE(read);
  // The reader's message must come through word for word, with nothing added by the resolving
  // step.
  EXPECT_EQ(bad.error().message(), read.error().message());
  EXPECT_TRUE(bad.error().message().starts_with("velkran.json ist beschädigt")) << bad.error().message();
}
