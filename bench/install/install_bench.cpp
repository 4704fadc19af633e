// Install benchmark. One run makes a game-like tree, packs it as a ZIP, signs the
// package with velkran-release and serves it from a local server on 127.0.0.1 (its
// own process, files by sendfile). Then it prints, measured in that same run:
//
//   verification  SHA-256 and signature check of the package (the client's
//                 VerifyRelease, and velkran-release verify as a process) against
//                 openssl dgst -sha256 of the same file
//   install       the update of an installed game to the package through the
//                 Manager (download, size + SHA-256 + signature, unpack, apply with
//                 backup) against the shell pipeline
//                   curl -o && sha256sum -c && bsdtar -xf && mv
//                 into a game folder holding the same old version
//   memory        peak resident size of the installing process
//
// Both installs are whole processes; both write into the same folder, start with
// the previous run's output removed and written back (sync), and read the package
// from the same warm server. The Manager flushes its download to the disk and the
// pipeline does not; "then sync" shows what that costs where the folder is a disk
// (in /dev/shm it costs nothing).
//
//   install_bench [--size-mib 2048] [--rounds 3] [--bits 3072] [--dir DIR]
//
// --bits is the size of the signing key made for the run.
//   install_bench client ...   (one install through the Manager; used by the above)
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "bench_common.h"
#include "library/manager.h"
#include "library_setup.h"
#include "service/signature.h"

