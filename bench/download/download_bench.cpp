// Download benchmark. One run serves a large file from a small sendfile server on
// 127.0.0.1 (its own process, so that it never limits the client) and prints
// figures measured in that same run:
//
//   throughput   Download's copy (downloadOnce) against `curl -o` of the same
//                file, the whole Download (with its verification) against
//                `curl -o` followed by `openssl dgst -sha256`, and the whole
//                Download against its copy alone (goal >= 0.95), as ratios
//   pacing       average rate at each limit over the run's seconds, and the
//                fullest one-second window, both as multiples of the limit
//   new limit    how long a raised limit waits to take effect, and how long a
//                lowered one lets the old rate run on
//   bound        the whole Download against the most it could do on this
//                machine: the largest of the copy alone, one SHA-256 pass over
//                the file alone (the client's own hasher, the file in memory) and
//                the processor time that the Download and the server used
//                together, divided by the cores (goal >= 0.9)
//   memory       peak resident size of the downloading process
//
// Every download runs in a child process of its own (this program again, in
// "fetch" mode), so that its timing covers a whole process as curl's does and
// its peak memory is its own.
//
//   download_bench [--size-mib 2048] [--seconds 10] [--rates 1,10,100] [--dir DIR] [--out DIR]
//
// The package lives in --dir (default: a folder in the temporary folder). The
// downloads land in --out, by default a folder in /dev/shm when it has room: the
// download flushes its file to the disk and curl does not, so on a disk the
// comparison would mostly measure the disk; the line "curl -o, then fsync" shows
// that cost where it exists.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/context.h"
#include "base/hex.h"
#include "bench_common.h"
#include "service/download.h"
#include "service/part_hash.h"
#include "service/ratelimit.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::die;
using bench::kMiB;
using bench::median;
using bench::options;
using bench::parseFigures;
using bench::peakKiB;
using bench::Run;
using bench::secondsBetween;
using namespace std::chrono_literals;

// What any exit leaves behind otherwise, also one through die: the server process
// (which would hold the output pipe open) and the package and download folders.
pid_t serverPid = -1;
std::vector<fs::path> scratch;

void cleanUp() {
  if (serverPid > 0) {
    ::kill(serverPid, SIGKILL);
    ::waitpid(serverPid, nullptr, 0);
    serverPid = -1;
  }
  std::error_code ec;
  for (const auto& p : scratch) fs::remove_all(p, ec);
  scratch.clear();
}

// --- the package ----------------------------------------------------------------

// Writes size bytes that do not compress and returns their SHA-256 in hex.
std::string makePackage(const fs::path& p, int64_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("create " + p.string() + ": " + std::strerror(errno));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<uint64_t> block(4 * kMiB / 8);
  std::mt19937_64 rng(42);
  for (int64_t left = size; left > 0;) {
    for (auto& w : block) w = rng();
    size_t n = static_cast<size_t>(std::min<int64_t>(left, 4 * kMiB));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) die("write package");
    EVP_DigestUpdate(md, block.data(), n);
    left -= static_cast<int64_t>(n);
  }
  ::close(fd);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  return base::hexLower(out, len);
}

// --- the server: one connection at a time, the file by sendfile -----------------

void serveOne(int conn, int fileFd, int64_t size) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  bench::sendFileRange(conn, fileFd, size, req);
}

// Forks the server; returns its pid and port.
std::pair<pid_t, int> startServer(const fs::path& file, int64_t size) {
  auto [ls, port] = bench::listenLoopback(16);
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_IGN);
    int fileFd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fileFd < 0) ::_exit(1);
    for (;;) {
      int conn = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      serveOne(conn, fileFd, size);
      ::close(conn);
    }
  }
  ::close(ls);
  return {pid, port};
}

// --- child processes --------------------------------------------------------------

