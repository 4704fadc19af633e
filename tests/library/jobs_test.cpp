#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/os_disk.h"
#include "base/state_file.h"
#include <openssl/evp.h>

#include "base/text.h"
#include "install/archive_builder.h"
#include "install/managed.h"
#include "library/manager.h"
#include "library/manager_peer.h"
#include "library/test_config.h"
#include "library/test_game.h"
#include "support/catalogue.h"
#include "support/fake_service.h"
#include "support/game_package.h"
#include "support/keys.h"
#include "support/session.h"
#include "support/system_bits.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeService;
using testsupport::TempDir;
using testsupport::eventually;

constexpr const char* kPlatform = "linux";

// One published package of a game: the bytes and what the catalogue says of them.
struct Package {
  std::string product, version, bytes;
  testsupport::SignedPackage sig;
  std::string file() const { return product + "-" + version + ".zip"; }
};

Package makePackage(const std::string& product, const std::string& version, const std::string& configProduct,
                    bool empty = false, size_t padding = 0) {
  Package p{product, version, {}, {}};
  if (empty) {
    p.bytes = testarchive::buildZip({{.name = ".hidden", .data = "x"}});
  } else {
    p.bytes = testsupport::gamePackage(
        product, version, {{.name = "daten/level.bin", .data = std::string(padding, 'L'), .unixMode = 0100644}},
        configProduct);
  }
  p.sig = testsupport::signPackage(testsupport::sharedRsaKey(), product, version, kPlatform, p.file(), p.bytes);
  return p;
}

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::saveSession(tmp / "data");
    svc.on("GET", "games", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(mu);
      std::vector<service::Game> games;
      for (const auto& p : published) games.push_back(testsupport::signedGame(p.product, p.version, p.bytes));
      res.set_content(testsupport::gamesBody(games), "application/json");
    });
    svc.on("GET", "download", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
  }
  // The Manager goes first: its tasks call back into the recorder below.
  void TearDown() override {
    release = true;
    m.reset();
  }

  void publish(std::vector<Package> pkgs) {
    {
      std::lock_guard lk(mu);
      published = std::move(pkgs);
    }
    // A refresh that runs already (the loop's) makes ours return at once, maybe
    // with the old catalogue: refresh until the new versions show.
    if (!m) return;
    ASSERT_TRUE(eventually([&] {
      (void)m->Refresh(base::Context::background());
      std::vector<Package> now;
      {
        std::lock_guard lk(mu);
        now = published;
      }
      for (const auto& p : now) {
        auto v = view(p.product);
        if (!v.Latest || v.Latest->Version != p.version) return false;
      }
      return true;
    }));
  }

  // Serves the package of the product named in the query, honouring "bytes=N-".
  // With slowAfter set, the answer stops after that many bytes until release.
  void serve(const httplib::Request& req, httplib::Response& res) {
    std::string product = req.get_param_value("product");
    auto from = testsupport::takeRange(req);
    std::shared_ptr<std::string> data;
    {
      std::lock_guard lk(mu);
      for (const auto& p : published)
        if (p.product == product) data = std::make_shared<std::string>(p.bytes);
      ranges.push_back(product + " " + req.get_header_value("Range"));
    }
    if (!data) {
      res.status = 404;
      return;
    }
    int64_t start = from.value_or(0);
    if (from) testsupport::answerPart(res, start, static_cast<int64_t>(data->size()));
    int64_t slow = slowAfter.load();
    res.set_content_provider(data->size() - start, "application/octet-stream",
                             [this, data, start, slow](size_t off, size_t, httplib::DataSink& sink) {
                               int64_t pos = start + static_cast<int64_t>(off);
                               if (slow >= 0 && pos >= slow) {
                                 for (int i = 0; i < 1000 && !release; i++) std::this_thread::sleep_for(5ms);
                                 if (!release) return false;
                               }
                               int64_t end = static_cast<int64_t>(data->size());
                               if (slow >= 0 && pos < slow) end = std::min<int64_t>(end, slow);
                               int64_t n = std::min<int64_t>(16384, end - pos);
                               return sink.write(data->data() + pos, static_cast<size_t>(n));
                             });
  }

  void start(std::function<void(library::Config&)> adjust = nullptr) {
    library::Config cfg = librarytest::testConfig(tmp, svc.base());
    cfg.OS = "linux";
    cfg.ExtraKeys = testsupport::sharedKeysForEveryProduct();
    cfg.RetrySleep = [](const base::Context& c, base::Clock::duration) { return base::sleepFor(c, 1ms); };
    cfg.WorkerIdle = [this] { onIdle(); };
    if (adjust) adjust(cfg);
    auto r = library::New(cfg);
    ASSERT_TRUE(r);
    m = std::move(*r);
    // The callback holds the Manager itself: unique_ptr::reset empties m before
    // the destructor's Close stops the callbacks.
    library::Manager* raw = m.get();
    idleOf = raw;
    m->OnChange([this, raw] { onChange(*raw); });
    m->OnJobEnd([this](const library::JobEnd& e) {
      std::lock_guard lk(mu);
      ends.push_back(e);
    });
    ASSERT_TRUE(m->Refresh(base::Context::background()));
    m->Start();
  }

  // Records the phases and statuses the page sees, without repeats.
  // The hook runs at most once, outside the recorder's lock: what it calls
  // notifies again.
  void onChange(library::Manager& mgr) {
    auto st = mgr.Snapshot();
    std::function<void(const library::State&)> fire;
    {
      std::lock_guard lk(mu);
      for (const auto& v : st.Games) {
        auto& ph = phases[v.Product];
        std::string phase = v.Job ? v.Job->Phase : "";
        if (!phase.empty() && (ph.empty() || ph.back() != phase)) ph.push_back(phase);
        auto& sts = statuses[v.Product];
        if (sts.empty() || sts.back() != v.Status) sts.push_back(v.Status);
      }
      fire = hook;
    }
    if (fire) fire(st);
  }
  void setHook(std::function<bool(const library::State&)> once) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lk(mu);
    hook = [once, done](const library::State& st) {
      if (done->exchange(true)) return;  // also keeps the hook's own notifications out
      if (!once(st)) done->store(false);
    };
  }
  void clearHook() {
    std::lock_guard lk(mu);
    hook = nullptr;
  }
  // Cancels the product's next job once it is unpacking.
  void cancelWhenUnpacking(const std::string& product) {
    setHook([this, product](const library::State& st) {
      for (const auto& v : st.Games)
        if (v.Product == product && v.Job && v.Job->Phase == "auspacken") {
          m->Cancel(product);
          return true;
        }
      return false;
    });
  }

  // spiel-a installed at 1.0.0, then its update to 1.1.0 run to its end; meanwhile
  // runs once when the update's job first shows the phase. The hold and the hook
  // come before the new version shows: publishing refreshes, and the refresh
  // queues the update at once ("auto").
  void updateWith(const std::string& phase, std::function<void()> meanwhile) {
    publish({makePackage("spiel-a", "1.0.0", "spiel-a")});
    start();
    ASSERT_TRUE(m->Install("spiel-a"));
    ASSERT_TRUE(settled("spiel-a"));
    m->PauseDownloads();
    setHook([phase, meanwhile](const library::State& st) {
      for (const auto& v : st.Games)
        if (v.Product == "spiel-a" && v.Job && v.Job->Phase == phase) {
          meanwhile();
          return true;
        }
      return false;
    });
    publish({makePackage("spiel-a", "1.1.0", "spiel-a")});
    ASSERT_TRUE(m->Install("spiel-a"));
    m->ResumeDownloads();
    ASSERT_TRUE(settled("spiel-a"));
    clearHook();
  }

  // What the worker left behind each time it went to sleep with nothing it may
  // take: the job table (product to phase) and the running games. Taken and kept
  // under the Manager's lock, so that a look at idleCount() under the same lock
  // splits them cleanly into before and after.
  struct Idle {
    std::map<std::string, std::string> jobs;
    std::set<std::string> running;
  };
  void onIdle() {
    library::Manager* mgr = idleOf.load();
    if (!mgr) return;
    library::ManagerTestPeer(*mgr).locked([this](auto& g) {
      Idle idle;
      for (const auto& [p, j] : g.jobs) idle.jobs[p] = library::toWire(j.pub.Phase);
      idle.running = g.running;
      std::lock_guard lk(mu);
      idles.push_back(std::move(idle));
    });
  }
  size_t idleCount() {
    return peer().locked([this](auto&) {
      std::lock_guard lk(mu);
      return idles.size();
    });
  }
  // Waits until the worker has gone to sleep, after the first `since` times, in a
  // state for which pred holds. "Nothing happened" is shown this way: the worker
  // looked at the job and chose to leave it.
  bool idleWhen(const std::function<bool(const Idle&)>& pred, size_t since = 0) {
    return eventually([&] {
      std::lock_guard lk(mu);
      for (size_t i = since; i < idles.size(); i++)
        if (pred(idles[i])) return true;
      return false;
    });
  }

  library::ManagerTestPeer peer() { return library::ManagerTestPeer(*m); }

  library::GameView view(const std::string& product) {
    for (auto& v : m->Snapshot().Games)
      if (v.Product == product) return v;
    return {};
  }
  bool settled(const std::string& product) {
    return eventually([&] { return !view(product).Job; });
  }

  TempDir tmp;
  std::unique_ptr<library::Manager> m;
  std::mutex mu;
  std::vector<Package> published;
  std::vector<std::string> ranges;
  std::map<std::string, std::vector<std::string>> phases, statuses;
  std::vector<library::JobEnd> ends;  // what the job-end callback was told
  std::function<void(const library::State&)> hook;
  std::atomic<int64_t> slowAfter{-1};
  std::atomic<bool> release{false};
  std::atomic<library::Manager*> idleOf{nullptr};
  std::vector<Idle> idles;
  // Last, so that it goes first: a request still under way when the test ends
  // reads the members above until the service has joined its threads.
  FakeService svc;
};

