#include "install/installer.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/state_file.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "install/extract.h"

namespace install {
namespace {

using base::Error;
using base::fail;
using base::Result;

// The version names a folder below the state folder; callers pass checked release
// versions, and anything that could step out of that folder is refused here too.
Result<void> checkVersion(const std::string& v) {
  if (v.empty() || v == "." || v == ".." || v.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return fail("velkran: ungültige Version: " + base::quote(v));
  return {};
}

Error fsError(std::string_view op, const fs::path& p, std::error_code ec) {
  return Error::sys(fmt::format("{} {}: {}", op, p.string(), ec.message()), ec);
}

// Copies src to dst item by item, keeping links as links.
Result<void> copyWalk(const fs::path& src, const fs::path& dst) {
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return fail(Error::errnoError("lstat", src.string(), errno));
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    fs::path target = fs::read_symlink(src, ec);
    if (ec) return fail(fsError("readlink", src, ec));
    if (::symlink(target.c_str(), dst.c_str()) != 0) return fail(Error::errnoError("symlink", dst.string(), errno));
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    TRY_VOID(base::makeDirs(dst, 0755));
    std::error_code ec;
    for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec))
      TRY_VOID(copyWalk(it->path(), dst / it->path().filename()));
    if (ec) return fail(fsError("readdir", src, ec));
    return {};
  }
  if (S_ISREG(st.st_mode)) return copyFile(src, dst, filePerm(st.st_mode));
  // A pipe or socket the game left behind cannot be carried over by copying.
  return fail(Error::plain("velkran: " + base::quote(src.string()) + " ist keine gewöhnliche Datei"));
}

Result<void> copyTree(const fs::path& src, const fs::path& dst) {
  // rename() would replace an existing destination; a copy would merge into it and
  // the clean-up after a failure would then remove what was there before.
  struct stat st;
  if (::lstat(dst.c_str(), &st) == 0) return fail(Error::errnoError("copy", dst.string(), EEXIST));
  if (auto r = copyWalk(src, dst); !r) {
    std::error_code ec;
    fs::remove_all(dst, ec);
    return r;
  }
  std::error_code ec;
  fs::remove_all(src, ec);
  if (ec) return fail(fsError("remove", src, ec));
  return {};
}

std::string backupStamp(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace

Result<void> moveTree(const fs::path& src, const fs::path& dst) {
  if (::rename(src.c_str(), dst.c_str()) == 0) return {};
  int err = errno;
  if (err != EXDEV) return fail(Error::errnoError("rename", fmt::format("{} {}", src.string(), dst.string()), err));
  return copyTree(src, dst);
}

std::string DefaultStateDir(const std::string&) { return ""; }

Result<void> Installer::Writable() const {
  fs::path dir = state();
  TRY_VOID(base::makeDirs(dir, 0755));
  thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path probe;
  int fd = -1;
  for (int attempt = 0; attempt < 10 && fd < 0; attempt++) {
    probe = dir / fmt::format("probe-{:016x}", rng());
    fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(Error::errnoError("open", probe.string(), errno));
  int closeErr = ::close(fd) != 0 ? errno : 0;
  int unlinkErr = ::unlink(probe.c_str()) != 0 ? errno : 0;
  if (closeErr) return fail(Error::errnoError("close", probe.string(), closeErr));
  if (unlinkErr) return fail(Error::errnoError("remove", probe.string(), unlinkErr));
  return {};
}

Result<fs::path> Installer::Stage(const fs::path& pkg, const std::string& version) const {
  TRY_VOID(checkVersion(version));
  fs::path dir = state("staged", version);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return fail(fsError("remove", dir, ec));
  TRY_VOID(base::makeDirs(dir, 0755));
  if (auto r = Extract(pkg, dir); !r) {
    fs::remove_all(dir, ec);
    return fail(r.error());
  }
  return dir;
}

Result<void> Installer::MarkComplete(const std::string& version) const {
  TRY_VOID(checkVersion(version));
  return base::writeFileAtomic(state("staged", version, ".complete"), version + "\n", 0644, ".complete-");
}

Result<void> Installer::Apply(const std::string& version, const std::string& platform) const {
  TRY_VOID(checkVersion(version));
  const fs::path staged = state("staged", version);
  std::error_code ec;
  if (!fs::exists(staged / ".complete", ec) || ec)
    return fail(fmt::format("velkran: Update {} ist nicht vollständig ausgepackt", version));

  std::vector<std::string> names;
  for (fs::directory_iterator it(staged, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return fail(fsError("readdir", staged, ec));
  std::sort(names.begin(), names.end());

  TRY_VOID(base::makeDirs(state("backup"), 0755));
  // Two applies within one second would share a backup folder and the second
  // would trip over the first one's items; the next free second is taken instead.
  fs::path backup;
  auto t = now();
  for (int i = 0;; i++) {
    backup = state("backup", backupStamp(t + std::chrono::seconds(i)));
    if (::mkdir(backup.c_str(), 0755) == 0) break;
    if (errno != EEXIST || i == 59) return fail(Error::errnoError("mkdir", backup.string(), errno));
  }

  struct Move {
    std::string name;
    bool hadOld;
  };
  std::vector<Move> moves;
  auto undo = [&] {
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
      (void)moveTree(Dir / it->name, staged / it->name);
      if (it->hadOld) (void)moveTree(backup / it->name, Dir / it->name);
    }
  };
  for (const auto& n : names) {
    // The marker and a state folder in the package are ours, not the game's.
    if (n == ".complete" || n == ".velkran-update") continue;
    struct stat st;
    bool hadOld = ::lstat((Dir / n).c_str(), &st) == 0;
    if (hadOld) {
      if (auto r = moveTree(Dir / n, backup / n); !r) {
        undo();
        return fail(r.error().withText(
            fmt::format("velkran: {} lässt sich nicht ersetzen (läuft das Spiel noch?): {}", n, r.error().message())));
      }
    }
    if (auto r = moveTree(staged / n, Dir / n); !r) {
      if (hadOld) (void)moveTree(backup / n, Dir / n);
      undo();
      return fail(r.error().withText(fmt::format("velkran: {} lässt sich nicht einspielen: {}", n, r.error().message())));
    }
    moves.push_back({n, hadOld});
  }

  Installed rec{version, platform, base::rfc3339LocalNano(now())};
  TRY_VOID(base::writeFileAtomic(state("installed.json"), base::dumpIndented(base::toJson(rec)), 0644,
                                 ".installed.json-"));
  fs::remove_all(staged, ec);
  cleanup(backup);
  return {};
}

std::string Installer::InstalledVersion() const {
  auto text = base::readFile(state("installed.json"));
  if (!text) return "";
  Installed rec;
  if (!base::decodeText(*text, rec)) return "";
  return rec.Version;
}

void Installer::cleanup(const fs::path& keep) const {
  std::error_code ec;
  std::vector<fs::path> old;
  for (fs::directory_iterator it(state("backup"), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().lexically_normal() != keep.lexically_normal()) old.push_back(it->path());
  for (const auto& p : old) fs::remove_all(p, ec);
  fs::remove_all(state("downloads"), ec);
}

}  // namespace install
