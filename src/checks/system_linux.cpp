// The system layer of the Linux build. The download mark is the extended attribute
// under which Samba keeps a file's "Zone.Identifier" stream; there is no registry,
// no firewall tool and no start with administrator rights.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "checks/system.h"

extern char** environ;

namespace checks {

namespace {

constexpr const char* kZoneAttr = "user.DosStream.Zone.Identifier:$DATA";

class LinuxSystem final : public System {
 public:
  bool streamExists(const std::string& file) override {
    return ::getxattr(file.c_str(), kZoneAttr, nullptr, 0) >= 0;
  }

  base::Result<void> removeStream(const std::string& file) override {
    if (::removexattr(file.c_str(), kZoneAttr) == 0 || errno == ENODATA) return {};
    return base::fail(base::Error::errnoError("removexattr", file, errno));
  }

  std::string regValue(RegRoot, const std::string&) override { return ""; }

  // A "netsh.exe" found on the search path here is not the firewall's tool.
  bool hasFirewall() const override { return false; }

  base::Result<int> runWait(const std::string& program, const std::vector<std::string>& args) override {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // Nothing of ours beyond the standard streams: no transfer's socket, no file.
    if (int err = posix_spawn_file_actions_addclosefrom_np(&fa, 3); err != 0) {
      posix_spawn_file_actions_destroy(&fa);
      return base::fail(base::Error::errnoError("start", program, err));
    }
    std::vector<std::string> argStore;
    argStore.reserve(args.size() + 1);
    argStore.push_back(program);
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int err = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0) return base::fail(base::Error::errnoError("start", program, err));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return base::fail(base::Error::errnoError("waitpid", program, errno));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return base::fail("velkran: " + program + " wurde durch Signal " + std::to_string(WTERMSIG(status)) + " beendet");
  }

  ElevatedOutcome startElevated(const std::string&, const std::string&, std::chrono::milliseconds) override {
    return {.kind = ElevatedOutcome::Kind::failed, .error = "auf diesem System nicht möglich"};
  }

  base::Result<void> openURI(const std::string& address) override {
    return base::fail("Die Einstellungsseite „" + address + "“ gibt es nur unter Windows.");
  }
};

}  // namespace

System& hostSystem() {
  static LinuxSystem sys;
  return sys;
}

}  // namespace checks
