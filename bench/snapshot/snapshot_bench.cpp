// Snapshot benchmark: a Manager with a catalogue of many games in a mix of
// states (installed, with an update, updating, not installed, not owned) takes
// its Snapshot, which the program turns into the page's state event. Prints the
// time of the Snapshot, of the event's JSON text, and the text's size.
//
//   snapshot_bench [--games 500] [--runs 200] [--dir DIR]
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/json_record.h"
#include "bench_common.h"
#include "library/manager.h"
#include "library_setup.h"
#include "service/signature.h"

using namespace bench;

int main(int argc, char** argv) {
  auto opt = options(argc, argv, 1);
  const int n = opt.contains("games") ? std::atoi(opt["games"].c_str()) : 500;
  const int runs = opt.contains("runs") ? std::max(1, std::atoi(opt["runs"].c_str())) : 200;
  const fs::path work = workDir("velkran-snapshot-bench", 256 * kMiB, opt.contains("dir") ? opt["dir"] : "");

  // A key for the updates that are queued: a job needs one.
  const std::string tool = (fs::path(self()).parent_path() / "velkran-release").string();
  if (!run({tool, "keygen", "--bits", "2048", (work / "privat.pem").string(), (work / "k1.pem").string()}).ok())
    die("velkran-release keygen");
  std::stringstream pem;
  pem << std::ifstream(work / "k1.pem").rdbuf();
  auto key = service::ParsePublicKey(pem.str());
  if (!key) die("key: " + key.error().message());

  const Library lib = makeLibrary(n, work / "spiele");
  writeDataFolder(work / "daten", work / "spiele", lib.games, lib.installs);
  library::Config cfg;
  cfg.AppVersion = "0.2.0";
  cfg.API = "http://127.0.0.1:9/v1";  // never asked: the Manager is not started
  cfg.ConfigDir = (work / "daten").string();
  cfg.DefaultLibrary = (work / "spiele").string();
  cfg.ExtraKeys = [k = *key](const std::string&) { return service::KeySet{{"k1", k}}; };
  auto made = library::New(cfg);
  if (!made) die("Manager: " + made.error().message());
  library::Manager& m = **made;
  // A quarter of the outdated games are being updated; without Start their jobs
  // stay queued, as they are while another job runs.
  for (size_t i = 0; i < lib.outdated.size(); i += 4)
    if (auto r = m.Install(lib.outdated[i]); !r) die("Install: " + r.error().message());

  std::vector<double> snapT, jsonT;
  size_t bytes = 0;
  library::State st;
  for (int i = 0; i < runs; i++) {
    auto a = Clock::now();
    st = m.Snapshot();
    auto b = Clock::now();
    const std::string text = base::dumpCompact(base::toJson(st));
    auto c = Clock::now();
    snapT.push_back(secondsBetween(a, b));
    jsonT.push_back(secondsBetween(b, c));
    bytes = text.size();
  }
  std::map<std::string, int> status;
  for (const auto& g : st.Games) status[g.Status]++;
  std::string mix;
  for (const auto& [s, k] : status) mix += fmt::format("{}{} {}", mix.empty() ? "" : ", ", k, s);
  if (static_cast<int>(st.Games.size()) != n) die(fmt::format("Snapshot holds {} games, not {}", st.Games.size(), n));

  std::printf("snapshot of %d games (statuses: %s), median of %d\n", n, mix.c_str(), runs);
  std::printf("  %-44s %9s\n", "Snapshot()", showTime(median(snapT)).c_str());
  std::printf("  %-44s %9s\n", "  its state event as JSON text", showTime(median(jsonT)).c_str());
  std::printf("  %-44s %9zu bytes (%.0f KiB, %.0f bytes a game)\n", "  size of the JSON text", bytes,
              static_cast<double>(bytes) / 1024, static_cast<double>(bytes) / n);
  m.Close();
  return 0;
}
