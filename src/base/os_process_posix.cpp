#include "base/os_process.h"

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/mutex.h"
#include "base/os_process_posix.h"

extern char** environ;

namespace base {

WaitCalls& waitCalls() {
  static WaitCalls calls{::eventfd, ::poll};
  return calls;
}

namespace {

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
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // A new session, default signal handling, the standard streams on /dev/null and
  // nothing else of ours: no transfer's socket, no file. The closing comes after
  // every other file action, which may still need the descriptors it closes.
  Result<void> detached(const std::string& workDir, std::string_view prog) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    for (int fd : {0, 1, 2})
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    if (int err = posix_spawn_file_actions_addclosefrom_np(&actions, 3); err != 0)
      return fail(Error::errnoError("start", prog, err));
    return {};
  }
};

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

class PosixProcess : public Process {
 public:
  PosixProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~PosixProcess() override {
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  // Returns only when the program has ended or the context has; a wait that
  // fails on the way (no eventfd, a poll error) waits on by looking every 50 ms.
  Result<ExitStatus> Wait(const Context& ctx) override {
    Lock lk(mu_);
    if (reaped_) return result_;
    if (pidfd_ >= 0) {
      switch (waitPidfd(ctx)) {
        case Woke::ended:
          if (reap(0)) return result_;
          break;
        case Woke::context:
          if (auto e = ctx.err()) return fail(*e);
          break;
        case Woke::failed:
          break;
      }
    }
    // Kernels without pidfds, and pidfd waits that failed.
    for (;;) {
      if (reap(WNOHANG)) return result_;
      if (ctx.waitUntil(Clock::now() + std::chrono::milliseconds(50))) return fail(*ctx.err());
    }
  }

 private:
  enum class Woke { ended, context, failed };

  // Sleeps on the pidfd and on the context together.
  Woke waitPidfd(const Context& ctx) {
    const WaitCalls& calls = waitCalls();
    int efd = calls.makeEventfd(0, EFD_CLOEXEC);
    if (efd < 0) return Woke::failed;
    Woke woke = Woke::failed;
    {
      Registration reg = ctx.onDone([efd] {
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
    if (r < 0) result_ = fail(Error::errnoError("waitpid", std::to_string(pid_), errno));
    else if (WIFEXITED(status)) result_ = ExitStatus{WEXITSTATUS(status), 0};
    else if (WIFSIGNALED(status)) result_ = ExitStatus{0, WTERMSIG(status)};
    return true;
  }

  // Held by a Wait for its whole length: one waiter reaps, the others then read
  // what it found.
  Mutex mu_;
  const pid_t pid_;
  const int pidfd_;
  bool reaped_ VK_GUARDED_BY(mu_) = false;
  Result<ExitStatus> result_ VK_GUARDED_BY(mu_);
};

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

Result<std::shared_ptr<Process>> startProcess(const std::vector<std::string>& argv, const std::string& workDir,
                                              const std::vector<std::string>& env) {
  if (argv.empty()) return fail("velkran: kein Programm angegeben");
  SpawnSetup s;
  TRY_VOID(s.detached(workDir, argv[0]));
  auto args = pointers(argv), envp = pointers(env);
  pid_t pid = 0;
  if (int err = ::posix_spawn(&pid, argv[0].c_str(), &s.actions, &s.attr, args.data(), envp.data()); err != 0)
    return fail(Error::errnoError("start", argv[0], err));
  return std::make_shared<PosixProcess>(pid, openPidfd(pid));
}

Result<void> showFolder(const std::string& dir) {
  SpawnSetup s;
  std::vector<std::string> argv = {"xdg-open", dir};
  TRY_VOID(s.detached("", argv[0]));
  auto args = pointers(argv);
  pid_t pid = 0;
  if (int rc = ::posix_spawnp(&pid, argv[0].c_str(), &s.actions, &s.attr, args.data(), environ); rc != 0)
    return fail(Error::errnoError("starten", argv[0], rc));
  // Nobody waits for it; only its exit status is collected.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

Result<std::string> programOutput(const std::vector<std::string>& argv, size_t limit) {
  if (argv.empty()) return fail("velkran: kein Programm angegeben");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::errnoError("pipe", argv[0], errno));
  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&s.actions, fds[1], 2);
  // Nothing else of ours reaches it; after the other file actions, which need fds[1].
  int err = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  auto args = pointers(argv);
  pid_t pid = 0;
  if (err == 0) err = ::posix_spawn(&pid, argv[0].c_str(), &s.actions, nullptr, args.data(), environ);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    return fail(Error::errnoError("start", argv[0], err));
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0 && text.size() < limit) text.append(buf, std::min(static_cast<size_t>(n), limit - text.size()));
  ::close(fds[0]);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return text;
}

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return std::max(static_cast<int>(std::thread::hardware_concurrency()), 1);
}

}  // namespace base
