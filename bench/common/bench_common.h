// Helpers of the benchmarks: child processes timed as whole processes, a package
// server of its own on 127.0.0.1, game-like file trees and work folders.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
inline constexpr int64_t kMiB = 1 << 20;

[[noreturn]] void die(const std::string& what);
double secondsBetween(Clock::time_point a, Clock::time_point b);
double median(std::vector<double> v);

// "--key value" pairs from argv[from] on; a key without a value maps to "1".
std::map<std::string, std::string> options(int argc, char** argv, int from);

// A finished child: wall time from its start to its end, exit status, what it
// wrote to standard output, its peak resident size and its processor time (user
// and system, with its own children's) as wait4 reports them.
struct Run {
  double seconds = 0;
  int status = -1;
  std::string out;
  long maxRssKiB = 0;
  double cpuSeconds = 0;
  bool ok() const;
};
// Runs the program (looked up in PATH) with standard output captured.
Run run(const std::vector<std::string>& argv);
// Runs the text with /bin/sh -c.
Run shell(const std::string& script);
// Quotes a word for /bin/sh.
std::string shq(const std::string& word);

// The high-water mark of this process's resident size in KiB (VmHWM): unlike
// wait4's figure it starts afresh at exec.
int64_t peakKiB();
// "name value" lines as printed by child modes.
std::map<std::string, double> parseFigures(const std::string& out);
// Processor time (user and system) that a running process has used so far, from
// its /proc entry; 0 when it is gone.
double cpuSecondsOf(pid_t pid);
// This program's own path, for child modes.
std::string self();

// Writes and flushes every dirty page, so that one run's write-back does not fall
// into the next run's time.
void settle();

// A fresh work folder named name: in given when not empty, else in /dev/shm when
// it has need bytes free, else in the temporary folder. It is removed when the
// program exits, also through die.
fs::path workDir(const std::string& name, uint64_t need, const std::string& given);

// A game-like tree of about bytes: many small files (1-16 KiB), some middle ones
// (16-256 KiB) and a few large ones from 1 MiB; some files are text that
// compresses well, the rest does not (packed assets).
struct Tree {
  int64_t bytes = 0;
  int files = 0;
};
struct TreeShape {
  int largePercent = 3;         // share of large files
  int64_t largeSpread = 15 << 20;  // a large file is 1 MiB plus up to this
  int textOneIn = 4;            // one file in this many is text
  int folders = 23;             // top folders the files are spread over
};
Tree makeTree(const fs::path& dir, int64_t bytes, uint64_t seed, const TreeShape& shape = {});
// Bytes and regular files below dir.
Tree measureTree(const fs::path& dir);

// The package server, its own process on 127.0.0.1, each connection in a process:
//   GET …/games          the file root/games.json (read anew for every request)
//   GET …/download?…version=V…  the file root/packages/V, with "Range: bytes=N-"
//   anything else        404 with a JSON error
// Files go out by sendfile, so that the server never limits a client.
class Server {
 public:
  explicit Server(const fs::path& root);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // The API base address, "http://127.0.0.1:PORT/v1".
  std::string api() const;
  // The download address of a version as a plain client would use it.
  std::string downloadURL(const std::string& product, const std::string& version) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Human-readable time: "1.234 s" or "12.3 ms".
std::string showTime(double seconds);

// Answers a request for a whole file on conn: from the Range header's first byte
// with 206, else all of it with 200, the bytes by sendfile.
void sendFileRange(int conn, int fd, int64_t size, const std::string& request);

// A listening socket on 127.0.0.1 with a port of the system's choosing, and that port.
std::pair<int, int> listenLoopback(int backlog);

}  // namespace bench