TEST_F(JobsTest, InstallThenUpdateEndToEnd) {
  publish({makePackage("sternfahrt", "1.0.0", "sternfahrt")});
  start();
  ASSERT_TRUE(m->Install("sternfahrt"));
  ASSERT_TRUE(settled("sternfahrt"));
  auto v = view("sternfahrt");
  EXPECT_EQ(v.Status, "bereit") << v.Error;
  EXPECT_EQ(v.Installed, "1.0.0");
  // The worker's last notification may still be on its way.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return statuses["sternfahrt"].back() == "bereit";
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(phases["sternfahrt"], (std::vector<std::string>{"warten", "laden", "auspacken", "einspielen"}));
    EXPECT_EQ(statuses["sternfahrt"], (std::vector<std::string>{"installieren", "arbeitet", "bereit"}));
  }
  fs::path dir = tmp / "Spiele" / "sternfahrt";
  std::vector<library::Install> recs;
  ASSERT_TRUE(base::readJSON(tmp / "data" / "installs.json", recs));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Dir, dir.string());
  EXPECT_TRUE(recs[0].Managed);
  EXPECT_EQ(recs[0].Version, "1.0.0");
  EXPECT_EQ(recs[0].Platform, kPlatform);
  EXPECT_EQ(recs[0].Entries, (std::vector<std::string>{"daten", "spiel", "velkran.json"}));
  EXPECT_TRUE(install::AppManaged(dir));
  EXPECT_NE(testsupport::readText(dir / ".velkran-update" / "installed.json").find("1.0.0"), std::string::npos);
  if (testsupport::modeBitsKept()) {
    EXPECT_EQ(fs::status(dir / "spiel").permissions(), fs::perms(0755));
  }

  // The player chooses "ask" for this game; an update keeps it and the managed flag.
  peer().locked([](auto& g) { g.installs["sternfahrt"].UpdateMode = "ask"; });
  publish({makePackage("sternfahrt", "1.1.0", "sternfahrt")});
  EXPECT_EQ(view("sternfahrt").Status, "update");
  ASSERT_TRUE(m->Install("sternfahrt"));
  ASSERT_TRUE(settled("sternfahrt"));
  v = view("sternfahrt");
  EXPECT_EQ(v.Status, "bereit") << v.Error;
  EXPECT_EQ(v.Installed, "1.1.0");
  EXPECT_EQ(v.UpdateMode, "ask");
  EXPECT_TRUE(v.Managed);
  EXPECT_EQ(testsupport::readText(dir / "spiel"), "#!/bin/sh\necho 1.1.0 > gestartet.txt\n");
  fs::path downloads = dir / ".velkran-update" / "downloads";
  EXPECT_TRUE(!fs::exists(downloads) || fs::is_empty(downloads));
  // Nothing newer: installing again queues nothing.
  ASSERT_TRUE(m->Install("sternfahrt"));
  EXPECT_FALSE(m->Busy());
}

TEST_F(JobsTest, PauseDuringDownloadPutsJobBackFirstAndResumeContinuesThePartialFile) {
  publish({makePackage("erstes", "1.0.0", "erstes", false, 400000), makePackage("zweites", "1.0.0", "zweites")});
  slowAfter = 200000;
  start();
  ASSERT_TRUE(m->Install("erstes"));
  ASSERT_TRUE(eventually([&] { return view("erstes").Job && view("erstes").Job->Done >= 200000; }));
  m->PauseDownloads();
  ASSERT_TRUE(eventually([&] { return view("erstes").Job && view("erstes").Job->Phase == "warten"; }));
  auto job = *view("erstes").Job;
  EXPECT_EQ(job.Done, 200000);
  EXPECT_EQ(job.Speed, 0);
  EXPECT_TRUE(m->Snapshot().Paused);
  ASSERT_TRUE(m->Install("zweites"));  // queued behind the interrupted job
  peer().locked([](auto& g) { EXPECT_EQ(g.queue, (std::vector<std::string>{"erstes", "zweites"})); });
  release = true;
  slowAfter = -1;
  m->ResumeDownloads();
  ASSERT_TRUE(settled("erstes"));
  ASSERT_TRUE(settled("zweites"));
  EXPECT_EQ(view("erstes").Status, "bereit") << view("erstes").Error;
  EXPECT_EQ(view("zweites").Status, "bereit") << view("zweites").Error;
  std::lock_guard lk(mu);
  ASSERT_GE(ranges.size(), 3u);
  EXPECT_EQ(ranges[0], "erstes ");
  EXPECT_EQ(ranges[1], "erstes bytes=200000-");  // the interrupted job runs first and resumes
  EXPECT_EQ(ranges[2], "zweites ");
}

TEST_F(JobsTest, PauseDuringUnpackingLetsTheJobFinishButStartsNoOther) {
  publish({makePackage("erstes", "1.0.0", "erstes"), makePackage("zweites", "1.0.0", "zweites")});
  setHook([this](const library::State& st) {
    for (const auto& v : st.Games)
      if (v.Product == "erstes" && v.Job && v.Job->Phase == "auspacken") {
        m->PauseDownloads();
        return true;
      }
    return false;
  });
  start();
  ASSERT_TRUE(m->Install("erstes"));
  ASSERT_TRUE(m->Install("zweites"));
  ASSERT_TRUE(settled("erstes"));
  EXPECT_EQ(view("erstes").Status, "bereit");
  // After the first job the worker went to sleep and left the second waiting.
  ASSERT_TRUE(idleWhen([](const Idle& i) { return !i.jobs.contains("erstes") && i.jobs.contains("zweites"); }));
  ASSERT_TRUE(view("zweites").Job);
  EXPECT_EQ(view("zweites").Job->Phase, "warten");
  clearHook();
  m->ResumeDownloads();
  ASSERT_TRUE(settled("zweites"));
  EXPECT_EQ(view("zweites").Status, "bereit");
}

