/*
 * Times programs from outside, fills and counts file trees, and answers HTTP requests from a
 * forked process. A program starts through run, which sets a wall clock around the child and adds
 * the usage that wait4 returns; shell only wraps its text for it. The Server constructor takes its
 * socket from listenLoopback and forks; that child accepts in a loop and forks again, so that
 * serveOne, reply and sendFileRange deal with one connection and then exit. A failed set-up step
 * ends in die, whose exit runs the handler that workDir registered. Connection processes leave by
 * _exit instead, or they would delete the benchmark's folders.
 */
#include "bench_common.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace bench {

void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  // std::exit runs the atexit handlers but does not unwind the stack: a local Server is not
  // destroyed here, and its process ends through the parent-death signal.
  std::exit(1);
}

double secondsBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // For an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3. The vector
  // is a copy, so the caller's order stays as it was.
  return v[v.size() / 2];
}

std::map<std::string, std::string> options(int argc, char** argv, int from) {
  std::map<std::string, std::string> m;
  for (int i = from; i < argc; i++) {
    std::string k = argv[i];
    if (!k.starts_with("--")) die("unexpected argument " + k);
    k = k.substr(2);
    // Only a leading "--" marks the next word as a key, so "-5" is still taken as a value. "--a
    // --b 7" gives a = "1" and b = "7"; a repeated key keeps its last value.
    if (i + 1 < argc && !std::string(argv[i + 1]).starts_with("--")) {
      m[k] = argv[++i];
    } else {
      m[k] = "1";
    }
  }
  return m;
}

// The initial status of -1 does not count as a normal exit, so a Run that was never waited for is
// not ok.
bool Run::ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

