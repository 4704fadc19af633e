// The whole update of a game with many files, killed with SIGKILL at a random
// moment and started again, fifty times. The install runs in a child process: this
// test program started again with "--kind", which drives the Manager against the
// fake service of the parent. After every kill the state files must parse, the
// program's start-up must leave the game folder holding the whole old or the
// whole new version (every path and content digest), and the update started again
// must finish with the new version and nothing of its staging left.
//
// VELKRAN_CRASH_SEED=<n> replays a run; VELKRAN_CRASH_ROUNDS=<n> changes the count.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/context.h"
#include "base/state_file.h"
#include "install/archive_builder.h"
#include "install/extract.h"
#include "install/installer.h"
#include "library/manager.h"
#include "library/types.h"
#include "service/client.h"
#include "service/signature.h"
#include "support/catalogue.h"
#include "support/fake_service.h"
#include "support/game_package.h"
#include "support/keys.h"
#include "support/session.h"
#include "support/tempdir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kProduct = "absturz";
constexpr const char* kOld = "1.0.0";
constexpr const char* kNew = "2.0.0";
// The order in which a job passes through its phases, as the child reports them.
const std::vector<std::string> kPhases = {"start", "laden", "pruefen", "auspacken", "einspielen"};

// ---------------------------------------------------------------------------
// The child: one start of the program that installs the catalogue's version.

int child(const std::string& kind, const fs::path& root, const std::string& api, const fs::path& keyFile,
          const std::string& version) {
  auto say = [](const std::string& line) {
    std::string l = line + "\n";
    [[maybe_unused]] auto n = ::write(1, l.data(), l.size());
  };
  library::Config cfg;
  cfg.API = api;
  cfg.ConfigDir = (root / "data").string();
  cfg.DefaultLibrary = (root / "Spiele").string();
  cfg.Platform = "linux";
  cfg.OS = "linux";
  auto pem = base::readFile(keyFile);
  if (!pem) return 2;
  auto key = service::ParsePublicKey(*pem);
  if (!key) return 2;
  service::KeySet keys{{"k1", *key}};
  cfg.ExtraKeys = [keys](const std::string&) { return keys; };
  cfg.RetrySleep = [](const base::Context& c, base::Clock::duration) { return base::sleepFor(c, 20ms); };
  auto made = library::New(cfg);
  if (!made) {
    say("fehler " + made.error().message());
    return 2;
  }
  auto& m = **made;
  if (kind == "open") return 0;

  m.Start();
  say("start");
  auto view = [&]() -> std::optional<library::GameView> {
    for (auto& g : m.Snapshot().Games)
      if (g.Product == kProduct) return g;
    return std::nullopt;
  };
  auto end = Clock::now() + 60s;
  for (;;) {
    auto v = view();
    if (v && v->Latest && v->Latest->Version == version) break;
    if (Clock::now() > end) return 3;
    (void)m.Refresh(base::Context::background());
    std::this_thread::sleep_for(5ms);
  }
  if (auto r = m.Install(kProduct); !r) {
    say("fehler " + r.error().message());
    return 1;
  }
  std::string last = "start";
  for (; Clock::now() < end; std::this_thread::sleep_for(1ms)) {
    auto v = view();
    if (!v) continue;
    if (v->Job) {
      std::string phase = v->Job->Phase;
      if (phase == "laden" && v->Job->Total > 0 && v->Job->Done == v->Job->Total) phase = "pruefen";
      if (phase != "warten" && phase != last) {
        say(phase);
        last = phase;
      }
      continue;
    }
    if (!v->Error.empty()) {
      say("fehler " + v->Error);
      return 1;
    }
    if (v->Installed == version) {
      say("fertig");
      return 0;
    }
  }
  return 3;
}

// ---------------------------------------------------------------------------
// The parent.