TEST_F(JobsTest, CancelWaitingJobAtOnceAndCancelDuringUnpackingKeepsOldVersion) {
  publish({makePackage("spiel-a", "1.0.0", "spiel-a")});
  start();
  ASSERT_TRUE(m->Install("spiel-a"));
  ASSERT_TRUE(settled("spiel-a"));

  m->PauseDownloads();
  publish({makePackage("spiel-a", "1.1.0", "spiel-a")});
  ASSERT_TRUE(m->Install("spiel-a"));
  ASSERT_TRUE(view("spiel-a").Job);
  m->Cancel("spiel-a");
  EXPECT_FALSE(view("spiel-a").Job);  // a waiting job leaves at once
  m->ResumeDownloads();

  cancelWhenUnpacking("spiel-a");
  ASSERT_TRUE(m->Install("spiel-a"));
  ASSERT_TRUE(settled("spiel-a"));
  auto v = view("spiel-a");
  EXPECT_EQ(v.Installed, "1.0.0");
  EXPECT_EQ(v.Error, "");
  EXPECT_EQ(v.Status, "update");
  EXPECT_EQ(testsupport::readText(tmp / "Spiele" / "spiel-a" / "spiel"), "#!/bin/sh\necho 1.0.0 > gestartet.txt\n");
}

TEST_F(JobsTest, RunningGameKeepsStagedVersionForTheNextRun) {
  // The player started the game just now.
  ASSERT_NO_FATAL_FAILURE(
      updateWith("einspielen", [this] { peer().locked([](auto& g) { g.running.insert("spiel-a"); }); }));
  peer().locked([](auto& g) { g.running.clear(); });
  auto v = view("spiel-a");
  EXPECT_EQ(v.Error, "Das Spiel läuft – das Update wird beim nächsten Mal eingespielt.");
  EXPECT_EQ(v.Installed, "1.0.0");
  EXPECT_TRUE(fs::exists(tmp / "Spiele" / "spiel-a" / ".velkran-update" / "staged" / "1.1.0" / ".complete"));
  size_t downloads = svc.count("download");
  ASSERT_TRUE(m->Install("spiel-a"));
  ASSERT_TRUE(settled("spiel-a"));
  EXPECT_EQ(view("spiel-a").Installed, "1.1.0");
  EXPECT_EQ(svc.count("download"), downloads);  // the verified package was still there
}

TEST_F(JobsTest, FailuresShowTheirMessageAndApplyNothing) {
  struct Case {
    std::string name;
    Package pkg;
    uint64_t free;  // 0: the real figure
    std::string want;
  } cases[] = {
      {"too little space", makePackage("platz", "1.0.0", "platz"), 0, "Zu wenig Speicherplatz: "},
      {"another product", makePackage("fremd", "1.0.0", "anderes-spiel"), 0,
       "Das Paket gehört zu einem anderen Spiel (anderes-spiel)."},
      {"empty package", makePackage("leer", "1.0.0", "leer", true), 0, "Das Paket ist leer."},
  };
  cases[0].free = static_cast<uint64_t>(cases[0].pkg.sig.Size) * 4 - 1;
  publish({cases[0].pkg, cases[1].pkg, cases[2].pkg});
  start([&](library::Config& c) {
    c.FreeBytes = [&](const std::string& dir) -> uint64_t {
      return dir.ends_with("platz") ? cases[0].free : base::freeBytes(dir);
    };
  });
  for (auto& c : cases) {
    ASSERT_TRUE(m->Install(c.pkg.product)) << c.name;
    ASSERT_TRUE(settled(c.pkg.product)) << c.name;
    auto v = view(c.pkg.product);
    EXPECT_TRUE(v.Error.starts_with(c.want)) << c.name << ": " << v.Error;
    EXPECT_EQ(v.Installed, "") << c.name;
    EXPECT_EQ(v.Status, "installieren") << c.name;
    fs::path dir = tmp / "Spiele" / c.pkg.product;
    EXPECT_FALSE(fs::exists(dir / "spiel")) << c.name;
    EXPECT_FALSE(fs::exists(dir / ".velkran-update" / "staged" / "1.0.0")) << c.name;
  }
  EXPECT_EQ(view("platz").Error, "Zu wenig Speicherplatz: " + base::humanBytes(cases[0].free) +
                                     " frei, gebraucht werden etwa " +
                                     base::humanBytes(cases[0].pkg.sig.Size * 4) + ".");
  std::vector<library::Install> recs;
  ASSERT_TRUE(base::readJSON(tmp / "data" / "installs.json", recs));
  EXPECT_TRUE(recs.empty());
}

// The end of a job is told once, after the change that shows it: done, or failed
// with the card's text; a cancelled job has not ended in this sense.
TEST_F(JobsTest, JobEndIsToldForDoneAndFailedJobsButNotForCancelledOnes) {
  publish({makePackage("spiel-a", "1.0.0", "spiel-a"), makePackage("platz", "1.0.0", "platz")});
  start([](library::Config& c) {
    c.FreeBytes = [](const std::string& dir) -> uint64_t { return dir.ends_with("platz") ? 1 : base::freeBytes(dir); };
  });
  auto endsNow = [&] {
    std::lock_guard lk(mu);
    return ends;
  };
  ASSERT_TRUE(m->Install("spiel-a"));
  ASSERT_TRUE(eventually([&] { return endsNow().size() == 1; }));
  EXPECT_EQ(view("spiel-a").Status, "bereit");  // the change came first
  ASSERT_TRUE(m->Install("platz"));
  ASSERT_TRUE(eventually([&] { return endsNow().size() == 2; }));

  m->PauseDownloads();
  publish({makePackage("spiel-a", "1.1.0", "spiel-a"), makePackage("platz", "1.0.0", "platz")});
  cancelWhenUnpacking("spiel-a");
  ASSERT_TRUE(m->Install("spiel-a"));
  m->ResumeDownloads();
  ASSERT_TRUE(settled("spiel-a"));
  clearHook();
  ASSERT_EQ(view("spiel-a").Installed, "1.0.0");
  ASSERT_TRUE(m->Install("spiel-a"));
  ASSERT_TRUE(eventually([&] { return endsNow().size() == 3; }));
  EXPECT_EQ(view("spiel-a").Installed, "1.1.0");

  auto got = endsNow();
  ASSERT_EQ(got.size(), 3u);
  const std::string title = view("spiel-a").Title;
  EXPECT_EQ(got[0].Product, "spiel-a");
  EXPECT_EQ(got[0].Title, title);
  EXPECT_EQ(got[0].Kind, library::JobKind::install);
  EXPECT_EQ(got[0].Failure, "");
  EXPECT_EQ(got[1].Product, "platz");
  EXPECT_EQ(got[1].Title, view("platz").Title);
  EXPECT_TRUE(got[1].Failure.starts_with("Zu wenig Speicherplatz: ")) << got[1].Failure;
  EXPECT_EQ(got[1].Failure, view("platz").Error);
  EXPECT_EQ(got[2].Product, "spiel-a");
  EXPECT_EQ(got[2].Kind, library::JobKind::update);
  EXPECT_EQ(got[2].Failure, "");
}