void fsyncFile(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// --- fetch mode: one download in this process ---------------------------------------

struct Event {
  Clock::time_point at;
  int64_t done;
};

// The fullest window of the given length among the events after `from`.
int64_t fullestWindow(const std::vector<Event>& ev, Clock::time_point from, Clock::duration window) {
  int64_t best = 0;
  size_t i = 0;
  int64_t base = 0;  // bytes done at the window's start
  for (size_t j = 0; j < ev.size(); j++) {
    if (ev[j].at < from + window) continue;
    while (i < j && ev[i].at <= ev[j].at - window) base = ev[i++].done;
    best = std::max(best, ev[j].done - base);
  }
  return best;
}

int fetchMain(std::map<std::string, std::string> a) {
  service::Client c;
  c.API = a["base"];
  c.Product = "bench";
  c.Version = "0.0.0";
  c.Token = "bench";
  c.Limiter = std::make_shared<service::RateLimiter>();
  const int64_t limit = std::atoll(a["limit"].c_str());
  c.Limiter->SetLimit(limit);

  service::Release rel;
  rel.Version = "1.0.0";
  rel.File = "paket.bin";
  rel.Size = std::atoll(a["size"].c_str());
  rel.SHA256 = a["sha"];
  const fs::path dir = a["dir"];
  const double seconds = std::atof(a["seconds"].c_str());
  const bool record = a["record"] == "1";

  std::vector<Event> events;
  if (record) events.reserve(1 << 20);
  int64_t last = 0;
  Clock::time_point lastAt{};
  service::ProgressFn progress = [&](int64_t done, int64_t) {
    last = done;
    lastAt = Clock::now();
    if (record) events.push_back({Clock::now(), done});
  };

  auto [ctx, cancel] = seconds > 0 ? base::withTimeout(base::Context::background(),
                                                       std::chrono::duration_cast<Clock::duration>(
                                                           std::chrono::duration<double>(seconds)))
                                   : base::withCancel(base::Context::background());
  // Limit changes "at:bytes,at:bytes", made from another thread as a settings
  // change would be.
  std::vector<std::pair<double, int64_t>> changes;
  for (std::istringstream in(a["changes"]); in.good();) {
    double at;
    char colon, comma;
    int64_t to;
    if (in >> at >> colon >> to) changes.emplace_back(at, to);
    in >> comma;
  }
  std::vector<Clock::time_point> changedAt(changes.size());

  const auto t0 = Clock::now();
  std::jthread changer([&](std::stop_token st) {
    for (size_t k = 0; k < changes.size(); k++) {
      auto when = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(changes[k].first));
      while (Clock::now() < when) {
        if (st.stop_requested()) return;
        std::this_thread::sleep_for(1ms);
      }
      changedAt[k] = Clock::now();
      c.Limiter->SetLimit(changes[k].second);
    }
  });

  std::string err = "ok";
  if (a["mode"] == "once") {
    if (auto r = service::downloadOnce(c, ctx, rel, "linux", dir / service::partialName(rel), progress); !r)
      err = r.error().message();
  } else {
    if (auto r = service::Download(c, ctx, rel, "linux", dir, {}, progress); !r) err = r.error().message();
  }
  const auto t1 = Clock::now();
  changer.request_stop();
  changer.join();
  cancel();

  std::printf("elapsed %.6f\nbytes %lld\nfailed %d\npeak_kib %lld\ntail %.6f\n", secondsBetween(t0, t1),
              static_cast<long long>(last), err == "ok" ? 0 : 1, static_cast<long long>(peakKiB()),
              last > 0 ? secondsBetween(lastAt, t1) : 0.0);
  if (err != "ok" && !(seconds > 0 && err.find("deadline") != std::string::npos))
    std::fprintf(stderr, "fetch: %s\n", err.c_str());
  if (record && limit > 0 && changes.empty()) {
    std::printf("avg %.6f\nwindow %.6f\n", static_cast<double>(last) / secondsBetween(t0, t1) / limit,
                static_cast<double>(fullestWindow(events, t0, 1s)) / limit);
  }
  if (record && changes.size() == 2) {
    // changes: [raise to high, lower back to low]; limit is the low one.
    const double high = static_cast<double>(changes[0].second), low = static_cast<double>(changes[1].second);
    auto doneAt = [&](Clock::time_point t) {
      int64_t d = 0;
      for (const auto& e : events) {
        if (e.at > t) break;
        d = e.done;
      }
      return d;
    };
    // Raise: half a second's worth at the new limit should have arrived half a
    // second after the change; the lateness is the delay.
    const int64_t atRaise = doneAt(changedAt[0]);
    // Left out when the package ends before that much has arrived.
    for (const auto& e : events) {
      if (e.at >= changedAt[0] && static_cast<double>(e.done - atRaise) >= high * 0.5) {
        std::printf("raise_delay %.6f\n", secondsBetween(changedAt[0], e.at) - 0.5);
        break;
      }
    }
    // Lower: bytes beyond the new limit's second's worth in the second after the
    // change, as time at the old rate.
    const int64_t atLower = doneAt(changedAt[1]);
    const int64_t inSecond = doneAt(changedAt[1] + 1s) - atLower;
    const double carryOver = std::max(0.0, static_cast<double>(inSecond) - low) / high;
    std::printf("lower_carry %.6f\n", carryOver);
  }
  return 0;
}