namespace {

using namespace bench;
using namespace std::chrono_literals;

constexpr const char* kProduct = "mess-spiel";
constexpr const char* kTitle = "Messspiel";
constexpr const char* kKid = "k1";
constexpr const char* kOld = "1.0.0";
constexpr const char* kNew = "2.0.0";

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// --- client mode: one install through the Manager ---------------------------------

int clientMain(std::map<std::string, std::string> o) {
  const auto t0 = Clock::now();
  library::Config cfg;
  cfg.API = o["api"];
  cfg.AppVersion = "0.2.0";
  cfg.ConfigDir = o["config"];
  cfg.DefaultLibrary = o["library"];
  auto key = service::ParsePublicKey(readText(o["key"]));
  if (!key) die("key: " + key.error().message());
  cfg.ExtraKeys = [k = *key](const std::string&) { return service::KeySet{{kKid, k}}; };
  auto made = library::New(cfg);
  if (!made) die("Manager: " + made.error().message());
  library::Manager& m = **made;
  std::mutex mu;
  std::condition_variable cv;
  m.OnChange([&] { cv.notify_all(); });
  m.Start();
  const auto t1 = Clock::now();
  if (auto r = m.Install(o["product"]); !r) die("Install: " + r.error().message());
  {
    std::unique_lock lk(mu);
    while (m.Busy()) cv.wait_for(lk, 20ms);
  }
  const auto t2 = Clock::now();
  auto rec = m.InstallInfo(o["product"]);
  if (!rec || rec->Version != o["version"]) {
    std::string why = "no record";
    for (const auto& g : m.Snapshot().Games)
      if (g.Product == o["product"]) why = g.Error.empty() ? "version " + g.Installed : g.Error;
    die("install failed: " + why);
  }
  m.Close();
  made->reset();
  std::printf("start %.6f\ninstall %.6f\nend %.6f\npeak_kib %lld\n", secondsBetween(t0, t1), secondsBetween(t1, t2),
              secondsBetween(t2, Clock::now()), static_cast<long long>(peakKiB()));
  return 0;
}

// --- the run ----------------------------------------------------------------------

struct Package {
  fs::path file;
  nlohmann::json desc;  // what velkran-release sign wrote
};

Package makePackage(const fs::path& work, const fs::path& tree, const std::string& tool, const fs::path& privKey,
                    const std::string& version) {
  Package p;
  p.file = work / "pakete" / fmt::format("{}-{}.zip", kProduct, version);
  fs::create_directories(p.file.parent_path());
  if (!shell(fmt::format("bsdtar --format zip -cf {} -C {} .", shq(p.file), shq(tree))).ok()) die("bsdtar -c");
  const fs::path desc = p.file.string() + ".release.json";
  if (!run({tool, "sign", "--key", privKey.string(), "--kid", kKid, "--product", kProduct, "--version", version,
            "--platform", library::buildPlatform(), "--out", desc.string(), p.file.string()})
           .ok())
    die("velkran-release sign");
  p.desc = nlohmann::json::parse(readText(desc));
  return p;
}

service::GameRelease releaseOf(const Package& p, const std::string& version) {
  return release(version, p.file.filename().string(), p.desc["size"].get<int64_t>(), p.desc["sha256"].get<std::string>(),
                 kKid, p.desc["signature"].get<std::string>());
}

std::vector<std::string> topNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The game's own files below dir: every top-level name but the hidden state.
Tree gameFiles(const fs::path& dir, const std::vector<std::string>& names) {
  Tree t;
  for (const auto& n : names) {
    Tree s = measureTree(dir / n);
    t.bytes += s.bytes;
    t.files += s.files;
  }
  return t;
}

// Runs the command in a forked child and prints the largest peak resident size
// among it and the processes it waited for. Forked from this small process, the
// figure holds nothing of the benchmark's own memory.
int peakMain(char** argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(argv[0], argv);
    ::_exit(127);
  }
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid) return 1;
  std::printf("peak_kib %ld\n", ru.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "client") return clientMain(options(argc, argv, 2));
  if (argc > 2 && std::string(argv[1]) == "peak") return peakMain(argv + 2);
  auto opt = options(argc, argv, 1);
  const int64_t sizeMiB = opt.contains("size-mib") ? std::atoll(opt["size-mib"].c_str()) : 2048;
  const int rounds = opt.contains("rounds") ? std::max(1, std::atoi(opt["rounds"].c_str())) : 3;
  const int64_t size = sizeMiB * kMiB;
  const std::string tool = (fs::path(self()).parent_path() / "velkran-release").string();
  if (!fs::exists(tool)) die(tool + " is missing");

  // Package, its copy in the download, the unpacked tree and the Manager's room check.
  const fs::path work = workDir("velkran-install-bench", static_cast<uint64_t>(size) * 7 + 512 * kMiB,
                                opt.contains("dir") ? opt["dir"] : "");
  std::printf("work folder: %s\n", work.c_str());

  // The package: a tree that packs to about the given size, signed.
  const fs::path tree = work / "baum";
  const Tree t = makeTree(tree, size * 13 / 10, 0x5eed);
  const std::vector<std::string> names = topNames(tree);
  const fs::path privKey = work / "privat.pem", pubKey = work / "schluessel" / "k1.pem";
  fs::create_directories(pubKey.parent_path());
  const std::string bits = opt.contains("bits") ? opt["bits"] : "3072";
  if (!run({tool, "keygen", "--bits", bits, privKey.string(), pubKey.string()}).ok()) die("velkran-release keygen");
  const Package pkg = makePackage(work, tree, tool, privKey, kNew);
  fs::remove_all(tree);
  const double pkgMiB = static_cast<double>(fs::file_size(pkg.file)) / kMiB;
  std::printf("package: ZIP of %.0f MiB, %d files (%.0f MiB unpacked), %d rounds, median shown\n\n", pkgMiB, t.files,
              static_cast<double>(t.bytes) / kMiB, rounds);

  // --- verification -----------------------------------------------------------------
  service::Release rel;
  {
    service::GameRelease gr = releaseOf(pkg, kNew);
    rel = gr.toRelease();
  }
  auto pub = service::ParsePublicKey(readText(pubKey));
  if (!pub) die("key: " + pub.error().message());
  const service::KeySet keys{{kKid, *pub}};
  const std::string platform = library::buildPlatform();
  std::vector<double> dgstT, fullT, toolT;
  const std::string wantSha = pkg.desc["sha256"].get<std::string>();
  (void)run({"openssl", "dgst", "-sha256", pkg.file.string()});  // the file's pages warm for everyone
  for (int r = 0; r < rounds; r++) {
    Run d = run({"openssl", "dgst", "-sha256", pkg.file.string()});
    if (!d.ok() || d.out.find(wantSha) == std::string::npos) die("openssl dgst: " + d.out);
    dgstT.push_back(d.seconds);
    auto b = Clock::now();
    if (auto v = service::VerifyRelease(pkg.file, rel, kProduct, platform, keys); !v) die(v.error().message());
    fullT.push_back(secondsBetween(b, Clock::now()));
    Run v = run({tool, "verify", "--keys", pubKey.parent_path().string(), pkg.file.string() + ".release.json",
                 pkg.file.string()});
    if (!v.ok()) die("velkran-release verify failed");
    toolT.push_back(v.seconds);
  }
  // The signature alone: the same check of a one-byte package, many times.
  const fs::path tiny = work / "pakete" / "winzig.bin";
  std::ofstream(tiny) << "x";
  if (!run({tool, "sign", "--key", privKey.string(), "--kid", kKid, "--product", kProduct, "--version", kNew,
            "--platform", platform, "--out", (work / "winzig.json").string(), tiny.string()})
           .ok())
    die("velkran-release sign");
  service::Release tinyRel = rel;
  {
    auto d = nlohmann::json::parse(readText(work / "winzig.json"));
    tinyRel.File = "winzig.bin";
    tinyRel.Size = 1;
    tinyRel.SHA256 = d["sha256"];
    tinyRel.Signature = d["signature"];
  }
  const int sigRuns = 200;
  auto s0 = Clock::now();
  for (int i = 0; i < sigRuns; i++)
    if (auto v = service::VerifyRelease(tiny, tinyRel, kProduct, platform, keys); !v) die(v.error().message());
  const double sigT = secondsBetween(s0, Clock::now()) / sigRuns;

  const double dg = median(dgstT);
  std::printf("verification of the %.0f MiB package (page cache warm for all)\n", pkgMiB);
  std::printf("  %-44s %9s  %5.0f MiB/s\n", "openssl dgst -sha256 (process)", showTime(dg).c_str(), pkgMiB / dg);
  auto vline = [&](const char* name, double s) {
    std::printf("  %-44s %9s  %5.0f MiB/s  ratio %.2f to openssl dgst\n", name, showTime(s).c_str(), pkgMiB / s,
                dg / s);
  };
  vline("VerifyRelease: size + SHA-256 + signature", median(fullT));
  vline("velkran-release verify (process)", median(toolT));
  std::printf("  %-44s %9s\n\n", "signature check alone (1-byte package)", showTime(sigT).c_str());

  // --- install ------------------------------------------------------------------------
  const fs::path srv = work / "server";
  fs::create_directories(srv / "packages");
  fs::create_hard_link(pkg.file, srv / "packages" / kNew);
  const std::vector<service::Game> catalogue{ownedGame(kProduct, kTitle, releaseOf(pkg, kNew))};
  writeCatalogue(srv, catalogue);
  Server server(srv);
  const std::string url = server.downloadURL(kProduct, kNew);

  std::vector<double> oursT, oursInstallT, oursStartT, oursEndT, shellT, shellSyncT;
  int64_t oursPeak = 0;
  long shellPeak = 0;
  for (int r = 0; r < rounds; r++) {
    for (int k = 0; k < 2; k++) {
      const bool mine = (r + k) % 2 == 0;  // who goes first alternates
      const fs::path base = work / "lauf";
      fs::remove_all(base);
      const fs::path game = base / "spiele" / kProduct;
      if (mine) {
        const library::Install old = installedGame(game, kProduct, kTitle, kOld, names);
        writeDataFolder(base / "daten", base / "spiele", catalogue, {old});
        settle();
        Run c = run({self(), "client", "--api", server.api(), "--config", (base / "daten").string(), "--library",
                     (base / "spiele").string(), "--key", pubKey.string(), "--product", kProduct, "--version", kNew});
        if (!c.ok()) die("install through the Manager failed");
        auto f = parseFigures(c.out);
        oursT.push_back(c.seconds);
        oursInstallT.push_back(f["install"]);
        oursStartT.push_back(f["start"]);
        oursEndT.push_back(f["end"]);
        oursPeak = std::max(oursPeak, static_cast<int64_t>(f["peak_kib"]));
      } else {
        (void)installedGame(game, kProduct, kTitle, kOld, names);
        fs::create_directories(base / "laden");
        settle();
        const std::string script = fmt::format(
            "set -e; cd {base}; curl -s -f -o laden/paket.zip {url} && "
            "echo '{sha}  laden/paket.zip' | sha256sum -c --quiet && "
            "mkdir staged && bsdtar -xf laden/paket.zip -C staged && "
            "mkdir backup && mv {game}/* backup/ && mv staged/* {game}/ && rm laden/paket.zip",
            fmt::arg("base", shq(base)), fmt::arg("url", shq(url)), fmt::arg("sha", wantSha),
            fmt::arg("game", shq(game)));
        Run p = run({self(), "peak", "/bin/sh", "-c", script});
        if (!p.ok()) die("shell pipeline failed");
        auto s = Clock::now();
        settle();
        shellT.push_back(p.seconds);
        shellSyncT.push_back(p.seconds + secondsBetween(s, Clock::now()));
        shellPeak = std::max(shellPeak, static_cast<long>(parseFigures(p.out)["peak_kib"]));
      }
      // Both leave the complete new version in the game folder.
      const Tree got = gameFiles(game, names);
      if (got.bytes != t.bytes || got.files != t.files)
        die(fmt::format("{}: game folder holds {} files, {} bytes; expected {} files, {} bytes",
                        mine ? "Manager" : "pipeline", got.files, got.bytes, t.files, t.bytes));
    }
  }
  fs::remove_all(work / "lauf");

  const double sh = median(shellT), shs = median(shellSyncT), ours = median(oursT);
  std::printf("install of the %.0f MiB package over an installed old version (whole processes)\n", pkgMiB);
  auto iline = [&](const char* name, double s) {
    std::printf("  %-44s %9s  %5.0f MiB/s", name, showTime(s).c_str(), pkgMiB / s);
  };
  iline("curl -o && sha256sum && bsdtar -xf && mv", sh);
  std::printf("\n");
  iline("  the same, then sync", shs);
  std::printf("\n");
  iline("Manager: download, verify, unpack, apply", ours);
  std::printf("  ratio %.2f to the pipeline, %.2f to it with sync (goal >= 1.3)\n", sh / ours, shs / ours);
  std::printf("  %-44s %9s  (Manager built and started in %s, closed in %s)\n\n",
              "  of it Install until the job has ended", showTime(median(oursInstallT)).c_str(),
              showTime(median(oursStartT)).c_str(), showTime(median(oursEndT)).c_str());

  std::printf("peak memory of the installing process (VmHWM)\n");
  std::printf("  Manager, install of %.0f MiB: %.1f MiB; the pipeline's largest process: %.1f MiB\n", pkgMiB,
              static_cast<double>(oursPeak) / 1024, static_cast<double>(shellPeak) / 1024);

  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