// Close ends the running job and takes no further one: the games that were only
// queued get no folder.
TEST_F(JobsTest, CloseTakesNoFurtherJob) {
  publish({makePackage("erstes", "1.0.0", "erstes", false, 400000), makePackage("zweites", "1.0.0", "zweites"),
           makePackage("drittes", "1.0.0", "drittes")});
  slowAfter = 100000;
  start();
  for (const char* p : {"erstes", "zweites", "drittes"}) ASSERT_TRUE(m->Install(p));
  ASSERT_TRUE(eventually([&] { return view("erstes").Job && view("erstes").Job->Done >= 100000; }));
  m->Close();
  release = true;
  m.reset();  // joins the worker
  EXPECT_TRUE(fs::exists(tmp / "Spiele" / "erstes"));
  EXPECT_FALSE(fs::exists(tmp / "Spiele" / "zweites"));
  EXPECT_FALSE(fs::exists(tmp / "Spiele" / "drittes"));
}

// A game started while a download runs makes the download rest (pause while
// playing); when the game ends the download goes on by itself. The user's own
// pause outlives a game.
TEST_F(JobsTest, DownloadRestsWhileAGameRunsAndTheUsersPauseSurvivesIt) {
  publish({makePackage("gross", "1.0.0", "gross", false, 400000)});
  slowAfter = 100000;
  start();
  fs::path game = tmp / "eigene" / "spiel-x";
  librarytest::placeTestGame(game, "spiel-x", "1.0.0");
  ASSERT_TRUE(m->AddExisting("spiel-x", game.string()));
  ASSERT_TRUE(m->Install("gross"));
  ASSERT_TRUE(eventually([&] { return view("gross").Job && view("gross").Job->Done >= 100000; }));
  ASSERT_TRUE(m->Launch("spiel-x"));
  ASSERT_FALSE(librarytest::gameReport(game).empty());
  ASSERT_TRUE(eventually([&] { return view("gross").Job && view("gross").Job->Phase == "warten"; }));
  EXPECT_EQ(m->Snapshot().PauseReason, "spiel");
  release = true;
  slowAfter = -1;
  // The worker put the job back and went to sleep while the game runs.
  ASSERT_TRUE(idleWhen([](const Idle& i) {
    return i.running.contains("spiel-x") && i.jobs.size() == 1 && i.jobs.contains("gross") &&
           i.jobs.at("gross") == "warten";
  }));
  EXPECT_EQ(view("gross").Job->Phase, "warten");  // still resting
  ASSERT_TRUE(librarytest::endGame(game));
  ASSERT_TRUE(settled("gross"));
  EXPECT_EQ(view("gross").Status, "bereit") << view("gross").Error;

  // The user's pause comes before the new version: the refresh of publish
  // queues the update at once.
  m->PauseDownloads();
  publish({makePackage("gross", "1.1.0", "gross")});
  ASSERT_TRUE(m->Install("gross"));
  for (const char* f : {"bericht.txt", "fertig.txt", "ende"}) fs::remove(game / f);
  ASSERT_TRUE(m->Launch("spiel-x"));
  ASSERT_FALSE(librarytest::gameReport(game).empty());
  size_t whilePlaying = idleCount();  // every later sleep without a game came after its end
  ASSERT_TRUE(librarytest::endGame(game));
  ASSERT_TRUE(eventually([&] { return !m->Running("spiel-x"); }));
  // Woken by the game's end, the worker went back to sleep: the user's pause holds.
  ASSERT_TRUE(idleWhen(
      [](const Idle& i) { return i.running.empty() && i.jobs.contains("gross") && i.jobs.at("gross") == "warten"; },
      whilePlaying));
  EXPECT_EQ(m->Snapshot().PauseReason, "user");
  ASSERT_TRUE(view("gross").Job);
  EXPECT_EQ(view("gross").Job->Phase, "warten");
  m->ResumeDownloads();
  ASSERT_TRUE(settled("gross"));
  EXPECT_EQ(view("gross").Installed, "1.1.0");
}

// The game starts after the job that asked for it; UpdateAndLaunch on a game
// with a job only marks the job.
TEST_F(JobsTest, UpdateAndLaunchStartsTheGameAfterItsUpdate) {
  if (library::buildPlatform() == "windows")
    GTEST_SKIP() << "the package's game is a shell script; LaunchTest starts a Windows game";
  publish({makePackage("spiel-a", "1.0.0", "spiel-a")});
  start();
  ASSERT_TRUE(m->Install("spiel-a"));
  ASSERT_TRUE(settled("spiel-a"));
  fs::path dir = tmp / "Spiele" / "spiel-a";
  EXPECT_FALSE(fs::exists(dir / "gestartet.txt"));
  // Held before the new version shows: the refresh of publish queues the
  // update at once, and it must still be waiting when the game is asked for.
  m->PauseDownloads();
  publish({makePackage("spiel-a", "1.1.0", "spiel-a")});
  ASSERT_TRUE(m->Install("spiel-a"));
  ASSERT_TRUE(m->UpdateAndLaunch("spiel-a"));
  ASSERT_TRUE(view("spiel-a").Job);
  EXPECT_TRUE(view("spiel-a").Job->LaunchAfter);
  m->ResumeDownloads();
  ASSERT_TRUE(settled("spiel-a"));
  // The game's shell makes the file before it writes the line: wait for the whole line.
  ASSERT_TRUE(eventually([&] {
    return fs::exists(dir / "gestartet.txt") && testsupport::readText(dir / "gestartet.txt").ends_with('\n');
  }));
  EXPECT_EQ(testsupport::readText(dir / "gestartet.txt"), "1.1.0\n");
  EXPECT_EQ(view("spiel-a").Error, "");
}

// A job that ends after its game was removed does not bring the record back.
TEST_F(JobsTest, JobEndingAfterRemovalLeavesTheRecordGone) {
  ASSERT_NO_FATAL_FAILURE(updateWith("einspielen", [this] {
    peer().locked([](auto& g) { g.installs.erase("spiel-a"); });  // removed meanwhile
    EXPECT_TRUE(peer().saveInstalls());
  }));
  EXPECT_FALSE(m->InstallInfo("spiel-a"));
  std::vector<library::Install> recs;
  ASSERT_TRUE(base::readJSON(tmp / "data" / "installs.json", recs));
  for (const auto& r : recs) EXPECT_NE(r.Product, "spiel-a");
}

TEST_F(JobsTest, KeyGoneBeforeTheJobRunsShowsOnTheCard) {
  auto keysOn = std::make_shared<std::atomic<bool>>(true);
  publish({makePackage("meins", "1.0.0", "meins")});
  start([keysOn](library::Config& c) {
    c.ExtraKeys = [keysOn](const std::string&) {
      if (!*keysOn) return service::KeySet{};
      return testsupport::keySetOf();
    };
  });
  m->PauseDownloads();
  ASSERT_TRUE(m->Install("meins"));
  *keysOn = false;
  m->ResumeDownloads();
  ASSERT_TRUE(settled("meins"));
  EXPECT_EQ(view("meins").Error,
            "Diese Version der Velkran-App kennt den Prüfschlüssel von Titel meins noch nicht. Bitte aktualisiere die "
            "Velkran-App.");
  EXPECT_EQ(svc.count("download"), 0u);
}

TEST(Disk, ExistingParentAndFreeBytes) {
  TempDir tmp;
  std::string deep = (tmp / "a" / "b" / ".." / "c" / "d").string();
  EXPECT_EQ(base::nearestExisting(deep), tmp.path().string());
  const std::string root = librarytest::hostAbs("/");
  EXPECT_EQ(base::nearestExisting(root), root);
  EXPECT_GT(base::freeBytes(deep), 0u);
}

