// A download process killed with SIGKILL at random moments must lose at most the
// one buffer it held, and the next run must continue where the file on disk ends.
//
// The process that gets killed is this test program itself, started again with
// the job in its environment: a global test environment sees the job before any
// test runs, downloads, and exits.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/state_file.h"
#include "service/download.h"
#include "service/http.h"
#include "service/ratelimit.h"
#include "support/bytes.h"
#include "support/fake_service.h"
#include "support/keys.h"
#include "support/tempdir.h"

extern char** environ;

namespace service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kJobVar = "VELKRAN_DOWNLOAD_CRASH_JOB";
constexpr int64_t kHeadAllowance = 1024;

// --- the child: one download run, counting what it received ------------------

// Counts the body bytes handed to the download, in a file mapped shared with the
// parent so that the count survives the kill. The parent uses it to see when the
// transfer has begun.
class CountingClient final : public HttpClient {
 public:
  CountingClient(std::shared_ptr<HttpClient> inner, int64_t* counter) : inner_(std::move(inner)), counter_(counter) {}
  base::Result<void> Send(const HttpRequest& req, const HeadFn& onHead, const BodyFn& onBody) override {
    return inner_->Send(req, onHead, [&](std::string_view piece) {
      std::atomic_ref<int64_t>(*counter_).fetch_add(static_cast<int64_t>(piece.size()));
      return onBody(piece);
    });
  }

 private:
  std::shared_ptr<HttpClient> inner_;
  int64_t* counter_;
};

std::map<std::string, std::string> readJob(const fs::path& p) {
  std::map<std::string, std::string> job;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos) job[line.substr(0, eq)] = line.substr(eq + 1);
  return job;
}

int runChild(const char* jobPath) {
  auto job = readJob(jobPath);
  auto pem = base::readFile(job["pem"]);
  if (!pem) return 3;
  auto key = ParsePublicKey(*pem);
  if (!key) return 3;
  int fd = ::open(job["counter"].c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return 3;
  void* map = ::mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return 3;

  Release rel;
  rel.Version = job["version"];
  rel.File = job["file"];
  rel.Size = std::stoll(job["size"]);
  rel.SHA256 = job["sha256"];
  rel.Kid = "k1";
  rel.Signature = job["signature"];

  Client c;
  c.API = job["base"];
  c.Product = "spiel";
  c.Version = "0.0.0";
  c.Token = "tok";
  c.Limiter = std::make_shared<RateLimiter>();
  c.Limiter->SetLimit(std::stoll(job["limit"]));
  // The same settings as the download's default client, with a counter around it.
  CurlOptions opts = DownloadClientOptions();
  opts.BufferSize = static_cast<size_t>(kDownloadBuffer);
  c.DownloadHTTP = std::make_shared<CountingClient>(NewCurlClient(opts), static_cast<int64_t*>(map));

  auto got = Download(c, base::Context::background(), rel, "linux", job["dir"], KeySet{{"k1", *key}}, nullptr);
  return got ? 0 : 2;
}

class CrashChild : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* job = std::getenv(kJobVar)) ::_exit(runChild(job));
  }
};
[[maybe_unused]] ::testing::Environment* const kCrashChild = ::testing::AddGlobalTestEnvironment(new CrashChild);

// --- the parent ----------------------------------------------------------------

using testsupport::makeBytes;

// Serves the package with Range.
testsupport::FakeService::Handler rangeHandler(std::shared_ptr<const std::string> data,
                                               std::shared_ptr<std::atomic<int64_t>> served) {
  return [=](const httplib::Request& req, httplib::Response& res) {
    const size_t size = data->size();
    size_t start = 0;
    if (auto from = testsupport::takeRange(req)) {
      start = static_cast<size_t>(*from);
      testsupport::answerPart(res, *from, static_cast<int64_t>(size));
    }
    res.set_content_provider(size - start, "application/octet-stream",
                             [=](size_t offset, size_t length, httplib::DataSink& sink) {
                               size_t n = std::min<size_t>(length, 65536);
                               if (!sink.write(data->data() + start + offset, n)) return false;
                               *served += static_cast<int64_t>(n);
                               return true;
                             });
  };
}

// The kernel's tcp_info goes on past the part the C library declares; the count
// of payload bytes received (Linux 4.1 and later) is the fourth 64-bit field after it.
struct TcpInfo {
  tcp_info head;
  uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
};
static_assert(offsetof(TcpInfo, bytesReceived) == 128);

// What a stopped process has taken off its connection to the port: the bytes its
// TCP received, less those still unread in the socket. The socket is borrowed
// from the process with pidfd_getfd. Nothing when no such connection exists.
std::optional<int64_t> takenOffSocket(pid_t pid, int serverPort, std::string& why) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    why = std::string("pidfd_open: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::optional<int64_t> taken;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    int target = std::stoi(e.path().filename().string());
    int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, target, 0));
    if (fd < 0) {
      why = std::string("pidfd_getfd: ") + std::strerror(errno);
      continue;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    TcpInfo info{};
    socklen_t infoLen = sizeof info;
    int unread = 0;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == serverPort &&
        ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLen) == 0 && infoLen >= sizeof info &&
        ::ioctl(fd, SIOCINQ, &unread) == 0) {
      taken = static_cast<int64_t>(info.bytesReceived) - unread;
    }
    ::close(fd);
  }
  ::close(pidfd);
  return taken;
}

int64_t sizeOrZero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

