// Unpacking speed and memory: the client's extraction (through velkran-release
// unpack) against bsdtar -xf, on a ZIP and a tar.gz of the same generated tree of
// many files, in the same run and on the same disk. Prints one ratio line per
// format (bsdtar's time over ours; the ZIP is unpacked on all cores, the tar.gz
// streams on one); never fails on speed.
//
//   extract_bench [--mib 1024] [--rounds 3] [--work DIR] [--tool PATH] [--keep]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "bench_common.h"

namespace fs = std::filesystem;

namespace {

struct Sample {
  double seconds;
  long maxRssKiB;
};

// Runs a program and waits for it; wall time and its peak resident memory.
Sample run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "failed: %s\n", argv[0].c_str());
    std::exit(1);
  }
  return {s, ru.ru_maxrss};
}

void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// Half of the files do not compress (packed assets), the rest compress well
// (text, tables).
bench::Tree generate(const fs::path& dir, int64_t target) {
  return bench::makeTree(dir, target, 0x9E3779B97F4A7C15ull,
                         {.largePercent = 2, .largeSpread = 7 << 20, .textOneIn = 2, .folders = 37});
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = 1024;
  int rounds = 3;
  bool keep = false;
  fs::path work, tool = fs::read_symlink("/proc/self/exe").parent_path() / "velkran-release";
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--mib" && i + 1 < argc) mib = std::stoll(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) rounds = std::stoi(argv[++i]);
    else if (a == "--work" && i + 1 < argc) work = argv[++i];
    else if (a == "--tool" && i + 1 < argc) tool = argv[++i];
    else if (a == "--keep") keep = true;
    else {
      std::fprintf(stderr, "usage: extract_bench [--mib N] [--rounds N] [--work DIR] [--tool PATH] [--keep]\n");
      return 2;
    }
  }
  if (work.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "velkran-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    work = tmpl;
  }
  fs::create_directories(work);
  fs::path tree = work / "tree";
  bench::Tree t;
  if (!fs::exists(tree)) {
    t = generate(tree, mib << 20);
  } else {
    for (auto& e : fs::recursive_directory_iterator(tree))
      if (e.is_regular_file()) t.bytes += int64_t(e.file_size()), t.files++;
  }
  fmt::print("tree: {} files, {:.1f} MiB\n", t.files, double(t.bytes) / (1 << 20));
  const fs::path tgz = work / "pkg.tar.gz", zip = work / "pkg.zip";
  if (!fs::exists(tgz)) sh(fmt::format("bsdtar -czf {} -C {} .", tgz.string(), tree.string()));
  if (!fs::exists(zip)) sh(fmt::format("bsdtar --format zip -cf {} -C {} .", zip.string(), tree.string()));

  struct Format {
    fs::path pkg;
    const char* name;
    double goal;
  };
  for (const auto& [pkg, name, goal] : {Format{zip, "zip", 1.6}, Format{tgz, "tar.gz", 1.0}}) {
    std::vector<double> ours, ref;
    long oursRss = 0, refRss = 0;
    for (int r = 0; r < rounds; r++) {
      // Alternate who goes first, and start each run with the previous one's
      // output written out and gone.
      for (int k = 0; k < 2; k++) {
        bool mine = (r + k) % 2 == 0;
        fs::path out = work / "out";
        fs::remove_all(out);
        ::sync();
        Sample s;
        if (mine) {
          // With the file list and digests, as the client unpacks a package.
          s = run({tool.string(), "unpack", "--pruefsummen", (work / "files.json").string(), pkg.string(), out.string()});
          ours.push_back(s.seconds);
          oursRss = std::max(oursRss, s.maxRssKiB);
        } else {
          fs::create_directories(out);
          s = run({"bsdtar", "-xf", pkg.string(), "-C", out.string()});
          ref.push_back(s.seconds);
          refRss = std::max(refRss, s.maxRssKiB);
        }
      }
    }
    fs::remove_all(work / "out");
    double mo = median(ours), mr = median(ref);
    double mibs = double(t.bytes) / (1 << 20);
    // One line per format, the ratio first: the time of bsdtar -xf over ours.
    fmt::print("{:<6} ratio {:.2f} (goal >= {:.1f}), {:.0f} MiB package: velkran {:.2f} s = {:.0f} MiB/s, peak {:.1f} MiB"
               " | bsdtar -xf {:.2f} s = {:.0f} MiB/s, peak {:.1f} MiB\n",
               name, mr / mo, goal, double(fs::file_size(pkg)) / (1 << 20), mo, mibs / mo, oursRss / 1024.0, mr,
               mibs / mr, refRss / 1024.0);
    std::fflush(stdout);
  }
  if (!keep) fs::remove_all(work);
  return 0;
}
