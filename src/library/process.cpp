// Started games as processes of their own: spawned in a new session with their
// streams on /dev/null, and waited for through a pidfd together with a context,
// so that a watcher never holds up the end of the program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "base/mutex.h"
#include "library/launch.h"

extern char** environ;

namespace library {

WaitCalls& waitCalls() {
  static WaitCalls calls{::eventfd, ::poll};
  return calls;
}

namespace {

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

class ChildProcess : public Process {
 public:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~ChildProcess() override {
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  // Returns only when the program has ended or the context has; a wait that
  // fails on the way (no eventfd, a poll error) waits on by looking every 50 ms.
  base::Result<void> Wait(const base::Context& ctx) override {
    base::Lock lk(mu_);
    if (reaped_) return result_;
    if (pidfd_ >= 0) {
      switch (waitPidfd(ctx)) {
        case Woke::ended:
          if (reap(0)) return result_;
          break;
        case Woke::context:
          if (auto e = ctx.err()) return base::fail(*e);
          break;
        case Woke::failed:
          break;
      }
    }
    // Kernels without pidfds, and pidfd waits that failed.
    for (;;) {
      if (reap(WNOHANG)) return result_;
      if (ctx.waitUntil(base::Clock::now() + std::chrono::milliseconds(50))) return base::fail(*ctx.err());
    }
  }

 private:
  enum class Woke { ended, context, failed };

  // Sleeps on the pidfd and on the context together.
  Woke waitPidfd(const base::Context& ctx) {
    const WaitCalls& calls = waitCalls();
    int efd = calls.makeEventfd(0, EFD_CLOEXEC);
    if (efd < 0) return Woke::failed;
    Woke woke = Woke::failed;
    {
      base::Registration reg = ctx.onDone([efd] {
        uint64_t one = 1;
        (void)!::write(efd, &one, sizeof one);
      });
      pollfd fds[2] = {{pidfd_, POLLIN, 0}, {efd, POLLIN, 0}};
      for (;;) {
        int n = calls.pollFds(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        // A pidfd turns readable only when the program has ended; an error or
        // hang-up on it says nothing about the program.
        if (fds[0].revents & POLLIN) woke = Woke::ended;
        else if (fds[1].revents & POLLIN) woke = Woke::context;
        break;
      }
    }
    ::close(efd);
    return woke;
  }

  // Collects the exit status; true once the program has ended.
  bool reap(int flags) VK_REQUIRES(mu_) {
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, flags);
    while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    reaped_ = true;
    if (r < 0) result_ = base::fail(base::Error::errnoError("waitpid", std::to_string(pid_), errno));
    else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
      result_ = base::fail(fmt::format("velkran: Spiel endete mit Code {}", WEXITSTATUS(status)));
    else if (WIFSIGNALED(status))
      result_ = base::fail(fmt::format("velkran: Spiel endete durch Signal {}", WTERMSIG(status)));
    return true;
  }

  // Held by a Wait for its whole length: one waiter reaps, the others then read
  // what it found.
  base::Mutex mu_;
  const pid_t pid_;
  const int pidfd_;
  bool reaped_ VK_GUARDED_BY(mu_) = false;
  base::Result<void> result_ VK_GUARDED_BY(mu_);
};

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

std::string envName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The child keeps only the standard streams that the file actions set up: a
// descriptor that a library opened without close-on-exec (a transfer's socket, a
// device or /proc file) must not reach a game or a helper. Added after every other
// file action, which may still need the descriptors it closes.
base::Result<void> closeTheRest(posix_spawn_file_actions_t* actions) {
  if (int err = posix_spawn_file_actions_addclosefrom_np(actions, 3); err != 0)
    return base::fail(base::Error::errnoError("posix_spawn_file_actions_addclosefrom_np", "", err));
  return {};
}

}  // namespace

std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (const auto& e : base) {
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || envName(x) == envName(e);
    if (!replaced) out.push_back(e);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

base::Result<std::shared_ptr<Process>> spawnDetached(const std::vector<std::string>& argv,
                                                     const std::string& workDir,
                                                     const std::vector<std::string>& env) {
  if (argv.empty()) return base::fail("velkran: kein Programm angegeben");
  SpawnSetup s;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, workDir.c_str());
  TRY_VOID(closeTheRest(&s.actions));

  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  int err = ::posix_spawn(&pid, argv[0].c_str(), &s.actions, &s.attr, args.data(), envp.data());
  if (err != 0) return base::fail(base::Error::errnoError("start", argv[0], err));
  int pidfd = openPidfd(pid);
  if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return std::make_shared<ChildProcess>(pid, pidfd);
}

namespace {
// Our environment as a game gets it: without WebKit's variables. They switch on
// the window's debugging aids (among them the remote inspector, which listens on
// a TCP port for anyone on the machine); a game has no use for them.
std::vector<std::string> gameEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; e++) {
    std::string_view entry(*e);
    if (entry.starts_with("WEBKIT_")) continue;
    out.emplace_back(entry);
  }
  return out;
}
}  // namespace

bool openHasEnv() {
  static std::once_flag once;
  static bool answer = false;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    SpawnSetup s;
    posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&s.actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&s.actions, fds[1], 2);
    if (!closeTheRest(&s.actions)) {
      ::close(fds[0]);
      ::close(fds[1]);
      return;
    }
    char* argv[] = {const_cast<char*>("/usr/bin/open"), const_cast<char*>("-h"), nullptr};
    pid_t pid = 0;
    int err = ::posix_spawn(&pid, argv[0], &s.actions, nullptr, argv, environ);
    ::close(fds[1]);
    std::string text;
    if (err == 0) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0 && text.size() < 1 << 20) text.append(buf, static_cast<size_t>(n));
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    ::close(fds[0]);
    answer = text.find("--env") != std::string::npos;
  });
  return answer;
}

base::Result<std::shared_ptr<Process>> startGame(const std::string& os, const std::string& program,
                                                 const std::string& workDir,
                                                 const std::vector<std::string>& extra) {
  std::vector<std::string> env = mergeEnv(gameEnvironment(), extra);
  if (os == "darwin") {
    std::vector<std::string> argv = {"/usr/bin/open", "-W"};
    if (openHasEnv())
      for (const auto& e : extra) {
        argv.push_back("--env");
        argv.push_back(e);
      }
    argv.push_back(program);
    return spawnDetached(argv, "", env);
  }
  return spawnDetached({program}, workDir, env);
}

}  // namespace library
