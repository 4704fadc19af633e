/*
 * Runs a Manager on a fresh temporary folder and checks how it loads, repairs, changes and saves
 * its state, and how it shuts down. A test that needs earlier state writes it below data before
 * New, which reads those files while the Manager is built. Results are then checked on three
 * sides: the public methods, the guarded fields reached through ManagerTestPeer, and the JSON
 * files read back from disk. The TempDir is declared before the Manager, so the folder outlives it
 * and late writes still find their place.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "base/state_file.h"
#include "install/installer.h"
#include "install/managed.h"
#include "library/manager.h"
#include "library/manager_peer.h"
#include "library/test_config.h"
#include "service/ratelimit.h"
#include "support/fake_service.h"
#include "support/system_bits.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using library::ManagerTestPeer;

// Builds a Manager on the test config. The adjust function runs after AppVersion is set and can
// override it too. A failing New is only recorded as a failed expectation and gives null, so
// callers assert the pointer before they use it.
std::unique_ptr<library::Manager> newManager(const TempDir& tmp,
                                             std::function<void(library::Config&)> adjust = nullptr) {
  library::Config cfg = librarytest::testConfig(tmp);
  cfg.AppVersion = "0.2.0";
  if (adjust) adjust(cfg);
  auto m = library::New(cfg);
  EXPECT_TRUE(m) << (m ? "" : m.error().message());
  return m ? std::move(*m) : nullptr;
}

// The settings a new player starts with, written out here rather than taken from the code.
library::Settings startingSettings(const std::string& libraryDir) {
  library::Settings s;
  s.LibraryDir = libraryDir;
  // UpdateMode and AutoUpdate state the same choice twice and have to agree: "auto" goes with
  // true, "ask" with false.
  s.UpdateMode = "auto";
  s.AutoUpdate = true;
  s.Beta = true;
  s.CheckMinutes = 30;
  s.ShareLogin = true;
  s.LimitKBps = 0;
  s.PauseWhilePlaying = true;
  s.WindowOn = false;
  s.WindowFrom = 2;
  s.WindowTo = 8;
  return s;
}

TEST(New, StartsWithDefaultsWithoutStateFiles) {
  TempDir tmp;
  auto m = newManager(tmp);
  ASSERT_TRUE(m);
  auto st = m->Snapshot();
  EXPECT_EQ(st.Settings, startingSettings((tmp / "Spiele").string()));
  EXPECT_FALSE(st.Online);
  EXPECT_EQ(st.LastCheck, "");
  EXPECT_FALSE(st.LoggedIn);
  // The empty list has to appear in the JSON as [], not as null or as a missing key.
  EXPECT_EQ(base::dumpCompact(base::toJson(st)).find("\"games\":[]") != std::string::npos, true);
  EXPECT_EQ(st.Updates, 0);
  EXPECT_EQ(m->config().DeviceName, library::defaultDeviceName());
}

TEST(New, ReadsPartialSettingsOverDefaults) {
  TempDir tmp;
  // Only two keys are given; the comparison below proves that the others keep their defaults. The
  // limit reaches the rate limiter in bytes: 100 * 1024 = 102400.
  testsupport::writeText(tmp / "data" / "settings.json", R"({"beta": false, "limit_kbps": 100})");
  auto m = newManager(tmp);
  ASSERT_TRUE(m);
  auto want = startingSettings((tmp / "Spiele").string());
  want.Beta = false;
  want.LimitKBps = 100;
  EXPECT_EQ(m->Settings(), want);
  EXPECT_EQ(service::Limit(ManagerTestPeer(*m).limiter()), 102400);
}

TEST(New, DamagedStateFilesAreIgnored) {
  TempDir tmp;
  // The file breaks off right after the key. Beta still being true below shows that a half-read
  // file leaves the default in place.
  testsupport::writeText(tmp / "data" / "settings.json", "{\"beta\": ");
  testsupport::writeText(tmp / "data" / "installs.json", "not json");
  testsupport::writeText(tmp / "data" / "games.json", "[]");
  testsupport::writeText(tmp / "data" / "session.json", "{");
  auto m = newManager(tmp);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Settings().Beta);
  EXPECT_TRUE(m->Snapshot().Games.empty());
}

TEST(New, DropsBadInstallRecordsAndLaterDuplicatesWin) {
  TempDir tmp;
  // Folders absolute by the host's rules, but for the relative one.
  const std::string g = librarytest::jsonPath(librarytest::hostAbs("/games"));
  // Six entries, two survivors. "Bad" has an absolute folder just like "twice", so it is its name
  // that gets it dropped; "rel" falls to its relative folder, and null is skipped without spoiling
  // the rest. Of the two "twice" entries the later one, /two, is kept.
  testsupport::writeText(tmp / "data" / "installs.json", R"([
    {"product": "good", "dir": ")" + g + R"(/good", "version": "1.0.0", "title": "Gut"},
    {"product": "Bad", "dir": ")" + g + R"(/bad"},
    {"product": "rel", "dir": "games/rel"},
    null,
    {"product": "twice", "dir": ")" + g + R"(/one"},
    {"product": "twice", "dir": ")" + g + R"(/two"}
  ])");
  auto m = newManager(tmp);
  ASSERT_TRUE(m);
  ManagerTestPeer peer(*m);
  peer.locked([](auto& g) {
    // A failed ASSERT inside this lambda leaves only the lambda; the test itself goes on after
    // locked().
    ASSERT_EQ(g.installs.size(), 2u);
    EXPECT_EQ(base::pathFromUtf8(g.installs.at("twice").Dir), base::pathFromUtf8(librarytest::hostAbs("/games/two")));
    EXPECT_EQ(g.installs.at("good").Title, "Gut");
  });
  // Saving writes the table as it was loaded, so the dropped entries disappear from the file as
  // well.
  ASSERT_TRUE(peer.saveInstalls());
  std::vector<library::Install> written;
  ASSERT_TRUE(base::readJSON(tmp / "data" / "installs.json", written));
  ASSERT_EQ(written.size(), 2u);
  for (const auto& rec : written) EXPECT_TRUE(rec.Product == "good" || rec.Product == "twice");
}

TEST(New, FinishesAnUpdateThatEndedBetweenItsApplyAndItsRecord) {
  // What an end of the program leaves right after the apply of an update: the new
  // version in the game folder, the install table still at the old one.
  TempDir tmp;
  const fs::path game = tmp / "Spiele" / "spiel";
  testsupport::writeText(game / "velkran.json", R"({"product":"spiel","version":"1.0.0","launch":{"linux":"start"}})");
  testsupport::writeText(game / "alt.dat", "old");
  // The old values are chosen so that each update shows: alt.dat is missing from the new version,
  // "linux-alt" differs from the configured "linux", and an install time 24 hours back makes the
  // new one clearly later.
  library::Install old{.Product = "spiel",
                       .Title = "Spiel",
                       .Dir = game.string(),
                       .Managed = true,
                       .Entries = {"alt.dat", "velkran.json"},
                       .Version = "1.0.0",
                       .Platform = "linux-alt",
                       .InstalledAt = base::UtcTime{std::chrono::system_clock::now() - std::chrono::hours(24)},
                       .UpdateMode = "ask"};
  ASSERT_TRUE(base::writeJSON(tmp / "data" / "installs.json", std::vector<library::Install>{old}, 0600));

  install::Installer inst{.Dir = game};
  const fs::path staged = inst.state("staged", "2.0.0");
  testsupport::writeText(staged / "velkran.json", R"({"product":"spiel","version":"2.0.0","launch":{"linux":"start"}})");
  testsupport::writeText(staged / "start", "#!/bin/sh\n");
  // Written without the execute bit, so the bit found on the game's start file further down must
  // have been set by the update steps.
  fs::permissions(staged / "start", fs::perms(0644));
  testsupport::writeText(staged / "neu" / "daten.pak", "new");
  testsupport::writeText(staged / ".versteckt", "hidden items are no entries");
  ASSERT_TRUE(inst.MarkComplete("2.0.0"));
  ASSERT_TRUE(inst.Apply("2.0.0", "linux"));

  std::vector<std::pair<std::string, std::vector<std::string>>> afterInstall;
  auto m = newManager(tmp, [&](library::Config& cfg) {
    cfg.OS = "linux";
    // Collects every call with its arguments; the comparison below thus also fails if the hook
    // runs twice or not at all.
    cfg.AfterInstall = [&](const std::string& dir, const std::vector<std::string>& entries) {
      afterInstall.emplace_back(dir, entries);
    };
  });
  ASSERT_TRUE(m);
  // Entries are the sorted top-level names: neu/daten.pak counts as "neu", the hidden file is left
  // out, and alt.dat of the old version is gone.
  const std::vector<std::string> entries{"neu", "start", "velkran.json"};
  EXPECT_EQ(afterInstall, (decltype(afterInstall){{game.string(), entries}}));
  // Where the file system keeps no mode bits, the execute bit can't be checked.
  if (testsupport::modeBitsKept()) {
    EXPECT_NE(fs::status(game / "start").permissions() & fs::perms::owner_exec, fs::perms::none);
  }
  EXPECT_TRUE(install::AppManaged(game));
  EXPECT_FALSE(fs::exists(inst.state("apply.json")));

  // Starting from the old record proves that title, folder, Managed and the game's own update mode
  // survive. The install time can't be foreseen, so it is first checked to be later and then
  // copied over.
  library::Install want = old;
  want.Entries = entries;
  want.Version = "2.0.0";
  want.Platform = "linux";
  auto rec = m->InstallInfo("spiel");
  ASSERT_TRUE(rec);
  EXPECT_GT(rec->InstalledAt.t, old.InstalledAt.t);
  want.InstalledAt = rec->InstalledAt;
  EXPECT_EQ(*rec, want);
  // The corrected record must also be on disk, or the next start would load version 1.0.0 again.
  std::vector<library::Install> onDisk;
  ASSERT_TRUE(base::readJSON(tmp / "data" / "installs.json", onDisk));
  ASSERT_EQ(onDisk.size(), 1u);
  EXPECT_EQ(onDisk[0].Entries, entries);
  EXPECT_EQ(onDisk[0].Version, "2.0.0");
  EXPECT_EQ(onDisk[0].Platform, "linux");
}

TEST(Manager, ProgressThrottleDropsReportsWithin150ms) {
  TempDir tmp;
  auto t0 = base::Clock::now();
  auto now = t0;
  // The Manager's clock reads this variable by reference, so setting now moves its time without
  // any waiting.
  auto m = newManager(tmp, [&](library::Config& c) { c.Now = [&] { return now; }; });
  ASSERT_TRUE(m);
  ManagerTestPeer peer(*m);
  int events = 0;
  m->OnChange([&] { events++; });
  using std::chrono::milliseconds;
  struct Step {
    int atMs;
    bool plain;  // changed() instead of progressChanged()
    // Running total of events after the step. The reports at 100 and 149 ms fall within 150 ms of
    // the one at 0 and are dropped; 150 passes. The plain change at 200 always passes but does not
    // restart the window: 300 is only 100 ms after it, yet 150 ms after the last progress event,
    // and is let through.
    int wantEvents;
  } steps[] = {
      {0, false, 1}, {100, false, 1}, {149, false, 1}, {150, false, 2}, {200, true, 3}, {250, false, 3}, {300, false, 4},
  };
  for (const auto& s : steps) {
    now = t0 + milliseconds(s.atMs);
    if (s.plain) peer.changed();
    else peer.progressChanged();
    EXPECT_EQ(events, s.wantEvents) << "at " << s.atMs << " ms";
  }
}

TEST(SetSettings, ModeSwitchRulesLimitAndFile) {
  TempDir tmp;
  auto m = newManager(tmp);
  ASSERT_TRUE(m);
  int events = 0;
  m->OnChange([&] { events++; });

  auto s = m->Settings();
  s.AutoUpdate = false;  // mode left "auto": the switch decides
  s.LimitKBps = 100;
  // The stored mode is "auto" too, so only the switch differs, and turning it off makes the mode
  // "ask".
  ASSERT_TRUE(m->SetSettings(s));
  EXPECT_EQ(m->Settings().UpdateMode, "ask");
  EXPECT_FALSE(m->Settings().AutoUpdate);
  EXPECT_EQ(service::Limit(ManagerTestPeer(*m).limiter()), 102400);
  EXPECT_EQ(events, 1);

  s = m->Settings();
  s.UpdateMode = "auto";  // the mode changed: it wins over the stale switch
  s.AutoUpdate = false;
  ASSERT_TRUE(m->SetSettings(s));
  EXPECT_EQ(m->Settings().UpdateMode, "auto");
  EXPECT_TRUE(m->Settings().AutoUpdate);

  library::Settings onDisk;
  ASSERT_TRUE(base::readJSON(tmp / "data" / "settings.json", onDisk));
  EXPECT_EQ(onDisk, m->Settings());

  // A refused folder must leave the stored settings as they were, which the last check confirms.
  s.LibraryDir = "relative/Spiele";
  auto r = m->SetSettings(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Der Spieleordner muss ein vollständiger Pfad sein.");
  EXPECT_EQ(m->Settings().LibraryDir, (tmp / "Spiele").string());
}

TEST(SetSettings, WriteFailureKeepsNewSettingsInMemory) {
  TempDir tmp;
  auto m = newManager(tmp);
  ASSERT_TRUE(m);
  // Made only after New has run, so loading is unaffected and just the save fails.
  fs::create_directories(tmp / "data" / "settings.json" / "blocker");  // rename over a folder fails
  auto s = m->Settings();
  s.CheckMinutes = 60;
  int events = 0;
  m->OnChange([&] { events++; });
  // The caller gets the error and no change event is raised, yet the new value stays in effect in
  // memory.
  EXPECT_FALSE(m->SetSettings(s));
  EXPECT_EQ(m->Settings().CheckMinutes, 60);
  EXPECT_EQ(events, 0);
}

TEST(SetSettings, HoldInterruptsOnlyDownloadingJobs) {
  TempDir tmp;
  auto m = newManager(tmp);
  ASSERT_TRUE(m);
  // The two cancel functions add 1 and 10, so the sum tells which ran and how often: 1 means "x"
  // once and "y" never.
  int cancelled = 0;
  ManagerTestPeer peer(*m);
  peer.locked([&](auto& g) {
    g.running.insert("spiel-a");
    g.jobs["x"] = library::JobRecord{{library::JobKind::install, library::Phase::downloading}, "x", [&] { cancelled++; }};
    g.jobs["y"] = library::JobRecord{{library::JobKind::install, library::Phase::unpacking}, "y", [&] { cancelled += 10; }};
  });
  auto s = m->Settings();
  s.PauseWhilePlaying = true;
  // PauseWhilePlaying is already true by default; the changed interval makes these settings differ
  // from the stored ones.
  s.CheckMinutes = 31;
  ASSERT_TRUE(m->SetSettings(s));
  peer.locked([&](auto& g) {
    EXPECT_EQ(cancelled, 1);
    // The interrupted download is marked to be queued again, while the unpacking job goes on
    // untouched.
    EXPECT_TRUE(g.jobs.at("x").requeue);
    EXPECT_FALSE(g.jobs.at("y").requeue);
    g.jobs.clear();  // the cancel functions above refer to this frame
  });
}

TEST(UserError, MapsToSentences) {
  auto api = base::Error::api({400, "x", "Nachricht.", {}});
  // The service's own sentence is shown without the "job" wrapping. With an empty message, as in
  // the next case, the technical text is all there is.
  EXPECT_EQ(library::userError(api.wrap("job")).message(), "Nachricht.");
  auto noMessage = base::Error::api({400, "x", "", {}});
  EXPECT_EQ(library::userError(noMessage).message(), "velkran: 400 x: ");
  EXPECT_EQ(library::userError(base::Error::canceled().wrap("laden")).message(), "Abgebrochen.");
  EXPECT_EQ(library::userError(base::Error::deadlineExceeded()).message(),
            "Velkran antwortet nicht. Bitte später noch einmal versuchen.");
  auto file = base::Error::sys("open x: No such file or directory", std::make_error_code(std::errc::no_such_file_or_directory));
  auto same = library::userError(file);
  // Errors without a sentence of their own pass through with both text and kind, so callers can
  // still test for not_found.
  EXPECT_EQ(same.message(), file.message());
  EXPECT_TRUE(base::is(same, base::Kind::not_found));
}

TEST(Manager, ClientsCarryUserAgentsAndLimiter) {
  TempDir tmp;
  auto m = newManager(tmp);
  ASSERT_TRUE(m);
  ManagerTestPeer peer(*m);
  auto app = peer.appClient("tok");
  EXPECT_EQ(app.Product, "velkran-app");
  EXPECT_EQ(app.Version, "0.2.0");
  EXPECT_EQ(app.Token, "tok");
  EXPECT_EQ(app.UserAgent, "velkran-app/0.2.0 (linux)");
  // Only game clients carry the download limiter; the app's own client has none.
  EXPECT_FALSE(app.Limiter);
  auto game = peer.gameClient("sternfahrt", "", "");
  // An empty version, as for a game not installed yet, becomes 0.0.0 in the client and in its user
  // agent.
  EXPECT_EQ(game.Version, "0.0.0");
  EXPECT_EQ(game.UserAgent, "velkran-app/0.2.0 (linux; sternfahrt/0.0.0)");
  EXPECT_EQ(game.Limiter, peer.limiter());
}

TEST(Manager, CloseEndsBackgroundTasksAndDestructionJoinsThem) {
  TempDir tmp;
  auto m = newManager(tmp);
  ASSERT_TRUE(m);
  std::atomic<bool> ended{false};
  ManagerTestPeer(*m).go([&](const base::Context& ctx) {
    // Nobody signals this, so the wait can end only through the context that Close cancels.
    base::WakeSignal never;
    never.wait(ctx);
    ended = true;
  });
  m->Close();
  // The task writes to a local variable of this test, so it must be joined before the check and
  // before the frame goes away.
  m.reset();  // joins
  EXPECT_TRUE(ended);
}

// After Close the change callback never runs again, although the tasks that
// Close ended still finish (here a sign-in waiter that notices the end only
// after its pause between polls) and the destructor joins them.
TEST(Manager, NoChangeCallbackAfterClose) {
  TempDir tmp;
  testsupport::FakeService svc;
  svc.on("POST", "device/code",
         testsupport::FakeService::json(200, R"({"device_code":"dc","user_code":"AB","verification_uri":)"
                                             R"("https://velkran.de/g","expires_in":600,"interval":1})"));
  // The answer stays "pending", so the waiter keeps polling until Close ends it.
  svc.on("POST", "device/token", testsupport::FakeService::json(400, R"({"error":"authorization_pending"})"));
  library::Config cfg = librarytest::testConfig(tmp, svc.base());
  cfg.PollClock = service::PollClock{[] { return base::Clock::now(); },
                                     [](const base::Context& c, base::Clock::duration) -> base::Result<void> {
                                       // Sleeps the full 200 ms whatever the context does and
                                       // checks it only afterwards, so the waiter outlives the
                                       // call to Close for a while.
                                       std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                       return c.check();
                                     }};
  auto m = library::New(cfg);
  ASSERT_TRUE(m);
  std::atomic<bool> closed{false};
  std::atomic<int> late{0};
  (*m)->OnChange([&] {
    if (closed) late++;
  });
  ASSERT_TRUE((*m)->StartLogin());
  ASSERT_TRUE(testsupport::eventually([&] { return svc.count("device/token") == 1; }));
  (*m)->Close();
  // Set only once Close has returned: callbacks before that are allowed and not counted.
  closed = true;
  m->reset();  // joins the waiter, which has ended by now
  EXPECT_EQ(late, 0);
}

TEST(Manager, CloseWaitsForACallbackInFlight) {
  TempDir tmp;
  auto m = newManager(tmp);
  ASSERT_TRUE(m);
  std::atomic<bool> inside{false}, finished{false};
  m->OnChange([&] {
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
  });
  std::thread t([&] { ManagerTestPeer(*m).changed(); });
  // Close may be called only when the callback is known to be running; otherwise there would be
  // nothing to wait for.
  ASSERT_TRUE(testsupport::eventually([&] { return inside.load(); }));
  // The callback still sleeps for up to 200 ms here. If Close returned at once, finished would
  // still be false.
  m->Close();
  EXPECT_TRUE(finished);
  t.join();
}

// Overlapping saves of one state file: the file always ends as the newest copy.
// Each round starts six savers at once and then compares the file with memory.
TEST(StateFiles, OverlappingSavesEndAsTheNewestTable) {
  TempDir tmp;
  auto m = newManager(tmp);
  ASSERT_TRUE(m);
  ManagerTestPeer peer(*m);
  for (int round = 0; round < 20; round++) {
    // Holds the six threads until all have started, so that their saves really overlap.
    std::latch ready(6);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++)
      threads.emplace_back([&, t] {
        ready.arrive_and_wait();
        peer.locked([&](auto& g) {
          auto& rec = g.installs["spiel-" + std::to_string(t)];
          rec.Product = "spiel-" + std::to_string(t);
          rec.Dir = "/spiele/spiel-" + std::to_string(t);
          // The version changes with the round, so a file left over from an earlier round can't
          // pass for the current one.
          rec.Version = "1.0." + std::to_string(round);
        });
        EXPECT_TRUE(peer.saveInstalls());
        auto s = m->Settings();
        // Distinct for every thread and round, as the 20 rounds fit in the step of 100: thread 3
        // in round 7 sets 5 + 300 + 7 = 312. Which thread comes last is open, so only file and
        // memory are compared.
        s.CheckMinutes = 5 + t * 100 + round;
        EXPECT_TRUE(m->SetSettings(s));
      });
    for (auto& t : threads) t.join();
    std::vector<library::Install> onDisk;
    ASSERT_TRUE(base::readJSON(tmp / "data" / "installs.json", onDisk));
    std::map<std::string, std::string> fileVersions, memVersions;
    for (auto& rec : onDisk) fileVersions[rec.Product] = rec.Version;
    peer.locked([&](auto& g) {
      for (auto& [p, rec] : g.installs) memVersions[p] = rec.Version;
    });
    ASSERT_EQ(fileVersions, memVersions) << "round " << round;
    library::Settings settingsOnDisk;
    ASSERT_TRUE(base::readJSON(tmp / "data" / "settings.json", settingsOnDisk));
    ASSERT_EQ(settingsOnDisk.CheckMinutes, m->Settings().CheckMinutes) << "round " << round;
  }
}

}  // namespace
