// Started games as processes of their own, through the system's start and wait
// (base/os_process.h): a new session or process group, the streams on the null
// device, waited for together with a context so that a watcher never holds up
// the end of the program.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "base/os_env.h"
#include "base/os_process.h"
#include "library/launch.h"

extern char** environ;

namespace library {

namespace {

// A started program as the library waits for it: its end as a result, and an
// end other than exit code 0 as the game's failure.
class GameProcess : public Process {
 public:
  explicit GameProcess(std::shared_ptr<base::Process> p) : p_(std::move(p)) {}
  base::Result<void> Wait(const base::Context& ctx) override {
    TRY(st, p_->Wait(ctx));
    if (st.signal != 0) return base::fail(fmt::format("velkran: Spiel endete durch Signal {}", st.signal));
    if (st.code != 0) return base::fail(fmt::format("velkran: Spiel endete mit Code {}", st.code));
    return {};
  }

 private:
  std::shared_ptr<base::Process> p_;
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
  return base::mergeEnv(base, extra);
}

base::Result<std::shared_ptr<Process>> spawnDetached(const std::vector<std::string>& argv,
                                                     const std::string& workDir,
                                                     const std::vector<std::string>& env) {
  TRY(p, base::startProcess(argv, workDir, env));
  return std::make_shared<GameProcess>(std::move(p));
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