TEST_F(JobsTest, QueueingChecksInOrder) {
  auto owned = makePackage("meins", "1.0.0", "meins");
  publish({owned});
  start([](library::Config& c) { c.ExtraKeys = nullptr; });
  auto r = m->Install("meins");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Diese Version der Velkran-App kennt den Prüfschlüssel von Titel meins noch nicht. Bitte aktualisiere die "
            "Velkran-App.");
  EXPECT_EQ(m->Install("Gross").error().message(), "Unbekanntes Spiel.");
  EXPECT_EQ(m->Install("fehlt-hier").error().message(),
            "Dieses Spiel ist gerade nicht in der Liste – bitte „Aktualisieren“ wählen.");
  peer().dropSession("");
  EXPECT_EQ(m->Install("meins").error().message(), "Bitte melde dich zuerst an.");
  EXPECT_FALSE(m->Busy());
}

TEST(Keys, PinnedKeysAndPrecedence) {
  TempDir tmp;
  const auto& builtIn = testsupport::sharedRsaKey();
  const auto& game = testsupport::otherRsaKey();
  library::KeyTree tree = {
      {"keys/update/spiel-a/k1.pem", builtIn.publicPem()},
      {"keys/update/spiel-a/kaputt.pem", "not a key"},
      {"keys/update/spiel-a/notes.txt", builtIn.publicPem()},
      {"keys/update/spiel-a/tief/k9.pem", builtIn.publicPem()},
      {"keys/update/spiel-b/k2.pem", builtIn.publicPem()},
  };
  auto keys = library::pinnedKeysIn(tree, "spiel-a");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys.contains("k1"));
  for (const char* bad : {"..", "spiel-a/..", "../keys/update/spiel-a", "spiel-a/tief", "Spiel-A"})
    EXPECT_TRUE(library::pinnedKeysIn(tree, bad).empty()) << bad;
  EXPECT_TRUE(library::PinnedKeys("kein-spiel").empty());

  // The installed game declares its own keys: one under the built-in id, one new.
  fs::path dir = tmp / "spiel-a";
  auto pemJson = [](std::string pem) {
    std::string out;
    for (char c : pem) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
  };
  testsupport::writeText(dir / "velkran.json", R"({"product":"spiel-a","update_keys":{"k1":")" +
                                                   pemJson(game.publicPem()) + R"(","k7":")" +
                                                   pemJson(game.publicPem()) + R"("}})");
  library::Config cfg;
  cfg.ConfigDir = (tmp / "data").string();
  cfg.ExtraKeys = [&](const std::string& p) {
    return p == "spiel-a" ? service::KeySet{{"k7", *service::ParsePublicKey(builtIn.publicPem())}} : service::KeySet{};
  };
  cfg.BuiltInKeys = &tree;
  auto m = library::New(cfg);
  ASSERT_TRUE(m);
  library::ManagerTestPeer peer(**m);
  library::Install rec;
  rec.Product = "spiel-a";
  rec.Dir = dir.string();
  auto all = peer.keysFor("spiel-a", &rec);
  ASSERT_EQ(all.size(), 2u);
  // The built-in k1 and the extra k7 win over the game's keys of the same ids.
  std::string msg = "payload";
  auto sig = builtIn.sign(msg);
  auto verifies = [&](const service::PublicKey& key) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
              EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
  };
  EXPECT_TRUE(verifies(all.at("k1")));
  EXPECT_TRUE(verifies(all.at("k7")));
  // A configuration of another product adds nothing.
  testsupport::writeText(dir / "velkran.json", R"({"product":"spiel-b","update_keys":{"k8":")" +
                                                   pemJson(game.publicPem()) + R"("}})");
  EXPECT_FALSE(peer.keysFor("spiel-a", &rec).contains("k8"));
  testsupport::writeText(dir / "velkran.json", R"({"product":"spiel-a","update_keys":{"k8":")" +
                                                   pemJson(game.publicPem()) + R"("}})");
  EXPECT_TRUE(peer.keysFor("spiel-a", &rec).contains("k8"));
}

TEST(Keys, VerifyMetaMessagesInOrder) {
  auto pkg = makePackage("spiel-a", "1.0.0", "spiel-a");
  service::GameRelease rel;
  rel.Version = pkg.version;
  rel.File = pkg.file();
  rel.Size = pkg.sig.Size;
  rel.SHA256 = pkg.sig.SHA256;
  rel.Kid = "k1";
  rel.Signature = pkg.sig.Signature;
  service::KeySet keys = testsupport::keySetOf();
  EXPECT_TRUE(library::verifyMeta(rel, "spiel-a", kPlatform, keys));
  auto padded = rel;
  padded.Signature += "==";
  EXPECT_TRUE(library::verifyMeta(padded, "spiel-a", kPlatform, keys));
  EXPECT_EQ(library::verifyMeta(rel, "spiel-a", kPlatform, {}).error().message(),
            "kein eingebauter Update-Schlüssel für spiel-a – die App bräuchte ein Update");
  auto other = rel;
  other.Kid = "k\"2";
  EXPECT_EQ(library::verifyMeta(other, "spiel-a", kPlatform, keys).error().message(),
            "unbekannter Schlüssel \"k\\\"2\"");
  auto broken = rel;
  broken.Signature = "";
  EXPECT_EQ(library::verifyMeta(broken, "spiel-a", kPlatform, keys).error().message(), "Signatur fehlt oder ist kaputt");
  auto changed = rel;
  changed.Size += 1;
  EXPECT_EQ(library::verifyMeta(changed, "spiel-a", kPlatform, keys).error().message(), "Signatur passt nicht");
  EXPECT_EQ(library::verifyMeta(rel, "spiel-b", kPlatform, keys).error().message(), "Signatur passt nicht");
}

}  // namespace

namespace {

TEST(Progress, FirstReportIsTheBaselineAndSpeedIsSmoothed) {
  TempDir tmp;
  auto t0 = base::Clock::now();
  auto now = t0;
  library::Config cfg;
  cfg.ConfigDir = (tmp / "data").string();
  cfg.Now = [&] { return now; };
  auto r = library::New(cfg);
  ASSERT_TRUE(r);
  library::ManagerTestPeer peer(**r);
  peer.locked([](auto& g) { g.jobs["spiel"] = library::JobRecord{{library::JobKind::install, library::Phase::downloading}, "spiel"}; });
  struct Step {
    int atMs;
    int64_t done;
    double wantSpeed;
  } steps[] = {
      {0, 1000, 0},        // baseline only
      {300, 2000, 0},      // under half a second: no sample
      {600, 4000, 5000},   // (4000 - 1000) / 0.6 s
      {1100, 9000, 6500},  // 0.7 * 5000 + 0.3 * (5000 / 0.5 s)
  };
  for (const auto& s : steps) {
    now = t0 + std::chrono::milliseconds(s.atMs);
    peer.progress("spiel", s.done, 20000);
    peer.locked([&](auto& g) {
      EXPECT_NEAR(g.jobs["spiel"].pub.Speed, s.wantSpeed, 0.01) << "at " << s.atMs << " ms";
      EXPECT_EQ(g.jobs["spiel"].pub.Done, s.done);
      EXPECT_EQ(g.jobs["spiel"].pub.Total, 20000);
    });
  }
}

// Page-like calls from several threads against a working worker, with games
// started, removed and adopted in between. Under
// ThreadSanitizer this finds races and lock-order problems; in every build it
// checks that no job is lost: once everything may run, the queue drains.
TEST_F(JobsTest, ConcurrentPageCallsLoseNoJob) {
  std::vector<Package> pkgs;
  std::vector<std::string> products;
  for (int i = 0; i < 6; i++) {
    products.push_back("spiel-" + std::to_string(i));
    pkgs.push_back(makePackage(products.back(), "1.0.0", products.back(), false, 20000));
  }
  publish(pkgs);
  start();
  fs::path adoptable = tmp / "eigene" / "eigen";
  librarytest::placeTestGame(adoptable, "eigen", "1.0.0");
  std::atomic<bool> stopNow{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
      while (!stopNow) {
        const std::string& p = products[rng() % products.size()];
        switch (rng() % 11) {
          case 0:
          case 1: (void)m->Install(p); break;
          case 7: (void)m->Launch(p); break;
          case 8: (void)m->Uninstall(p); break;
          case 9: (void)m->AddExisting("eigen", adoptable.string()); break;
          case 10: (void)m->Uninstall("eigen"); break;
          case 2: m->Cancel(p); break;
          case 3: m->PauseDownloads(); break;
          case 4: m->ResumeDownloads(); break;
          case 5: {
            auto s = m->Settings();
            s.LimitKBps = static_cast<int64_t>(rng() % 3) * 512;
            s.CheckMinutes = 30 + static_cast<int64_t>(rng() % 10);
            (void)m->SetSettings(s);
            break;
          }
          default: (void)m->Snapshot(); break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
      }
    });
  }
  std::this_thread::sleep_for(3s);
  stopNow = true;
  for (auto& t : threads) t.join();
  auto s = m->Settings();
  s.LimitKBps = 0;
  ASSERT_TRUE(m->SetSettings(s));
  m->ResumeDownloads();
  for (const auto& p : products) (void)m->Install(p);
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : products) (void)m->Install(p);  // again for games removed meanwhile
    return !m->Busy() && std::all_of(products.begin(), products.end(),
                                      [&](auto& p) { return m->InstallInfo(p) && !m->Running(p); });
  }, 60000ms)) << "a job never ran";
  for (const auto& p : products) {
    auto v = view(p);
    EXPECT_EQ(v.Status, "bereit") << p << ": " << v.Error;
  }
  peer().locked([](auto& g) { EXPECT_TRUE(g.jobs.empty()); });
}

}  // namespace

