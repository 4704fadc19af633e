// Start-up benchmark: the App without its window, built as the program builds it
// (command line, "VELKRAN_API", the Manager from the state files of a library of a
// few dozen games), started as the window starts it, until the page's first state
// event. The local server answers the catalogue. Every start is a fresh process;
// the time runs from the parent's spawn to the event. Beside it: a process of this
// program that does nothing, the floor of any start.
//
//   startup_bench [--games 40] [--runs 10] [--dir DIR]
//   startup_bench app SPAWN_NS     (one start; used by the above)
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "app/app.h"
#include "app/startup.h"
#include "bench_common.h"
#include "library_setup.h"

namespace {

using namespace bench;
using namespace std::chrono_literals;

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// A window shell that only notes the first state event with the catalogue.
class FirstState : public app::shell {
 public:
  base::Result<std::string> Ask(const std::string&, const std::string&, const std::vector<std::string>&,
                                const std::string& def) override {
    return def;
  }
  void Emit(const std::string& event, const base::Json& payload) override {
    // The first state that shows the catalogue: an earlier one may carry only
    // the free space of the games folder.
    if (event != "state" || !payload.is_object() || !payload.value("online", false)) return;
    std::lock_guard lk(mu);
    if (at == 0) at = nowNs();
    cv.notify_all();
  }
  void OpenURL(const std::string&) override {}
  base::Result<std::string> PickApp(const std::string&, const std::string&) override { return std::string(); }
  base::Result<std::string> PickDir(const std::string&, const std::string&, bool) override { return std::string(); }
  void Show() override {}
  void Notify(const app::Notice&) override {}

  std::mutex mu;
  std::condition_variable cv;
  int64_t at = 0;
};

// The clock is the system's monotonic one, so the parent's spawn time is
// comparable here.
int appMain(int argc, char** argv) {
  const int64_t spawned = std::atoll(argv[2]);
  const int64_t entered = nowNs();
  std::vector<std::string> args{"velkran"};
  app::StartOptions opts = app::parseCommandLine(args, std::getenv("VELKRAN_API"));
  auto m = library::New(app::startConfig(opts));
  if (!m) die("Manager: " + m.error().message());
  const int64_t built = nowNs();
  app::App a(std::move(*m));
  FirstState ui;
  a.setShell(&ui);
  a.startup(base::Context::background());
  {
    std::unique_lock lk(ui.mu);
    if (!ui.cv.wait_for(lk, 30s, [&] { return ui.at != 0; })) die("no state event within 30 s");
  }
  const auto st = a.State();
  a.shutdown();
  std::printf("main %.6f\nmanager %.6f\nstate %.6f\ngames %zu\nonline %d\n", (entered - spawned) / 1e9,
              (built - entered) / 1e9, (ui.at - spawned) / 1e9, st.Games.size(), st.Online ? 1 : 0);
  (void)argc;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "app") return appMain(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "nichts") return 0;
  auto opt = options(argc, argv, 1);
  const int n = opt.contains("games") ? std::atoi(opt["games"].c_str()) : 40;
  const int runs = opt.contains("runs") ? std::max(1, std::atoi(opt["runs"].c_str())) : 10;
  const fs::path work = workDir("velkran-startup-bench", 64 * kMiB, opt.contains("dir") ? opt["dir"] : "");

  // The folders the program finds through XDG_CONFIG_HOME and XDG_DATA_HOME.
  const fs::path config = work / "config" / "Velkran" / "velkran-app";
  const fs::path games = work / "data" / "Velkran" / "Spiele";
  const Library lib = makeLibrary(n, games);
  writeDataFolder(config, games, lib.games, lib.installs);
  writeCatalogue(work / "server", lib.games);
  Server server(work / "server");
  ::setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  ::setenv("VELKRAN_API", server.api().c_str(), 1);

  std::vector<double> floorT, mainT, managerT, stateT;
  for (int r = 0; r < runs; r++) {
    Run none = run({self(), "nichts"});
    if (!none.ok()) die("empty start failed");
    floorT.push_back(none.seconds);
    Run a = run({self(), "app", std::to_string(nowNs())});
    if (!a.ok()) die("start of the App failed");
    auto f = parseFigures(a.out);
    if (f["games"] != n || f["online"] != 1) die("the App started without its library or offline: " + a.out);
    mainT.push_back(f["main"]);
    managerT.push_back(f["manager"]);
    stateT.push_back(f["state"]);
  }
  const double floor = median(floorT), state = median(stateT);
  std::printf("start-up of the headless App with %d games (%zu installed), median of %d starts\n", n,
              lib.installs.size(), runs);
  std::printf("  %-44s %9s\n", "a process that does nothing (start to exit)", showTime(floor).c_str());
  std::printf("  %-44s %9s\n", "App: process start to main", showTime(median(mainT)).c_str());
  std::printf("  %-44s %9s\n", "  state files read, Manager built", showTime(median(managerT)).c_str());
  std::printf("  %-44s %9s  (%.1f times the empty process)\n", "App: process start to the first state event",
              showTime(state).c_str(), state / floor);
  return 0;
}
