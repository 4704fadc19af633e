/*
 * Checks how play time is counted, kept in playtime.json and read back, first through a whole
 * Manager and then on PlayLog alone. In the fixture no time passes by itself: TestClock feeds both
 * clocks of the Manager, Ticker ends the pause between two counts, and FakeGame ends when told to.
 * A test launches a game, moves the clock, then ticks or ends the game, and compares the seconds
 * in the view or the file. The killed client is a real child process, because a Manager destroyed
 * in this process would still close its session.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/state_file.h"
#include "base/timefmt.h"
#include "library/manager.h"
#include "library/playtime.h"
#include "library/test_config.h"
#include "library/test_game.h"
#include "support/tempdir.h"
#include "support/wait.h"

// POSIX leaves this declaration to the program; posix_spawn below hands the environment on to the
// child.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::eventually;

// The child program starts its wall clock at the same moment, so times it leaves in the file can
// be compared with this value.
const auto kWall0 = *base::parseRFC3339("2026-12-03T20:00:00Z");

// The view shows the last play in local time, so expected values go through the same formatting
// and hold in any time zone.
std::string local(std::chrono::seconds sinceWall0) { return base::rfc3339Local(kWall0 + sinceWall0); }

// The steady and the wall clock, moved together and only by the test.
struct TestClock {
  // Atomic, because threads of the Manager read the clocks while the test moves them. One offset
  // serves both, so they cannot drift apart.
  std::atomic<int64_t> offset{0};
  const base::Clock::time_point steady0 = base::Clock::now();
  void advance(std::chrono::seconds s) { offset += s.count(); }
  base::Clock::time_point steady() const { return steady0 + std::chrono::seconds(offset.load()); }
  std::chrono::system_clock::time_point wall() const { return kWall0 + std::chrono::seconds(offset.load()); }
};

// The pause between two counts of play time: over when the test ticks.
class Ticker {
 public:
  base::Result<void> sleep(const base::Context& ctx) {
    base::Lock lk(mu_);
    // A sleeper whose session has ended takes no tick, even one that came
    // before it woke: the tick belongs to the session still running.
    if (!cv_.wait(mu_, ctx, [this]() VK_REQUIRES(mu_) { return ticks_ > taken_; }) || ctx.done())
      return base::fail(base::Error::canceled());
    // Ticks are counted, not flagged, so one that comes before the sleeper waits is not lost: with
    // one tick given and none taken, sleep returns at once. Each tick ends one pause.
    taken_++;
    return {};
  }
  void tick() {
    {
      base::Lock lk(mu_);
      ticks_++;
    }
    // Wakes all sleepers, as one of an ended session may still wait beside that of the running
    // one; waking just one could pick the wrong thread.
    cv_.notifyAll();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  int ticks_ VK_GUARDED_BY(mu_) = 0;
  int taken_ VK_GUARDED_BY(mu_) = 0;
};

// A started game that ends when the test says so.
class FakeGame : public library::Process {
 public:
  // Also returns when the context ends, with the game still running, so that closing the Manager
  // does not hang on it.
  base::Result<void> Wait(const base::Context& ctx) override {
    base::Lock lk(mu_);
    cv_.wait(mu_, ctx, [this]() VK_REQUIRES(mu_) { return ended_; });
    return {};
  }
  void end() {
    {
      base::Lock lk(mu_);
      ended_ = true;
    }
    cv_.notifyAll();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool ended_ VK_GUARDED_BY(mu_) = false;
};

// A failed read is recorded as a test failure and gives an empty PlayFile. Inside a polling loop
// this also means that no half-written file may ever be seen.
library::PlayFile readPlayFile(const fs::path& file) {
  library::PlayFile f;
  EXPECT_TRUE(base::readJSON(file, f));
  return f;
}

class PlayTimeTest : public ::testing::Test {
 protected:
  // The Manager goes first, because its config calls back into the clock, the ticker and the game
  // until its tasks have been joined.
  void TearDown() override {
    m.reset();
    if (game) game->end();
  }
  fs::path data() const { return dataDir; }
  fs::path file() const { return dataDir / "playtime.json"; }
  // Also serves as a restart: the old Manager is gone before the new one reads the folder, and the
  // clock runs on from where it stood. A fatal assertion leaves only this function.
  void make() {
    m.reset();
    library::Config cfg = librarytest::testConfig(tmp, "http://127.0.0.1:9/v1");
    cfg.ConfigDir = dataDir.string();
    cfg.OS = "linux";
    cfg.Now = [this] { return clock.steady(); };
    cfg.WallNow = [this] { return clock.wall(); };
    cfg.PlaySleep = [this](const base::Context& c, base::Clock::duration) { return ticker.sleep(c); };
    cfg.Start = [this](const std::string&, const std::string&, const std::string&, const std::vector<std::string>&)
        -> base::Result<std::shared_ptr<library::Process>> {
      // Each start replaces the game, so endGame acts on the one launched last.
      game = std::make_shared<FakeGame>();
      return game;
    };
    auto r = library::New(cfg);
    ASSERT_TRUE(r) << r.error().message();
    m = std::move(*r);
  }
  void adopt(const std::string& product) {
    // The name of the data folder is part of the path, so a test that switches dataDir gets fresh
    // game folders too.
    fs::path dir = tmp / "eigene" / dataDir.filename() / product;
    librarytest::placeTestGame(dir, product, "1.0.0");
    auto r = m->AddExisting(product, dir.string());
    ASSERT_TRUE(r) << r.error().message();
  }
  void launch(const std::string& product) {
    auto r = m->Launch(product);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Ends the running game and waits until the program has seen it end.
  void endGame(const std::string& product) {
    game->end();
    ASSERT_TRUE(eventually([&] { return !m->Running(product); }));
  }
  library::GameView view(const std::string& product) {
    for (auto& g : m->Snapshot().Games)
      if (g.Product == product) return g;
    ADD_FAILURE() << "no game " << product;
    return {};
  }

  TempDir tmp;
  fs::path dataDir = tmp / "data";
  TestClock clock;
  Ticker ticker;
  std::shared_ptr<FakeGame> game;
  std::unique_ptr<library::Manager> m;
};

TEST_F(PlayTimeTest, SessionsAddUpAcrossARestartAndAClose) {
  make();
  adopt("spiel-a");
  adopt("spiel-b");

  launch("spiel-a");
  clock.advance(90min);
  endGame("spiel-a");
  EXPECT_EQ(view("spiel-a").PlayedSeconds, 5400);
  EXPECT_EQ(view("spiel-a").LastPlayed, local(90min));
  // A game never played carries neither figure.
  auto b = base::toJson(view("spiel-b"));
  EXPECT_FALSE(b.contains("played_seconds"));
  EXPECT_FALSE(b.contains("last_played"));

  // The second session is counted while it runs, then the program is closed
  // with the game still running: it is counted up to the close.
  clock.advance(120min);
  // Launched at minute 210; the two idle hours before it are not counted. The tick at 240 gives
  // 5400 + 1800 = 7200 seconds, and the close at 250 adds another 600.
  launch("spiel-a");
  clock.advance(30min);
  ticker.tick();
  // The count is made on another thread after the tick, so the file has to be polled.
  ASSERT_TRUE(eventually([&] { return readPlayFile(file()).Games["spiel-a"].Seconds == 7200; }));
  // While the session runs the file names its beginning; the close below empties it.
  EXPECT_FALSE(readPlayFile(file()).Games["spiel-a"].Since.empty());
  clock.advance(10min);
  m.reset();

  auto rec = readPlayFile(file()).Games["spiel-a"];
  EXPECT_EQ(rec.Seconds, 7800);
  EXPECT_TRUE(rec.Since.empty());
  EXPECT_EQ(*base::parseRFC3339(rec.LastEnd), kWall0 + 250min);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Readable and writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  make();
  EXPECT_EQ(view("spiel-a").PlayedSeconds, 7800);
  EXPECT_EQ(view("spiel-a").LastPlayed, local(250min));
}

TEST_F(PlayTimeTest, AKilledClientLosesOnlyTheRunningSessionsUncountedPart) {
  make();
  adopt("spiel-a");
  // The child works on the same data folder, so this Manager must have let go of it first.
  m.reset();

  // The child starts the game at 20:00 on its own clock, counts ten minutes,
  // lets five more pass uncounted and is killed.
  fs::path marker = tmp / "bereit";
  // argv needs writable pointers, so the strings are held in variables that outlive the call; the
  // list ends with nullptr.
  std::string exe = VELKRAN_PLAYTIME_CHILD, d = data().string(), mk = marker.string();
  std::vector<char*> argv = {exe.data(), d.data(), mk.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  // The result is only stored here and asserted after the kill and the waitpid, so a child that
  // never gets ready is not left running.
  bool ready = eventually([&] { return fs::exists(marker); }, 20000ms);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(ready) << "the child never got ready (exit status " << status << ")";
  // Ended by a signal, not by an exit code of its own, so none of its closing steps have run.
  ASSERT_TRUE(WIFSIGNALED(status));

  auto left = readPlayFile(file()).Games["spiel-a"];
  // Fifteen minutes were played but only the first ten had been counted: 600 seconds, not 900. The
  // session is still marked as open.
  EXPECT_EQ(left.Seconds, 600);
  EXPECT_EQ(*base::parseRFC3339(left.Since), kWall0);
  EXPECT_EQ(*base::parseRFC3339(left.LastEnd), kWall0 + 10min);

  // The next start reads it: the counted ten minutes stay, the session is closed.
  make();
  EXPECT_EQ(view("spiel-a").PlayedSeconds, 600);
  EXPECT_EQ(view("spiel-a").LastPlayed, local(10min));
  clock.advance(60min);
  launch("spiel-a");
  clock.advance(15min);
  endGame("spiel-a");
  // The ten minutes from before the kill plus fifteen new ones: 600 + 900 = 1500.
  EXPECT_EQ(view("spiel-a").PlayedSeconds, 1500);
  EXPECT_EQ(view("spiel-a").LastPlayed, local(75min));
  auto now = readPlayFile(file()).Games["spiel-a"];
  EXPECT_EQ(now.Seconds, 1500);
  EXPECT_TRUE(now.Since.empty());
}

TEST_F(PlayTimeTest, ADamagedFileIsSetAsideAndTheStartGoesOn) {
  struct Case {
    std::string name;
    std::string text;  // empty: a folder stands where the file belongs
  } cases[] = {
      {"cut off", R"({"games": {"spiel-a": {"seconds": 12)"},
      {"wrong type", R"({"games": {"spiel-a": {"seconds": "viel"}}})"},
      {"not an object", R"([1, 2, 3])"},
      {"a folder", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of its own for each case, so no copy set aside earlier affects the name of the
    // next.
    dataDir = tmp / ("data-" + std::to_string(n++));
    fs::create_directories(dataDir);
    if (c.text.empty()) fs::create_directories(file() / "inhalt");
    else testsupport::writeText(file(), c.text);

    std::vector<std::string> logged;
    // The sink refers to a local of this round, so the old one is put back right after the start.
    // The single line expected below is thus what the start alone logged.
    auto old = base::setLogSink([&logged](std::string_view line) { logged.emplace_back(line); });
    make();
    base::setLogSink(old);
    ASSERT_TRUE(m);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("beiseitegelegt als playtime.json.defekt"), std::string::npos) << logged[0];

    fs::path aside = data() / "playtime.json.defekt";
    if (c.text.empty()) EXPECT_TRUE(fs::is_directory(aside / "inhalt"));
    else EXPECT_EQ(testsupport::readText(aside), c.text);
    // The damaged file is moved, not copied, which leaves the name free for the new file that the
    // session below writes.
    EXPECT_FALSE(fs::exists(file()));

    adopt("spiel-a");
    EXPECT_EQ(view("spiel-a").PlayedSeconds, 0);
    EXPECT_EQ(view("spiel-a").LastPlayed, "");
    launch("spiel-a");
    clock.advance(3min);
    endGame("spiel-a");
    EXPECT_EQ(readPlayFile(file()).Games["spiel-a"].Seconds, 180);
    m.reset();
  }

  // Damaged again: the copy set aside before stays.
  testsupport::writeText(file(), "{");
  make();
  // dataDir still points to the last case, where the plain name is taken by the folder set aside.
  // The new damaged file therefore gets the suffix -1.
  EXPECT_TRUE(fs::is_directory(data() / "playtime.json.defekt" / "inhalt"));
  EXPECT_EQ(testsupport::readText(data() / "playtime.json.defekt-1"), "{");
  EXPECT_FALSE(fs::exists(file()));
}

TEST(PlayLog, LoadKeepsWhatIsSoundAndClosesWhatWasLeftOpen) {
  TempDir tmp;
  testsupport::writeText(tmp / "playtime.json", R"({"games": {
    "gut": {"seconds": 3600, "last_end": "2026-12-01T10:00:00Z"},
    "Nicht-Unser": {"seconds": 50},
    "negativ": {"seconds": -20, "last_end": "gestern"},
    "offen": {"seconds": 600, "last_end": "2026-11-30T09:00:00Z", "since": "2026-12-02T18:00:00Z"},
    "gezaehlt": {"seconds": 600, "last_end": "2026-12-02T18:10:00Z", "since": "2026-12-02T18:00:00Z"}
  }})");
  library::PlayLog log(tmp / "playtime.json");
  ASSERT_TRUE(log.Load());
  auto at = [](const char* t) { return *base::parseRFC3339(t); };
  EXPECT_EQ(log.Figures("gut")->Seconds, 3600);
  EXPECT_EQ(log.Figures("gut")->LastEnd, at("2026-12-01T10:00:00Z"));
  // This record is dropped whole, whereas "negativ" below is kept with its bad parts replaced:
  // seconds become 0 and the unreadable end becomes no end.
  EXPECT_FALSE(log.Figures("Nicht-Unser"));
  EXPECT_EQ(log.Figures("negativ")->Seconds, 0);
  EXPECT_FALSE(log.Figures("negativ")->LastEnd);
  // A session never counted ends where it began; a counted one at its last count.
  EXPECT_EQ(log.Figures("offen")->LastEnd, at("2026-12-02T18:00:00Z"));
  EXPECT_EQ(log.Figures("gezaehlt")->LastEnd, at("2026-12-02T18:10:00Z"));
  // Closing a session that was left open adds no time; only what had been counted remains.
  EXPECT_EQ(log.Figures("gezaehlt")->Seconds, 600);
  EXPECT_FALSE(log.Figures("nie"));
}

TEST(PlayLog, PartsOfSecondsCarryOverAndAnEndedSessionCountsNoMore) {
  TempDir tmp;
  library::PlayLog log(tmp / "playtime.json");
  ASSERT_TRUE(log.Load());
  const auto t0 = base::Clock::now();
  auto begun = log.Begin("spiel-a", t0, kWall0);
  ASSERT_TRUE(begun.Written);
  // The length comes from the steady clock and the end of play from the wall clock. Of 1.5 seconds
  // one whole second shows.
  ASSERT_TRUE(log.Count(begun.Session, t0 + 1500ms, kWall0 + 1s));
  EXPECT_EQ(log.Figures("spiel-a")->Seconds, 1);
  ASSERT_TRUE(log.End(begun.Session, t0 + 3000ms, kWall0 + 3s));
  // The half second left over is kept: 3 in all, where rounding each part down by itself would
  // give 1 + 1 = 2.
  EXPECT_EQ(log.Figures("spiel-a")->Seconds, 3);

  // A late count of the ended session, even while the next one runs, changes nothing.
  auto next = log.Begin("spiel-a", t0 + 10s, kWall0 + 10s);
  ASSERT_TRUE(log.Count(begun.Session, t0 + 70s, kWall0 + 70s));
  EXPECT_EQ(log.Figures("spiel-a")->Seconds, 3);
  EXPECT_EQ(log.Figures("spiel-a")->LastEnd, kWall0 + 3s);
  ASSERT_TRUE(log.End(next.Session, t0 + 70s, kWall0 + 70s));
  // The second session ran from 10 to 70 seconds, so 60 are added to the 3. The late count in
  // between returned success but added nothing.
  EXPECT_EQ(log.Figures("spiel-a")->Seconds, 63);
  EXPECT_EQ(readPlayFile(tmp / "playtime.json").Games["spiel-a"].Seconds, 63);
}

}  // namespace