Run run(const std::vector<std::string>& args) {
  int pipeFd[2];
  if (::pipe2(pipeFd, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Both pipe ends close at exec, but the duplicate on descriptor 1 does not inherit that flag, so
  // the child keeps the pipe as its standard output and nothing else of it.
  posix_spawn_file_actions_adddup2(&fa, pipeFd[1], 1);
  // The argument array needs writable char pointers. They point into this copy, which must not
  // change until the child has started.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  Run r;
  const auto t0 = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) die("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipeFd[1]);
  char buf[4096];
  // End of file comes only when every write end is closed, the parent's own included, so that one
  // has to be closed before this loop. Reading comes before waiting because a child with more
  // output than the pipe holds would otherwise block and never exit.
  for (ssize_t n; (n = ::read(pipeFd[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  ::close(pipeFd[0]);
  struct rusage ru {};
  if (::wait4(pid, &r.status, 0, &ru) != pid) die("wait");
  r.seconds = secondsBetween(t0, Clock::now());
  r.maxRssKiB = ru.ru_maxrss;
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  r.cpuSeconds = tv(ru.ru_utime) + tv(ru.ru_stime);
  return r;
}

Run shell(const std::string& script) { return run({"/bin/sh", "-c", script}); }

std::string shq(const std::string& word) {
  std::string q = "'";
  for (char c : word) {
    if (c == '\'') {
      // A quote cannot be escaped inside single quotes: close them, add an escaped quote, open
      // them again. The word it's becomes 'it'\''s', and an empty word becomes ''.
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

double cpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The name may hold spaces: the fields after it start behind its ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips the ')' and the blank behind it, so that the next word read is field 3.
  std::istringstream fields(line.substr(close + 2));
  std::string f;
  // Fields 3 to 13 come first; utime and stime are 14 and 15.
  for (int i = 3; i <= 13; i++) fields >> f;
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  // Both counts are in clock ticks: 250 ticks at 100 per second are 2.5 s. They cover the process
  // itself; the time of its children stands in later fields and is left out.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int64_t peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::atoll(line.c_str() + 6);
  // Reached only when the file has no VmHWM line or cannot be read.
  return -1;
}

std::map<std::string, double> parseFigures(const std::string& out) {
  std::map<std::string, double> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key;
    double v;
    // Lines that do not start with a word and a number are skipped, so a child may print other
    // text as well. A repeated name keeps its last value.
    if (ls >> key >> v) m[key] = v;
  }
  return m;
}

// The link is resolved here because /proc/self/exe would mean the shell once a script used it.
std::string self() { return fs::canonical("/proc/self/exe").string(); }

void settle() { ::sync(); }

fs::path workDir(const std::string& name, uint64_t need, const std::string& given) {
  fs::path base;
  std::error_code ec;
  // A given base is used without a look at its free space; need only decides about /dev/shm.
  if (!given.empty()) {
    base = given;
  } else if (auto sp = fs::space("/dev/shm", ec); !ec && sp.available >= need) {
    base = "/dev/shm";
  } else {
    base = fs::temp_directory_path();
  }
  fs::path dir = base / fmt::format("{}-{}", name, ::getpid());
  // The process id keeps programs running side by side apart, but a second call with the same name
  // and base empties the first folder. An error here is overwritten by the next call, so only a
  // failed creation is fatal.
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) die("cannot create " + dir.string() + ": " + ec.message());
  // Static, so that the handler can reach it without a capture. It is set up before atexit is
  // called and is therefore destroyed only after the handler has run.
  static std::vector<fs::path> made;
  if (made.empty()) {
    std::atexit([] {
      std::error_code ignored;
      for (const auto& d : made) fs::remove_all(d, ignored);
    });
  }
  made.push_back(dir);
  return dir;
}

Tree makeTree(const fs::path& dir, int64_t bytes, uint64_t seed, const TreeShape& shape) {
  // This xorshift generator would stay at zero for ever, hence the set low bit; seeds 4 and 5 give
  // the same tree. The order of the rnd calls is part of the result: one call more or less changes
  // every later file.
  uint64_t s = seed | 1;
  auto rnd = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  static const char* words[] = {"level", "sprite", "sound", "enemy", "door", "key", "map", "tile", "0.5", "1024", "\n"};
  Tree t;
  std::string buf;
  while (t.bytes < bytes) {
    const uint64_t pick = rnd() % 100;
    // With largePercent 3, picks 0 to 74 are small, 75 to 96 middle and 97 to 99 large. The small
    // range is tested first, so large files never get more than 25 percent. largeSpread, textOneIn
    // and folders are divisors and must not be zero.
    int64_t size = pick < 75                                  ? 1024 + static_cast<int64_t>(rnd() % (15 * 1024))
                   : pick < static_cast<uint64_t>(100 - shape.largePercent) ? 16384 + static_cast<int64_t>(rnd() % (240 * 1024))
                                                              : (1 << 20) + static_cast<int64_t>(rnd() % shape.largeSpread);
    // Cuts the last file to what is left, so the sizes add up to exactly bytes; that file may be
    // smaller than 1 KiB.
    size = std::min(size, bytes - t.bytes);
    buf.resize(static_cast<size_t>(size));
    if (rnd() % static_cast<uint64_t>(shape.textOneIn) != 0) {
      for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
        uint64_t v = rnd();
        std::memcpy(&buf[i], &v, 8);
      }
    } else {
      size_t i = 0;
      while (i < buf.size()) {
        for (const char* c = words[rnd() % std::size(words)]; *c && i < buf.size(); c++) buf[i++] = *c;
        if (i < buf.size()) buf[i++] = ' ';
      }
    }
    // File 25 with 23 folders becomes d02/s03/f000025.dat. The running number keeps the names
    // unique.
    const fs::path p = dir / fmt::format("d{:02}", t.files % shape.folders) / fmt::format("s{:02}", t.files % 11) /
                       fmt::format("f{:06}.dat", t.files);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(buf.size()));
    t.bytes += size;
    t.files++;
  }
  return t;
}

Tree measureTree(const fs::path& dir) {
  Tree t;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // is_regular_file follows links, so the second test is what keeps linked files out of the
    // count.
    if (e.is_regular_file() && !e.is_symlink()) {
      t.bytes += static_cast<int64_t>(e.file_size());
      t.files++;
    }
  }
  return t;
}

// --- the server ---------------------------------------------------------------------

void sendFileRange(int conn, int fd, int64_t size, const std::string& request) {
  int64_t start = 0;
  std::string lower = request;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // 15 is the length of the search text, and atoll stops at the '-'. An end position is ignored:
  // "bytes=100-199" sends everything from 100 on.
  if (auto r = lower.find("\r\nrange: bytes="); r != std::string::npos) start = std::atoll(lower.c_str() + r + 15);
  std::string head;
  // Size 1000 and start 400 give a length of 600 and the range 400-999/1000. A start of 0, a
  // negative one or one at or past the end gets the whole file with 200.
  if (start > 0 && start < size) {
    head = fmt::format(
        "HTTP/1.1 206 Partial Content\r\nContent-Length: {}\r\nContent-Range: bytes {}-{}/{}\r\n"
        "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n",
        size - start, start, size - 1, size);
  } else {
    start = 0;
    head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Length: {}\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n",
        size);
  }
  if (::send(conn, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return;
  off_t off = start;
  while (off < size) {
    // sendfile moves off forward itself, at most 1 GiB a call. It has no counterpart to
    // MSG_NOSIGNAL, so the calling process must ignore SIGPIPE or a client that hangs up would
    // kill it.
    if (::sendfile(conn, fd, &off, static_cast<size_t>(std::min<int64_t>(size - off, 1 << 30))) <= 0) return;
  }
}

namespace {

void reply(int conn, const std::string& status, const std::string& type, const std::string& body) {
  std::string msg = fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                status, type, body.size()) +
                    body;
  (void)::send(conn, msg.data(), msg.size(), MSG_NOSIGNAL);
}

// The value of a query parameter in the request target, or "".
std::string queryValue(const std::string& target, const std::string& key) {
  auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::istringstream in(target.substr(q + 1));
  std::string pair;
  while (std::getline(in, pair, '&')) {
    // Matched from the start of the pair, so "xversion=1" does not answer for "version". The first
    // match wins, and percent escapes are not decoded.
    if (pair.starts_with(key + "=")) return pair.substr(key.size() + 1);
  }
  return "";
}

// With no slash and no leading dot, a name stays directly inside the folder it is joined to:
// "1.0.0" passes, "../x" does not.
bool safeName(const std::string& s) {
  return !s.empty() && s[0] != '.' &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-'; });
}

void serveOne(int conn, const fs::path& root) {
  std::string req;
  char buf[4096];
  // One read may bring only part of the header, so reading goes on to the blank line or until 64
  // KiB have arrived.
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  std::istringstream first(req.substr(0, req.find("\r\n")));
  std::string method, target;
  first >> method >> target;
  const std::string path = target.substr(0, target.find('?'));
  if (method != "GET") return reply(conn, "405 Method Not Allowed", "application/json", R"({"error":"method"})");
  // Only the end of the path counts, which lets the "/v1" prefix of api() through.
  if (path.ends_with("/games")) {
    std::ifstream in(root / "games.json", std::ios::binary);
    std::stringstream body;
    body << in.rdbuf();
    return reply(conn, "200 OK", "application/json", body.str());
  }
  const std::string version = queryValue(target, "version");
  if (!path.ends_with("/download") || !safeName(version))
    return reply(conn, "404 Not Found", "application/json", R"({"error":"not_found"})");
  const fs::path file = root / "packages" / version;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // The size comes from the open descriptor, so it belongs to the file being sent even if the path
  // is replaced meanwhile.
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    return reply(conn, "404 Not Found", "application/json", R"({"error":"not_found"})");
  }
  sendFileRange(conn, fd, st.st_size, req);
  ::close(fd);
}

}  // namespace

std::pair<int, int> listenLoopback(int backlog) {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname then
  // reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, backlog) != 0) die("bind");
  socklen_t len = sizeof addr;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  return {ls, ntohs(addr.sin_port)};
}

Server::Server(const fs::path& root) {
  // The socket listens before the fork, so clients may connect as soon as the constructor returns;
  // early ones wait in the backlog.
  auto [ls, port] = listenLoopback(64);
  port_ = port;
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) die("fork");
  if (pid_ == 0) {
    // A benchmark that dies leaves no server behind: it would hold the
    // benchmark's output open, and whoever reads that output would wait for ever.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, its signal would never come; a changed parent
    // id shows that case.
    if (::getppid() != parent) ::_exit(0);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGCHLD, SIG_IGN);  // connection processes are reaped by the system
    for (;;) {
      int conn = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // Each connection in a process of its own: a catalogue request never waits
      // behind a download.
      if (::fork() == 0) {
        ::close(ls);
        serveOne(conn, root);
        ::_exit(0);
      }
      ::close(conn);
    }
  }
  ::close(ls);
}

// Ends and reaps the accepting process. Connection processes are separate and run on until their
// transfer ends or the client hangs up.
Server::~Server() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string Server::api() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }

std::string Server::downloadURL(const std::string& product, const std::string& version) const {
  // serveOne reads only version from this query. The values go in unescaped, so they must be fit
  // for a URL as they are.
  return fmt::format("{}/download?product={}&platform=linux&version={}", api(), product, version);
}

std::string showTime(double seconds) {
  // 0.0125 gives "12.50 ms", and exactly 1 gives "1.000 s".
  return seconds >= 1 ? fmt::format("{:.3f} s", seconds) : fmt::format("{:.2f} ms", seconds * 1000);
}

}  // namespace bench
