// A client that is killed while a game runs. Given a data folder (holding an
// install record of "spiel-a") and a marker path, it starts the game with a
// start that never ends, lets ten minutes of play be counted into the file, lets
// five more minutes pass uncounted, writes the marker and waits to be killed.
// Its clocks are its own: the wall clock starts at 2026-12-03T20:00:00Z.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/timefmt.h"
#include "library/manager.h"

namespace {

class EndlessGame : public library::Process {
 public:
  base::Result<void> Wait(const base::Context& ctx) override {
    (void)base::sleepFor(ctx, std::chrono::hours(24));
    return {};
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: velkran_playtime_child DATA MARKER\n");
    return 2;
  }
  const std::string marker = argv[2];
  static std::atomic<int64_t> offset{0};  // seconds since the start of the clocks
  static const auto steady0 = base::Clock::now();
  static const auto wall0 = *base::parseRFC3339("2026-12-03T20:00:00Z");

  library::Config cfg;
  cfg.API = "http://127.0.0.1:9/v1";
  cfg.ConfigDir = argv[1];
  cfg.DefaultLibrary = std::string(argv[1]) + "/Spiele";
  cfg.Platform = "linux";
  cfg.OS = "linux";
  cfg.Now = [] { return steady0 + std::chrono::seconds(offset.load()); };
  cfg.WallNow = [] { return wall0 + std::chrono::seconds(offset.load()); };
  cfg.Start = [](const std::string&, const std::string&, const std::string&, const std::vector<std::string>&)
      -> base::Result<std::shared_ptr<library::Process>> { return std::make_shared<EndlessGame>(); };
  static std::atomic<int> sleeps{0};
  cfg.PlaySleep = [marker](const base::Context& ctx, base::Clock::duration) -> base::Result<void> {
    if (sleeps++ == 0) {
      offset += 600;  // the first count: ten minutes
      return {};
    }
    offset += 300;  // five minutes more, never counted
    std::ofstream(marker) << "bereit\n";
    return base::sleepFor(ctx, std::chrono::hours(24));
  };
  auto m = library::New(cfg);
  if (!m) {
    std::fprintf(stderr, "%s\n", m.error().message().c_str());
    return 3;
  }
  if (auto r = (*m)->Launch("spiel-a"); !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 4;
  }
  std::this_thread::sleep_for(std::chrono::hours(1));  // the parent kills it long before
  return 5;
}