namespace {

// An update goes where the game is: into the folder the player adopted, and into
// the folder of a game installed before the games folder changed. Neither moves
// to today's games folder, and an adopted game stays the player's own: removing
// it afterwards leaves its files.
TEST_F(JobsTest, UpdateGoesIntoTheRecordsFolderAndKeepsItsKind) {
  publish({makePackage("eigen", "1.0.0", "eigen"), makePackage("alt", "1.0.0", "alt")});
  start();
  fs::path adopted = tmp / "eigene" / "eigen";
  librarytest::placeTestGame(adopted, "eigen", "1.0.0");
  ASSERT_TRUE(m->AddExisting("eigen", adopted.string()));
  ASSERT_TRUE(m->Install("alt"));
  ASSERT_TRUE(settled("alt"));
  fs::path before = tmp / "Spiele" / "alt";
  ASSERT_TRUE(fs::exists(before / "spiel"));
  auto s = m->Settings();
  s.LibraryDir = (tmp / "Neu").string();
  ASSERT_TRUE(m->SetSettings(s));

  m->PauseDownloads();
  publish({makePackage("eigen", "1.1.0", "eigen"), makePackage("alt", "1.1.0", "alt")});
  ASSERT_TRUE(m->Install("eigen"));
  ASSERT_TRUE(m->Install("alt"));
  const size_t idleBefore = idleCount();
  m->ResumeDownloads();
  struct Case {
    std::string product;
    fs::path dir;
    bool managed;
  } cases[] = {{"eigen", adopted, false}, {"alt", before, true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(settled(c.product)) << c.product;
    auto v = view(c.product);
    EXPECT_EQ(v.Installed, "1.1.0") << c.product << ": " << v.Error;
    EXPECT_EQ(v.Managed, c.managed) << c.product;
    auto rec = m->InstallInfo(c.product);
    ASSERT_TRUE(rec) << c.product;
    EXPECT_EQ(rec->Dir, c.dir.string()) << c.product;
    EXPECT_EQ(rec->Managed, c.managed) << c.product;
    EXPECT_TRUE(testsupport::readText(c.dir / "spiel") == "#!/bin/sh\necho 1.1.0 > gestartet.txt\n") << c.product;
    EXPECT_NE(testsupport::readText(c.dir / ".velkran-update" / "installed.json").find("1.1.0"), std::string::npos)
        << c.product;
    for (const fs::path& other : {tmp / "Spiele" / c.product, tmp / "Neu" / c.product})
      if (other != c.dir) {
        EXPECT_FALSE(fs::exists(other)) << c.product << ": " << other;
      }
  }
  std::vector<library::Install> recs;
  ASSERT_TRUE(base::readJSON(tmp / "data" / "installs.json", recs));
  for (const auto& r : recs) EXPECT_EQ(r.Managed, r.Product == "alt") << r.Product;

  auto removed = m->Uninstall("eigen");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, library::Removal::forgotten);
  EXPECT_TRUE(fs::exists(adopted / "spiel"));
  EXPECT_TRUE(fs::exists(adopted / "velkran.json"));
  EXPECT_FALSE(fs::exists(adopted / ".velkran-app.json"));
  // After its jobs the worker reads the game folders again and has the new
  // versions measured: Windows keeps a folder while a walk or an open file is in
  // it, so the removal waits until both are over.
  ASSERT_TRUE(idleWhen([](const Idle& i) { return i.jobs.empty(); }, idleBefore));
  ASSERT_TRUE(eventually([&] { return !peer().measuring(); }));
  removed = m->Uninstall("alt");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, library::Removal::deleted);
  EXPECT_FALSE(fs::exists(before));
}

// A game whose job waits or downloads cannot be removed: its folder and record
// stay, and the job ends as it would have.
TEST_F(JobsTest, NoRemovalWhileTheGameHasAJob) {
  publish({makePackage("spiel-a", "1.0.0", "spiel-a")});
  start();
  ASSERT_TRUE(m->Install("spiel-a"));
  ASSERT_TRUE(settled("spiel-a"));
  fs::path dir = tmp / "Spiele" / "spiel-a";
  m->PauseDownloads();
  slowAfter = 100000;
  publish({makePackage("spiel-a", "1.1.0", "spiel-a", false, 400000)});
  ASSERT_TRUE(m->Install("spiel-a"));
  auto refused = [&](const std::string& when) {
    auto r = m->Uninstall("spiel-a");
    ASSERT_FALSE(r) << when;
    EXPECT_EQ(r.error().message(), "Bitte warte, bis der Download fertig ist, oder brich ihn ab.") << when;
    EXPECT_TRUE(m->InstallInfo("spiel-a")) << when;
    EXPECT_TRUE(fs::exists(dir / "spiel")) << when;
    EXPECT_TRUE(fs::exists(dir / ".velkran-update")) << when;
  };
  ASSERT_TRUE(view("spiel-a").Job);
  refused("waiting");
  m->ResumeDownloads();
  ASSERT_TRUE(eventually([&] {
    auto v = view("spiel-a");
    return v.Job && v.Job->Phase == "laden" && v.Job->Done >= 100000;
  }));
  refused("downloading");
  release = true;
  ASSERT_TRUE(settled("spiel-a"));
  auto v = view("spiel-a");
  EXPECT_EQ(v.Installed, "1.1.0") << v.Error;
  EXPECT_EQ(testsupport::readText(dir / "spiel"), "#!/bin/sh\necho 1.1.0 > gestartet.txt\n");
}