pid_t spawnChild(const std::string& jobPath) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  env.push_back(std::string(kJobVar) + "=" + jobPath);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=DownloadCrash.*";
  char* argv[] = {self.data(), filter.data(), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

void writeJob(const fs::path& p, const std::map<std::string, std::string>& job) {
  std::string text;
  for (const auto& [k, v] : job) text += k + "=" + v + "\n";
  testsupport::writeText(p, text);
}

int64_t readCounter(const fs::path& p) {
  std::string s = testsupport::readText(p);
  int64_t v = 0;
  if (s.size() >= sizeof v) std::memcpy(&v, s.data(), sizeof v);
  return v;
}

TEST(DownloadCrash, KilledRunsResumeToOneVerifiedFile) {
  testsupport::TempDir tmp;
  testsupport::FakeService svc;
  auto data = std::make_shared<const std::string>(makeBytes(32 << 20, 7));
  auto served = std::make_shared<std::atomic<int64_t>>(0);
  svc.on("GET", "download", rangeHandler(data, served));

  const auto& key = testsupport::sharedRsaKey();
  Release rel = testsupport::signedRelease(key, "spiel", "2.0.0", "linux", "spiel.zip", *data);

  const fs::path dir = tmp / "downloads";
  const fs::path partial = dir / partialName(rel);
  const fs::path counter = tmp / "counter";
  const fs::path jobPath = tmp / "job";
  testsupport::writeText(tmp / "key.pem", key.publicPem());
  std::map<std::string, std::string> job = {
      {"base", svc.base()},
      {"dir", dir.string()},
      {"version", rel.Version},
      {"file", rel.File},
      {"size", std::to_string(rel.Size)},
      {"sha256", rel.SHA256},
      {"signature", rel.Signature},
      {"pem", (tmp / "key.pem").string()},
      {"counter", counter.string()},
      // Slow enough that 20 runs of at most 140 ms of transfer cannot finish the 32 MiB.
      {"limit", std::to_string(10 << 20)},
  };
  writeJob(jobPath, job);

  std::random_device rd;
  const unsigned seed = rd();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delayMs(0, 140);
  SCOPED_TRACE("seed " + std::to_string(seed));

  int64_t lostTotal = 0, lostMax = 0, handedLostMax = 0;
  int resumed = 0;
  for (int kill = 1; kill <= 20; kill++) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    const int64_t before = sizeOrZero(partial);
    testsupport::writeText(counter, std::string(sizeof(int64_t), '\0'));
    const size_t requestsBefore = svc.requests().size();

    pid_t pid = spawnChild(jobPath.string());
    ASSERT_GT(pid, 0);
    // Most kills count from the first byte received, so that they land in the
    // transfer; every fourth counts from the start, and may land anywhere before.
    if (kill % 4 != 0) {
      auto giveUp = std::chrono::steady_clock::now() + 5s;
      while (readCounter(counter) == 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
    // Stop first, so that the socket queues can be read in the state the kill
    // finds; a stopped process is killed in exactly that state.
    ::kill(pid, SIGSTOP);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    std::string why;
    const std::optional<int64_t> taken = takenOffSocket(pid, svc.port(), why);
    if (!taken && svc.requests().size() > requestsBefore && !why.empty()) FAIL() << why;
    const int64_t bodyRead = taken.value_or(0);  // head included
    const int64_t handed = readCounter(counter);
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the run ended before the kill: " << status;

    const int64_t kept = sizeOrZero(partial) - before;
    EXPECT_GE(kept, 0) << "the partial file shrank";
    // What the process took off the socket and never wrote: lost to the kill and
    // fetched again by the next run. The answer's head (under 1 KiB) comes in the
    // same read as the first body bytes, so it is allowed for on top of the buffer.
    const int64_t lost = bodyRead - kept;
    EXPECT_GE(lost, 0);
    EXPECT_LE(lost, kDownloadBuffer + kHeadAllowance) << "read " << bodyRead << ", kept " << kept;
    EXPECT_GE(handed, kept);
    lostTotal += std::max<int64_t>(lost, 0);
    lostMax = std::max(lostMax, lost);
    handedLostMax = std::max(handedLostMax, handed - kept);

    auto reqs = svc.requests();
    for (size_t i = requestsBefore; i < reqs.size(); i++) {
      EXPECT_EQ(reqs[i].header("Range"), before > 0 ? "bytes=" + std::to_string(before) + "-" : "");
      if (before > 0) resumed++;
    }
    EXPECT_FALSE(fs::exists(dir / rel.File));
  }

  // The last run goes to the end, unthrottled.
  const int64_t before = sizeOrZero(partial);
  job["limit"] = "0";
  writeJob(jobPath, job);
  const size_t requestsBefore = svc.requests().size();
  pid_t pid = spawnChild(jobPath.string());
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), requestsBefore + 1);
  EXPECT_EQ(reqs.back().header("Range"), before > 0 ? "bytes=" + std::to_string(before) + "-" : "");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{rel.File});
  auto pub = ParsePublicKey(key.publicPem());
  ASSERT_TRUE(pub);
  EXPECT_TRUE(VerifyRelease(dir / rel.File, rel, "spiel", "linux", KeySet{{"k1", *pub}}));
  EXPECT_GT(before, 0) << "no run got far enough to leave a partial file";
  EXPECT_GT(resumed, 0) << "no killed run continued a partial file";

  const int64_t total = served->load();
  std::cout << "[ crash    ] 20 kills, " << resumed << " resumed requests; read off the socket but not kept: "
            << lostTotal << " bytes in all, at most " << lostMax << " per kill (handed to the download but not kept: "
            << "at most " << handedLostMax << "); sent by the server beyond the file: " << total - rel.Size
            << " bytes (the socket buffers of both sides included)\n";
}

}  // namespace
}  // namespace service