// hash mode: one SHA-256 pass over a file through the Download's own hasher.
int hashMain(std::map<std::string, std::string> a) {
  auto file = base::File::openRead(a["file"], base::Links::follow);
  if (!file) die(file.error().message());
  const int64_t size = std::atoll(a["size"].c_str());
  service::PartHasher hasher;
  hasher.follow(std::move(*file), size);
  auto sum = hasher.finish();
  const bool ok = sum && sum->count == size && sum->digest == a["sha"];
  std::printf("failed %d\n", ok ? 0 : 1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "fetch") return fetchMain(options(argc, argv, 2));
  if (argc > 1 && std::string(argv[1]) == "hash") return hashMain(options(argc, argv, 2));

  auto opt = options(argc, argv, 1);
  const int64_t sizeMiB = opt.count("size-mib") ? std::atoll(opt["size-mib"].c_str()) : 2048;
  const double seconds = opt.count("seconds") ? std::atof(opt["seconds"].c_str()) : 10;
  std::vector<int64_t> rates;
  for (std::istringstream in(opt.count("rates") ? opt["rates"] : "1,10,100"); in.good();) {
    int64_t r;
    char comma;
    if (in >> r) rates.push_back(r);
    in >> comma;
  }
  const int64_t size = sizeMiB * kMiB;
  fs::path work = opt.count("dir") ? fs::path(opt["dir"]) : fs::temp_directory_path() / fmt::format("velkran-download-bench-{}", ::getpid());
  fs::path outDir = work / "out";
  if (opt.count("out")) {
    outDir = opt["out"];
  } else if (std::error_code sec; fs::space("/dev/shm", sec).available > static_cast<uintmax_t>(size) * 5 / 4 && !sec) {
    outDir = fmt::format("/dev/shm/velkran-download-bench-{}", ::getpid());
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::remove_all(outDir, ec);
  fs::create_directories(work);
  fs::create_directories(outDir);
  scratch = {work, outDir};
  std::atexit(cleanUp);
  const std::string self = fs::canonical("/proc/self/exe").string();

  std::printf("package: %lld MiB in %s, downloads into %s\n", static_cast<long long>(sizeMiB), work.c_str(),
              outDir.c_str());
  const fs::path pkg = work / "paket.bin";
  const std::string sha = makePackage(pkg, size);
  auto [server, port] = startServer(pkg, size);
  serverPid = server;
  const std::string base = fmt::format("http://127.0.0.1:{}/v1", port);
  const std::string url = base + "/download?platform=linux&product=bench&version=1.0.0";
  std::printf("server: 127.0.0.1:%d (sendfile, its own process)\n\n", port);

  auto fetchArgs = [&](const std::string& mode, int64_t limit, double secs, bool record,
                       const std::string& changes = "") {
    return std::vector<std::string>{self,    "fetch", "--base",   base, "--dir",     outDir.string(),
                                    "--size", std::to_string(size), "--sha", sha, "--limit", std::to_string(limit),
                                    "--seconds", fmt::format("{}", secs), "--mode", mode, "--record",
                                    record ? "1" : "0", "--changes", changes.empty() ? "-" : changes};
  };
  auto clearOut = [&] {
    for (const auto& e : fs::directory_iterator(outDir)) fs::remove(e.path());
  };

  // Throughput: three rounds, each reference and contender in turn.
  std::vector<double> curlT, curlSyncT, curlShaT, onceT, fullT, fullTail, hashT, cpuBoundT, fullCpu, serverCpu, onceCpu, hashCpu;
  const double cores = static_cast<double>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  int64_t fullPeak = 0;
  for (int round = 0; round < 3; round++) {
    clearOut();
    Run cu = bench::run({"curl", "-s", "-f", "-o", (outDir / "curl.bin").string(), url});
    if (cu.status != 0) die("curl failed");
    auto s0 = Clock::now();
    fsyncFile(outDir / "curl.bin");
    curlT.push_back(cu.seconds);
    curlSyncT.push_back(cu.seconds + secondsBetween(s0, Clock::now()));
    // The whole Download also takes the file's digest: the like reference is
    // curl followed by openssl's SHA-256 of the same file.
    Run dg = bench::run({"openssl", "dgst", "-sha256", (outDir / "curl.bin").string()});
    if (dg.status != 0 || dg.out.find(sha) == std::string::npos) die("openssl dgst failed: " + dg.out);
    curlShaT.push_back(curlSyncT.back() + dg.seconds);

    clearOut();
    Run once = bench::run(fetchArgs("once", 0, 0, false));
    if (parseFigures(once.out)["failed"] != 0 || parseFigures(once.out)["bytes"] != static_cast<double>(size))
      die("downloadOnce failed: " + once.out);
    onceT.push_back(once.seconds);
    onceCpu.push_back(once.cpuSeconds);

    // One hash pass alone, over the package that the server keeps in memory.
    Run hash = bench::run({self, "hash", "--file", pkg.string(), "--size", std::to_string(size), "--sha", sha});
    if (hash.status != 0 || parseFigures(hash.out)["failed"] != 0) die("hash failed: " + hash.out);
    hashT.push_back(hash.seconds);
    hashCpu.push_back(hash.cpuSeconds);

    clearOut();
    const double server0 = bench::cpuSecondsOf(server);
    Run full = bench::run(fetchArgs("full", 0, 0, false));
    const double server1 = bench::cpuSecondsOf(server);
    if (parseFigures(full.out)["failed"] != 0) die("Download failed: " + full.out);
    fullT.push_back(full.seconds);
    fullCpu.push_back(full.cpuSeconds);
    serverCpu.push_back(server1 - server0);
    cpuBoundT.push_back((full.cpuSeconds + server1 - server0) / cores);
    fullTail.push_back(parseFigures(full.out)["tail"]);
    fullPeak = std::max(fullPeak, static_cast<int64_t>(parseFigures(full.out)["peak_kib"]));
  }
  const double mib = static_cast<double>(sizeMiB);
  std::printf("throughput (median of 3, whole processes)\n");
  auto line = [&](const char* name, double t) {
    std::printf("  %-30s %7.3f s  %6.0f MiB/s", name, t, mib / t);
  };
  line("curl -o", median(curlT));
  std::printf("\n");
  line("curl -o, fsync", median(curlSyncT));
  std::printf("\n");
  line("curl -o, fsync, openssl dgst", median(curlShaT));
  std::printf("\n");
  line("downloadOnce (copy, fsync)", median(onceT));
  std::printf("  ratio %.3f to curl -o, %.3f to curl -o + fsync\n", median(curlT) / median(onceT),
              median(curlSyncT) / median(onceT));
  line("Download (copy, verify)", median(fullT));
  std::printf("  ratio %.3f to curl -o, %.3f to curl -o + fsync + dgst\n", median(curlT) / median(fullT),
              median(curlShaT) / median(fullT));
  // What the verification adds to the copy: 1.0 when it costs nothing.
  std::printf("  whole Download against downloadOnce: ratio %.3f\n", median(onceT) / median(fullT));
  // The part of the verification that did not overlap the copy: from the last
  // byte written to the verified file.
  std::printf("  Download: verified %.3f s after its last byte was written\n", median(fullTail));
  // Its bound: what no Download can beat on this machine, each part measured here.
  const double bound = std::max({median(onceT), median(hashT), median(cpuBoundT)});
  std::printf("  bound (a) the copy alone (downloadOnce)  %7.3f s  (processor %.3f s)\n", median(onceT),
              median(onceCpu));
  std::printf("  bound (b) one SHA-256 pass alone         %7.3f s  (processor %.3f s)  %.0f MiB/s\n", median(hashT),
              median(hashCpu), mib / median(hashT));
  std::printf("  bound (c) processor time / %.0f cores      %7.3f s  (Download %.3f s + server %.3f s)\n", cores,
              median(cpuBoundT), median(fullCpu), median(serverCpu));
  std::printf("  whole Download against its bound: ratio %.3f (goal >= 0.9)\n\n", bound / median(fullT));

  std::printf("pacing over %.0f s (multiples of the limit; goal 0.97-1.03, windows <= 1.10)\n", seconds);
  for (int64_t r : rates) {
    if (r * kMiB * seconds > size) {
      std::printf("  %4lld MiB/s: package too small for %.0f s\n", static_cast<long long>(r), seconds);
      continue;
    }
    clearOut();
    Run run = bench::run(fetchArgs("once", r * kMiB, seconds, true));
    auto m = parseFigures(run.out);
    std::printf("  %4lld MiB/s: average %.4f, fullest one-second window %.4f\n", static_cast<long long>(r), m["avg"],
                m["window"]);
  }

  // A limit change: 1 MiB/s, raised to 100 MiB/s after 2 s, lowered back after 3 s.
  clearOut();
  Run change = bench::run(fetchArgs("once", 1 * kMiB, 4.5, true, fmt::format("2:{},3:{}", 100 * kMiB, 1 * kMiB)));
  auto m = parseFigures(change.out);
  std::printf("\nnew limit takes effect (goal < 0.2 s)\n");
  if (!m.contains("raise_delay"))
    std::printf("  1 -> 100 MiB/s: not measured, the package ended within half a second of the raise\n");
  else
    std::printf("  1 -> 100 MiB/s: delay %.4f s\n", m["raise_delay"]);
  std::printf("  100 -> 1 MiB/s: old rate ran on for %.4f s\n\n", m["lower_carry"]);

  std::printf("peak memory of the downloading process (VmHWM; goal < 64 MiB)\n");
  std::printf("  Download of %lld MiB: %.1f MiB\n", static_cast<long long>(sizeMiB), fullPeak / 1024.0);

  return 0;
}