// A version of the game: many small files at the top and in a folder, a few
// larger ones, each file's content naming the version.
std::string package(const std::string& version) {
  std::vector<testarchive::ZipEntry> entries;
  for (int i = 0; i < 1000; i++)
    entries.push_back({.name = fmt::format("datei-{:04}.txt", i), .data = fmt::format("{} {}\n", version, i),
                       .unixMode = 0100644});
  for (int i = 0; i < 600; i++)
    entries.push_back({.name = fmt::format("daten/teil-{:04}.bin", i),
                       .data = fmt::format("{} {}\n", version, i) + std::string(300, 'x'),
                       .unixMode = 0100644});
  std::mt19937_64 rng(std::hash<std::string>{}(version));
  for (int i = 0; i < 3; i++) {
    std::string big(1 << 20, '\0');
    for (auto& c : big) c = static_cast<char>(rng());
    entries.push_back({.name = fmt::format("gross-{}.bin", i), .data = version + big, .unixMode = 0100644});
  }
  return testsupport::gamePackage(kProduct, version, std::move(entries));
}

// Every path below the game folder with its type and, for files, its digest;
// the program's own state folder and marker are not the game's.
std::map<std::string, std::string> manifestOf(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = it->path().lexically_relative(dir).string();
    if (it.depth() == 0 && (rel == ".velkran-update" || rel == ".velkran-app.json")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      out[rel] = "l:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "d";
    } else {
      out[rel] = "f:" + testsupport::sha256Hex(testsupport::readText(it->path()));
    }
  }
  return out;
}

// The manifest the package unpacks to.
std::map<std::string, std::string> manifestOfPackage(const fs::path& tmp, const std::string& bytes) {
  fs::path zip = tmp / "paket.zip", out = tmp / "aus";
  testsupport::writeText(zip, bytes);
  fs::create_directories(out);
  if (auto r = install::Extract(zip, out); !r) throw std::runtime_error(r.error().message());
  auto m = manifestOf(out);
  fs::remove_all(tmp);
  return m;
}

std::string describeDiff(const std::map<std::string, std::string>& got, const std::map<std::string, std::string>& a,
                         const std::map<std::string, std::string>& b) {
  size_t fromA = 0, fromB = 0, neither = 0;
  for (const auto& [p, h] : got) {
    auto ia = a.find(p);
    auto ib = b.find(p);
    if (ia != a.end() && ia->second == h) fromA++;
    else if (ib != b.end() && ib->second == h) fromB++;
    else neither++;
  }
  return fmt::format("{} paths: {} as in the old version, {} as in the new, {} in neither", got.size(), fromA, fromB,
                     neither);
}

struct ChildRun {
  int Status = -1;  // exit status; -1 when killed
  std::vector<std::pair<std::string, Clock::duration>> Lines;  // what it said, when (from the start)
  std::string Err;
  // When the swap record showed up, and when it said that every item was in (or
  // was gone again), from the start; only while the parent watched for it.
  std::optional<Clock::duration> SwapSeen, SwapDone;
  // The last phase it reported; "startup" before its first report.
  std::string lastPhase() const {
    std::string p = "startup";
    for (const auto& [l, t] : Lines)
      if (l == "fertig" || std::find(kPhases.begin(), kPhases.end(), l) != kPhases.end()) p = l;
    return p;
  }
};

class CrashInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* shm = "/dev/shm";
    fs::path base = fs::is_directory(shm) ? fs::path(shm) : fs::temp_directory_path();
    std::string tmpl = (base / "velkran-crash-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    top = tmpl;
    root = top / "lauf";
    keyFile = top / "k1.pem";
    testsupport::writeText(keyFile, testsupport::sharedRsaKey().publicPem());
    oldBytes = package(kOld);
    newBytes = package(kNew);
    oldManifest = manifestOfPackage(top / "m-old", oldBytes);
    newManifest = manifestOfPackage(top / "m-new", newBytes);
    svc.on("GET", "games", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(mu);
      res.set_content(testsupport::gamesBody({testsupport::signedGame(kProduct, current, *bytes)}),
                      "application/json");
    });
    // "bytes=N-" continues a partial file.
    svc.on("GET", "download", testsupport::FakeService::package([this] {
             std::lock_guard lk(mu);
             return bytes;
           }));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(top, ec);
  }

  void publish(const std::string& version, const std::string& b) {
    std::lock_guard lk(mu);
    current = version;
    bytes = std::make_shared<const std::string>(b);
  }

  // Whether the swap record is there, and if so whether every item is in.
  std::optional<bool> swapRecord() const {
    fs::path p = stateDir() / "apply.json";
    if (::access(p.c_str(), F_OK) != 0) return std::nullopt;
    auto text = base::readFile(p);
    install::Swap j;
    if (!text || !base::decodeText(*text, j)) return std::nullopt;
    return j.Applied;
  }

  // Starts the child; with killAt, SIGKILL goes to it that long after it reported
  // the phase (or after its start for "start"; for "swap" after its swap record
  // showed up, at once if every item was in already). With watchSwap, or a kill
  // in the swap, the parent looks for the swap record from the unpacking on, every
  // few dozen microseconds, and notes when it came and went.
  ChildRun runChild(const std::string& kind, const std::string& version,
                    std::optional<std::pair<std::string, Clock::duration>> killAt = std::nullopt,
                    bool watchSwap = false) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    fs::path errFile = top / "child-err.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args{"/proc/self/exe", "--kind", kind, root.string(), svc.base(), keyFile.string(),
                                  version};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn");

    ChildRun run;
    auto started = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (killAt && killAt->first == "start") deadline = started + killAt->second;
    std::string buf;
    bool killed = false;
    const bool killInSwap = killAt && killAt->first == "swap";
    bool watching = false;  // from the unpacking until the swap record has come and gone
    auto lastWord = Clock::now();
    for (;;) {
      int waitMs = 60000;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) {
          ::kill(pid, SIGKILL);
          killed = true;
          break;
        }
        waitMs = static_cast<int>(left);
      }
      if (watching) waitMs = 0;
      pollfd p{fds[0], POLLIN, 0};
      int n = ::poll(&p, 1, waitMs);
      if (watching) {
        auto rec = swapRecord();
        auto now = Clock::now();
        if (!run.SwapSeen && rec) {
          run.SwapSeen = now - started;
          if (killInSwap) deadline = now + (*rec ? Clock::duration::zero() : killAt->second);
        }
        if (run.SwapSeen && (!rec || *rec)) {
          run.SwapDone = now - started;
          watching = false;
        }
      }
      if (n == 0) {
        if (watching && Clock::now() - lastWord < 60s) {
          std::this_thread::sleep_for(20us);
          continue;
        }
        if (!deadline) break;  // a minute without a word: give up on it below
        continue;
      }
      char tmp[512];
      ssize_t got = ::read(fds[0], tmp, sizeof tmp);
      if (got <= 0) break;
      buf.append(tmp, static_cast<size_t>(got));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        run.Lines.emplace_back(line, Clock::now() - started);
        lastWord = Clock::now();
        if (killAt && !deadline && line == killAt->first) deadline = Clock::now() + killAt->second;
        if ((watchSwap || killInSwap) && line == "auspacken" && !run.SwapSeen) watching = true;
      }
    }
    if (!killed && deadline) {
      ::kill(pid, SIGKILL);  // the phase was seen but the child ended its output first
    }
    ::close(fds[0]);
    int st = 0;
    if (!killed && !deadline) {
      // Ended on its own or fell silent: it gets a little while, then the kill.
      for (int i = 0; i < 6000 && ::waitpid(pid, &st, WNOHANG) == 0; i++) std::this_thread::sleep_for(10ms);
      if (::waitpid(pid, &st, WNOHANG) == 0) ::kill(pid, SIGKILL);
    }
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    run.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    run.Err = testsupport::readText(errFile);
    return run;
  }

  fs::path gameDir() const { return root / "Spiele" / kProduct; }
  fs::path stateDir() const { return gameDir() / ".velkran-update"; }

  // Every state file of the program and of the install parses as what it is.
  void expectStateFilesParse(const std::string& where) {
    auto check = [&](const fs::path& p, auto record) {
      if (!fs::exists(p)) return;
      auto text = base::readFile(p);
      ASSERT_TRUE(text) << where << ": " << p;
      EXPECT_TRUE(base::decodeText(*text, record)) << where << ": " << p << " holds: " << text->substr(0, 200);
    };
    fs::path data = root / "data";
    check(data / "installs.json", std::vector<std::optional<library::Install>>{});
    check(data / "settings.json", library::Settings{});
    check(data / "games.json", library::GamesCache{});
    check(data / "session.json", service::Saved{});
    check(stateDir() / "installed.json", install::Installed{});
    std::error_code ec;
    for (auto it = fs::directory_iterator(stateDir() / "staged", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      fs::path marker = it->path() / ".complete";
      if (fs::exists(marker)) {
        EXPECT_EQ(testsupport::readText(marker), it->path().filename().string() + "\n") << where << ": " << marker;
      }
    }
  }

  std::optional<library::Install> record() {
    std::vector<std::optional<library::Install>> list;
    if (!base::readJSON(root / "data" / "installs.json", list)) return std::nullopt;
    for (auto& r : list)
      if (r && r->Product == kProduct) return r;
    return std::nullopt;
  }

  testsupport::FakeService svc;
  fs::path top, root, keyFile;
  std::string oldBytes, newBytes;
  std::map<std::string, std::string> oldManifest, newManifest;
  std::mutex mu;
  std::string current;
  std::shared_ptr<const std::string> bytes;
};

