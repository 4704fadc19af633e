/*
 * Does the fixtures' work with direct POSIX and Linux calls. Destructors undo the mask and the
 * mount, the function handed back undoes the delete lock. A forked child plays the ending program,
 * and its exit status tells the parent how body ended.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/system_bits.h"
#include "support/tempdir.h"

namespace testsupport {

bool modeBitsKept() { return true; }

FileMask::FileMask(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}
FileMask::~FileMask() { ::umask(static_cast<mode_t>(old_)); }

bool makeFifo(const std::filesystem::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }

bool unixToolsHere() { return true; }

void releaseFifoReader(const std::filesystem::path& p) {
  // Blocks until the pipe has a reader, so one must be waiting or on its way.
  int fd = ::open(p.c_str(), O_WRONLY);
  if (fd >= 0) ::close(fd);
}

std::function<void()> undeletable(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  // Deleting a file needs write permission on its folder, not on the file; root passes that check,
  // hence the immutable flag below.
  if (::geteuid() != 0) {
    fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    return [d = file.parent_path()] { fs::permissions(d, fs::perms::owner_all); };
  }
  auto immutable = [file](bool on) {
    int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      // The set call replaces all flags, so the others are carried over: 0x80000 becomes 0x80010
      // and back.
      flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  };
  if (!immutable(true)) return nullptr;
  return [immutable] { immutable(false); };
}

SmallDisk::SmallDisk(std::filesystem::path at, const char* size) : at_(std::move(at)) {
  std::filesystem::create_directories(at_);
  std::string opts = std::string("size=") + size + ",mode=0755";
  if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, opts.c_str()) == 0) mounted_ = true;
  else error_ = std::strerror(errno);
}

SmallDisk::~SmallDisk() {
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

bool superUser() { return ::geteuid() == 0; }

bool runUntilProgramEnd(const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    body();
    ::_exit(1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  // endProgram exits with 0, a body that returns with 1; death by a signal counts as false too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void endProgram() { ::_exit(0); }

}  // namespace testsupport