// Signing out cancels the running download and drops the waiting jobs at once;
// neither leaves a failure text, and installed games stay installed.
TEST_F(JobsTest, SignOutCancelsTheDownloadAndDropsWaitingJobs) {
  publish({makePackage("bleibt", "1.0.0", "bleibt"), makePackage("erstes", "1.0.0", "erstes", false, 400000),
           makePackage("zweites", "1.0.0", "zweites")});
  start();
  ASSERT_TRUE(m->Install("bleibt"));
  ASSERT_TRUE(settled("bleibt"));
  slowAfter = 100000;
  ASSERT_TRUE(m->Install("erstes"));
  ASSERT_TRUE(m->Install("zweites"));
  ASSERT_TRUE(eventually([&] {
    auto v = view("erstes");
    return v.Job && v.Job->Done >= 100000;
  }));
  ASSERT_TRUE(m->Logout());
  EXPECT_FALSE(view("zweites").Job);  // a waiting job leaves at once
  peer().locked([](auto& g) {
    EXPECT_TRUE(g.queue.empty());
    EXPECT_TRUE(g.saved.Token.empty());
  });
  // The download is held by the service until release: only the cancel ends it.
  ASSERT_TRUE(eventually([&] { return !view("erstes").Job; })) << "the running download was not cancelled";
  for (const char* p : {"erstes", "zweites"}) {
    auto v = view(p);
    EXPECT_EQ(v.Error, "") << p;
    EXPECT_EQ(v.Installed, "") << p;
    EXPECT_FALSE(fs::exists(tmp / "Spiele" / p / "spiel")) << p;
  }
  {
    std::lock_guard lk(mu);
    for (const auto& r : ranges) EXPECT_FALSE(r.starts_with("zweites")) << r;
  }
  EXPECT_TRUE(m->InstallInfo("bleibt"));
  EXPECT_EQ(view("bleibt").Installed, "1.0.0");
  EXPECT_TRUE(fs::exists(tmp / "Spiele" / "bleibt" / "spiel"));
  EXPECT_FALSE(m->Busy());
}

// Free space that cannot be read (0) is no reason to stop; a state folder that
// cannot be written is, with its own message and before anything is downloaded.
TEST_F(JobsTest, UnreadableFreeSpacePassesAndAnUnwritableStateFolderStopsTheJob) {
  publish({makePackage("frei", "1.0.0", "frei"), makePackage("gesperrt", "1.0.0", "gesperrt")});
  testsupport::writeText(tmp / "datei", "");
  start([this](library::Config& c) {
    c.FreeBytes = [](const std::string&) -> uint64_t { return 0; };
    // A folder below a plain file cannot be made, not even by root.
    c.StateDir = [this](const std::string& p) {
      return p == "gesperrt" ? (tmp / "datei" / "zustand").string() : std::string();
    };
  });
  ASSERT_TRUE(m->Install("frei"));
  ASSERT_TRUE(settled("frei"));
  EXPECT_EQ(view("frei").Error, "");
  EXPECT_EQ(view("frei").Installed, "1.0.0");

  ASSERT_TRUE(m->Install("gesperrt"));
  ASSERT_TRUE(settled("gesperrt"));
  fs::path target = tmp / "Spiele" / "gesperrt";
  EXPECT_EQ(view("gesperrt").Error, "In " + target.string() +
                                        " darf die Velkran-App nicht schreiben. Bitte in den Einstellungen einen "
                                        "anderen Spieleordner wählen.");
  EXPECT_EQ(view("gesperrt").Installed, "");
  std::lock_guard lk(mu);
  for (const auto& r : ranges) EXPECT_FALSE(r.starts_with("gesperrt")) << r;
}

}  // namespace