TEST_F(CrashInstallTest, KilledAnywhereTheUpdateLeavesOneWholeVersionAndFinishesOnRestart) {
  // The old version, installed by the program itself, is the starting point of
  // every round.
  testsupport::saveSession(root / "data");
  // A download limit stretches the download over a good part of the install.
  testsupport::writeText(root / "data" / "settings.json", R"({"limit_kbps": 12288})");
  publish(kOld, oldBytes);
  auto first = runChild("install", kOld);
  ASSERT_EQ(first.Status, 0) << first.Err;
  ASSERT_EQ(manifestOf(gameDir()), oldManifest);
  fs::path start = top / "vorlage";
  fs::rename(root, start);
  auto reset = [&] {
    fs::remove_all(root);
    fs::copy(start, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  };

  publish(kNew, newBytes);
  // One whole update measures how long each phase takes.
  reset();
  auto measured = runChild("install", kNew, std::nullopt, true);
  ASSERT_EQ(measured.Status, 0) << measured.Err;
  ASSERT_EQ(manifestOf(gameDir()), newManifest);
  std::map<std::string, Clock::duration> length;
  {
    Clock::duration prevT{};
    std::string prev = "start";
    for (const auto& [line, t] : measured.Lines) {
      if (line == "start") continue;
      length[prev] = t - prevT;
      prev = line;
      prevT = t;
    }
  }
  std::vector<std::string> phases;
  for (const auto& p : kPhases)
    if (length.contains(p)) phases.push_back(p);
  // The swap itself, from its record's coming to its last item: a phase of its
  // own, so that every sixth kill is aimed into it. Unseen, its kills come as
  // soon as the record shows.
  phases.push_back("swap");
  length["swap"] = measured.SwapSeen && measured.SwapDone ? *measured.SwapDone - *measured.SwapSeen
                                                          : Clock::duration::zero();
  std::string lengths;
  for (const auto& p : phases)
    lengths += fmt::format(" {}={}ms", p, std::chrono::duration_cast<std::chrono::milliseconds>(length[p]).count());

  uint64_t seed = std::random_device{}();
  if (const char* e = std::getenv("VELKRAN_CRASH_SEED")) seed = std::stoull(e);
  int rounds = 50;
  if (const char* e = std::getenv("VELKRAN_CRASH_ROUNDS")) rounds = std::stoi(e);
  std::cout << "crash test: seed " << seed << " (VELKRAN_CRASH_SEED replays it), phases:" << lengths << std::endl;
  std::mt19937_64 rng(seed);

  std::map<std::string, int> landed;
  int midSwap = 0, unsettled = 0, mixed = 0, aimedAtSwap = 0;
  for (int round = 0; round < rounds; round++) {
    reset();
    // Each phase in turn, at a moment drawn evenly from its measured length; the
    // first kill aimed at the swap comes as soon as its record shows.
    const std::string& phase = phases[round % phases.size()];
    auto span = std::chrono::duration_cast<std::chrono::microseconds>(length[phase]).count();
    auto offset = std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, std::max<int64_t>(span, 1))(rng));
    if (phase == "swap" && aimedAtSwap++ == 0) offset = std::chrono::microseconds(0);
    std::string where = fmt::format("round {} (seed {}), killed {} us into {}", round, seed, offset.count(), phase);

    auto killed = runChild("install", kNew, std::make_pair(phase, offset));
    std::string at = killed.Status == 0 ? "fertig" : killed.lastPhase();
    landed[at]++;
    // The swap record tells a kill within the swap from one after the apply but
    // before the job's steps after it were through.
    install::Swap swap;
    bool journal = fs::exists(stateDir() / "apply.json");
    if (journal) {
      EXPECT_TRUE(base::decodeText(testsupport::readText(stateDir() / "apply.json"), swap)) << where;
    }
    bool applied = journal && swap.Applied;
    bool swapping = journal && !applied;
    auto beforeStart = manifestOf(gameDir());
    if (beforeStart != oldManifest && beforeStart != newManifest) {
      swapping = true;
      mixed++;
    }
    midSwap += swapping;
    unsettled += applied;
    where += ", landed in " + at + (swapping ? " (mid-swap)" : applied ? " (applied, not settled)" : "");

    expectStateFilesParse(where);
    auto opened = runChild("open", kNew);
    ASSERT_EQ(opened.Status, 0) << where << ": " << opened.Err;
    expectStateFilesParse(where + ", after the start-up");
    auto now = manifestOf(gameDir());
    ASSERT_TRUE(now == oldManifest || now == newManifest)
        << where << ": after the start-up the game folder holds a mix: " << describeDiff(now, oldManifest, newManifest);
    // The install table follows the game folder from the start-up on.
    auto rec = record();
    ASSERT_TRUE(rec) << where;
    EXPECT_EQ(rec->Version, now == newManifest ? kNew : kOld) << where << ", after the start-up";

    auto again = runChild("install", kNew);
    ASSERT_EQ(again.Status, 0) << where << ": the update did not finish after the restart: "
                               << (again.Lines.empty() ? "" : again.Lines.back().first) << " " << again.Err;
    EXPECT_EQ(manifestOf(gameDir()), newManifest) << where;
    rec = record();
    ASSERT_TRUE(rec) << where;
    EXPECT_EQ(rec->Version, kNew) << where;
    EXPECT_EQ(rec->Platform, "linux") << where;
    EXPECT_FALSE(fs::exists(stateDir() / "downloads")) << where;
    EXPECT_TRUE(!fs::exists(stateDir() / "staged") || fs::is_empty(stateDir() / "staged")) << where;
    EXPECT_FALSE(fs::exists(stateDir() / "apply.json")) << where;
    if (HasFatalFailure()) return;
  }
  std::string dist;
  for (const auto& [p, n] : landed) dist += fmt::format(" {}={}", p, n);
  std::cout << "crash test: " << rounds << " kills landed in:" << dist << "; " << midSwap << " of them mid-swap ("
            << mixed << " with both versions in the folder), " << unsettled
            << " between the apply and the install record" << std::endl;
  // The swap is what the start-up must put right; a run whose kills all missed
  // it proved nothing about that.
  if (aimedAtSwap > 0) {
    EXPECT_GT(midSwap, 0) << "none of the " << aimedAtSwap << " kills aimed at the swap landed in it";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--kind") return child(argv[2], argv[3], argv[4], argv[5], argv[6]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
