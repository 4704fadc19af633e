#include "app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/state_file.h"

namespace app {

namespace {

using namespace std::chrono_literals;

// Our own folder, not a link, mode 0700: nobody else may reach the socket.
base::Result<void> privateFolder(const std::string& dir) {
  // The folders above it are the user's own (runtime or cache folder); made when
  // missing, private as well.
  const std::string parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty())
    if (auto made = base::makeDirs(parent, 0700); !made) return base::fail(unusableFolder(dir, made.error()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::fail(unusableFolder(dir, base::Error::errnoError("mkdir", dir, errno)));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return base::fail(unusableFolder(dir, base::Error::errnoError("stat", dir, errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return base::fail(dir + " ist kein eigener Ordner.");
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return base::fail(unusableFolder(dir, base::Error::errnoError("chmod", dir, errno)));
  return {};
}

base::Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return base::fail("Der Pfad des Sockets " + path + " ist zu lang.");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Reads until the peer closes or sends a line break, at most kMaxHandover bytes,
// within the time limit.
std::string readLine(int fd, std::chrono::milliseconds limit) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (out.size() < kMaxHandover) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.find('\n') != std::string::npos) break;
  }
  return out;
}

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

struct SingleInstance::Channel {
  std::string lockPath, sockPath;
  int lockFd = -1;
  int listenFd = -1;
  int wake[2] = {-1, -1};
  ~Channel() {
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
    if (listenFd >= 0) {
      ::close(listenFd);
      ::unlink(sockPath.c_str());
    }
    if (lockFd >= 0) ::close(lockFd);
  }
};

SingleInstance::SingleInstance() : ch_(std::make_unique<Channel>()) {}

bool SingleInstance::primary() const { return ch_->lockFd >= 0; }

std::string defaultRuntimeDir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg == '/') return std::string(xdg) + "/velkran";
  // Without a runtime folder: one inside the user's own cache folder. A shared
  // folder such as /tmp would let another account take the name first.
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && *cache == '/') return std::string(cache) + "/Velkran/laufzeit";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::string(home) + "/.cache/Velkran/laufzeit";
  return "";
}

base::Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::string& appID,
                                                                      const std::string& runtimeDir) {
  std::unique_ptr<SingleInstance> s(new SingleInstance());
  s->dir_ = runtimeDir.empty() ? defaultRuntimeDir() : runtimeDir;
  if (s->dir_.empty())
    return base::fail("Kein Ordner für die Sperre der laufenden Instanz: weder $XDG_RUNTIME_DIR noch $HOME ist gesetzt.");
  TRY_VOID(privateFolder(s->dir_));
  Channel& ch = *s->ch_;
  ch.lockPath = s->dir_ + "/" + appID + ".lock";
  ch.sockPath = s->dir_ + "/" + appID + ".sock";
  // Past the folder, a failure is still the folder's: another file in the way,
  // a full or read-only file system.
  auto refused = [&s](const char* op, const std::string& path, int err) {
    return base::fail(unusableFolder(s->dir_, base::Error::errnoError(op, path, err)));
  };
  int fd = ::open(ch.lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return refused("open", ch.lockPath, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return s;  // another instance runs
    return refused("flock", ch.lockPath, err);
  }
  ch.lockFd = fd;
  // We hold the lock, so a socket file here belongs to an instance that is gone.
  ::unlink(ch.sockPath.c_str());
  TRY(addr, socketAddress(ch.sockPath));
  ch.listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ch.listenFd < 0) return refused("socket", ch.sockPath, errno);
  if (::bind(ch.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ch.listenFd, 8) != 0)
    return refused("bind", ch.sockPath, errno);
  ::chmod(ch.sockPath.c_str(), 0600);
  if (::pipe2(ch.wake, O_CLOEXEC) != 0) return refused("pipe", ch.sockPath, errno);
  return s;
}

void SingleInstance::stop() {
  if (thread_.joinable()) {
    (void)!::write(ch_->wake[1], "x", 1);
    thread_.join();
  }
}

SingleInstance::~SingleInstance() { stop(); }

base::Result<void> SingleInstance::handOver(const Handover& h) const {
  const std::string& sockPath = ch_->sockPath;
  TRY(addr, socketAddress(sockPath));
  std::string text = handoverLine(h);
  // The running instance may hold the lock a moment before it listens.
  auto end = std::chrono::steady_clock::now() + 5s;
  int lastErr = 0;
  while (std::chrono::steady_clock::now() < end) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::fail(base::Error::errnoError("socket", sockPath, errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      bool ok = writeAll(fd, text) && readLine(fd, 5s).starts_with("ok");
      ::close(fd);
      if (ok) return {};
      return base::fail("Die laufende Instanz hat nicht geantwortet.");
    }
    lastErr = errno;
    ::close(fd);
    std::this_thread::sleep_for(50ms);
  }
  return base::fail(base::Error::errnoError("connect", sockPath, lastErr));
}

void SingleInstance::listen(Callback fn) {
  if (!primary() || thread_.joinable()) return;
  thread_ = std::thread([this, fn = std::move(fn)] { loop(fn); });
}

void SingleInstance::loop(Callback fn) {
  for (;;) {
    pollfd p[2] = {{ch_->listenFd, POLLIN, 0}, {ch_->wake[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int c = ::accept4(ch_->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    bool same = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    std::string line = same ? readLine(c, 2s) : std::string();
    auto h = parseHandover(line);
    if (h) writeAll(c, "ok\n");
    ::close(c);
    if (h) fn(*h);
  }
}

}  // namespace app