namespace {

// A package of a few KiB whose "daten/level.bin" unpacks to `unpacked` bytes.
Package makeDensePackage(const std::string& product, const std::string& version, size_t unpacked) {
  Package p{product, version,
            testsupport::gamePackage(product, version,
                                     {{.name = "daten/level.bin",
                                       .data = testarchive::deflatedRun('L', unpacked),
                                       .declared = unpacked,
                                       .unixMode = 0100644,
                                       .method = 8,
                                       .crc = testarchive::crc32(std::string(unpacked, 'L'))}}),
            {}};
  p.sig = testsupport::signPackage(testsupport::sharedRsaKey(), product, version, kPlatform, p.file(), p.bytes);
  return p;
}

// The games folder fills up while a package unpacks that passed the free-space
// check (it is small, what it unpacks to is not): as a first install and as an
// update the card shows the error, no staged version and no swap record stay,
// the old version is whole, and the same job goes through once there is room.
TEST_F(JobsTest, FullDiskWhileUnpackingLeavesNothingHalfDone) {
  fs::path games = tmp / "klein";
  testsupport::SmallDisk disk(games, "8m");
  if (!disk.mounted())
    GTEST_SKIP() << "cannot mount a tmpfs at " << games << " (" << disk.error()
                 << "): this test needs root with the right to mount";
  constexpr size_t kLevel = 3 << 20;
  auto first = makeDensePackage("voll", "1.0.0", kLevel);
  ASSERT_LT(first.bytes.size(), 64u * 1024);
  publish({first});
  start([&](library::Config& c) { c.DefaultLibrary = games.string(); });
  fs::path dir = games / "voll";
  fs::path state = dir / ".velkran-update";
  auto fill = [&](size_t bytes) { testsupport::writeText(games / "fueller", std::string(bytes, 'f')); };
  auto leftovers = [&](const std::string& version, const std::string& when) {
    EXPECT_FALSE(fs::exists(state / "staged" / version)) << when;
    EXPECT_FALSE(fs::exists(state / "apply.json")) << when;
  };

  // First install: about 2 MiB free, 3 MiB to unpack.
  fill(6 << 20);
  ASSERT_GT(base::freeBytes(games.string()), 4 * static_cast<uint64_t>(first.sig.Size));
  ASSERT_TRUE(m->Install("voll"));
  ASSERT_TRUE(settled("voll"));
  auto v = view("voll");
  EXPECT_TRUE(v.Error.starts_with("Das Paket lässt sich nicht auspacken: ")) << v.Error;
  EXPECT_EQ(v.Installed, "");
  EXPECT_EQ(v.Status, "installieren");
  EXPECT_FALSE(m->InstallInfo("voll"));
  EXPECT_FALSE(fs::exists(dir / "spiel"));
  leftovers("1.0.0", "first install");
  fs::remove(games / "fueller");
  ASSERT_TRUE(m->Install("voll"));
  ASSERT_TRUE(settled("voll"));
  v = view("voll");
  EXPECT_EQ(v.Error, "");
  ASSERT_EQ(v.Installed, "1.0.0");
  ASSERT_EQ(fs::file_size(dir / "daten" / "level.bin"), kLevel);

  // Update: the old version takes 3 MiB; with the filler about 2 MiB are left.
  fill(3 << 20);
  m->PauseDownloads();
  auto second = makeDensePackage("voll", "1.1.0", kLevel);
  publish({second});
  ASSERT_TRUE(m->Install("voll"));
  m->ResumeDownloads();
  ASSERT_TRUE(settled("voll"));
  v = view("voll");
  EXPECT_TRUE(v.Error.starts_with("Das Paket lässt sich nicht auspacken: ")) << v.Error;
  EXPECT_EQ(v.Installed, "1.0.0");
  EXPECT_EQ(v.Status, "update");
  EXPECT_EQ(m->InstallInfo("voll")->Version, "1.0.0");
  EXPECT_EQ(testsupport::readText(dir / "spiel"), "#!/bin/sh\necho 1.0.0 > gestartet.txt\n");
  EXPECT_EQ(fs::file_size(dir / "daten" / "level.bin"), kLevel);
  EXPECT_NE(testsupport::readText(state / "installed.json").find("1.0.0"), std::string::npos);
  leftovers("1.1.0", "update");
  fs::remove(games / "fueller");
  ASSERT_TRUE(m->Install("voll"));
  ASSERT_TRUE(settled("voll"));
  v = view("voll");
  EXPECT_EQ(v.Error, "");
  EXPECT_EQ(v.Installed, "1.1.0");
  EXPECT_EQ(testsupport::readText(dir / "spiel"), "#!/bin/sh\necho 1.1.0 > gestartet.txt\n");
  EXPECT_EQ(fs::file_size(dir / "daten" / "level.bin"), kLevel);
  m.reset();  // nothing of the Manager's may hold the small disk when it goes
}

// The game's file check as the card shows it once it has ended.
library::FileCheck checkedFiles(library::Manager& m, const std::string& product) {
  auto started = m.CheckFiles(product);
  EXPECT_TRUE(started) << (started ? "" : started.error().message());
  library::FileCheck out;
  EXPECT_TRUE(eventually([&] {
    for (const auto& v : m.Snapshot().Games)
      if (v.Product == product && v.Check && v.Check->Phase == "fertig") {
        out = *v.Check;
        return true;
      }
    return false;
  }));
  return out;
}

TEST_F(JobsTest, CheckFindsChangedAndMissingFilesAndRepairRestoresThemKeepingTheGamesOwn) {
  publish({makePackage("pruefling", "1.0.0", "pruefling", false, 300 * 1024)});
  start();
  ASSERT_TRUE(m->Install("pruefling"));
  ASSERT_TRUE(settled("pruefling"));
  fs::path dir = tmp / "Spiele" / "pruefling";
  ASSERT_TRUE(fs::exists(dir / ".velkran-update" / "files.json"));
  EXPECT_FALSE(fs::exists(dir / ".files.json"));
  auto ok = checkedFiles(*m, "pruefling");
  EXPECT_EQ(ok.Bad, 0);
  EXPECT_FALSE(ok.NoDigests);
  EXPECT_EQ(ok.Done, ok.Total);
  EXPECT_GE(ok.Total, 300 * 1024);

  // One byte changed at the same size, one file gone, and files the game wrote
  // itself: inside a folder of the package and beside it.
  std::string level = testsupport::readText(dir / "daten" / "level.bin");
  std::string changed = level;
  changed[changed.size() / 2] = 'X';
  testsupport::writeText(dir / "daten" / "level.bin", changed);
  fs::remove(dir / "spiel");
  testsupport::writeText(dir / "daten" / "spielstand.sav", "Stufe 7");
  testsupport::writeText(dir / "einstellungen.ini", "laut=3");
  auto bad = checkedFiles(*m, "pruefling");
  EXPECT_EQ(bad.Bad, 2);
  EXPECT_FALSE(bad.NoDigests);

  // The same version again, through the normal job.
  ASSERT_TRUE(m->RepairFiles("pruefling"));
  EXPECT_FALSE(view("pruefling").Check) << "the old result goes with the job";
  ASSERT_TRUE(settled("pruefling"));
  auto v = view("pruefling");
  EXPECT_EQ(v.Error, "");
  EXPECT_EQ(v.Installed, "1.0.0");
  EXPECT_EQ(testsupport::readText(dir / "daten" / "level.bin"), level);
  EXPECT_EQ(testsupport::readText(dir / "spiel"), "#!/bin/sh\necho 1.0.0 > gestartet.txt\n");
  EXPECT_EQ(testsupport::readText(dir / "daten" / "spielstand.sav"), "Stufe 7");
  EXPECT_EQ(testsupport::readText(dir / "einstellungen.ini"), "laut=3");
  EXPECT_EQ(checkedFiles(*m, "pruefling").Bad, 0);
  // The backup holds the damaged items, not the game's own file.
  bool ownInBackup = false;
  for (const auto& e : fs::recursive_directory_iterator(dir / ".velkran-update" / "backup"))
    ownInBackup |= e.path().filename() == "spielstand.sav";
  EXPECT_FALSE(ownInBackup);

  // An update swaps folders whole, as before: nothing comes back from its backup.
  publish({makePackage("pruefling", "1.1.0", "pruefling", false, 1024)});
  ASSERT_TRUE(m->Install("pruefling"));
  ASSERT_TRUE(settled("pruefling"));
  EXPECT_EQ(view("pruefling").Installed, "1.1.0");
  EXPECT_FALSE(fs::exists(dir / "daten" / "spielstand.sav"));
  auto after = checkedFiles(*m, "pruefling");
  EXPECT_EQ(after.Bad, 0);
  EXPECT_FALSE(after.NoDigests);
}

TEST_F(JobsTest, InstallWithoutFileListOffersTheRepairAndGetsOne) {
  publish({makePackage("alt", "1.0.0", "alt")});
  start();
  ASSERT_TRUE(m->Install("alt"));
  ASSERT_TRUE(settled("alt"));
  fs::path list = tmp / "Spiele" / "alt" / ".velkran-update" / "files.json";
  // As an install made before the lists existed.
  ASSERT_TRUE(fs::remove(list));
  auto none = checkedFiles(*m, "alt");
  EXPECT_TRUE(none.NoDigests);
  EXPECT_EQ(none.Bad, 0);
  // A list of another version does not count either.
  testsupport::writeText(list, R"({"version": "0.9.0", "files": {}})");
  EXPECT_TRUE(checkedFiles(*m, "alt").NoDigests);

  ASSERT_TRUE(m->RepairFiles("alt"));
  ASSERT_TRUE(settled("alt"));
  EXPECT_EQ(view("alt").Error, "");
  auto now = checkedFiles(*m, "alt");
  EXPECT_FALSE(now.NoDigests);
  EXPECT_EQ(now.Bad, 0);
}

TEST_F(JobsTest, FileCheckOnlyForManagedGamesAndNeverBesideAJob) {
  publish({makePackage("spiel-a", "1.0.0", "spiel-a"), makePackage("eigen", "1.0.0", "eigen")});
  start();
  fs::path adopted = tmp / "eigen";
  testsupport::writeText(adopted / "velkran.json", R"({"product":"eigen","version":"1.0.0"})");
  ASSERT_TRUE(m->AddExisting("eigen", adopted.string()));
  for (auto op : {&library::Manager::CheckFiles, &library::Manager::RepairFiles}) {
    auto r = ((*m).*op)("eigen");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Nur Spiele, die die App selbst installiert hat, lassen sich prüfen und reparieren.");
  }
  EXPECT_FALSE(view("eigen").Check);
  auto r = m->CheckFiles("spiel-a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Das Spiel ist nicht installiert.");

  // While the game's job runs, no check; while a check runs, no job and no removal.
  ASSERT_TRUE(m->Install("spiel-a"));
  ASSERT_TRUE(settled("spiel-a"));
  slowAfter = 10;
  ASSERT_TRUE(m->RepairFiles("spiel-a"));
  r = m->CheckFiles("spiel-a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Bitte warte, bis der Download fertig ist, oder brich ihn ab.");
  m->Cancel("spiel-a");
  ASSERT_TRUE(settled("spiel-a"));
  slowAfter = -1;
  peer().locked([](auto& g) { g.fileChecks.runs["spiel-a"].pub.Phase = "pruefen"; });
  auto repair = m->RepairFiles("spiel-a");
  auto removal = m->Uninstall("spiel-a");
  ASSERT_FALSE(repair);
  ASSERT_FALSE(removal);
  EXPECT_EQ(repair.error().message(), "Die Dateien des Spiels werden gerade geprüft.");
  EXPECT_EQ(removal.error().message(), "Die Dateien des Spiels werden gerade geprüft.");
  m->EndFileCheck("spiel-a");
  EXPECT_FALSE(view("spiel-a").Check);
  EXPECT_TRUE(m->RepairFiles("spiel-a"));
  ASSERT_TRUE(settled("spiel-a"));
}

}  // namespace
