#include "install/installer.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/files.h"
#include "base/log.h"
#include "base/os_file.h"
#include "base/os_time.h"
#include "base/utf8_path.h"
#include "base/os_move.h"
#include "base/state_file.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "install/digests.h"
#include "install/extract.h"

namespace install {
namespace {

using base::Error;
using base::fail;
using base::Result;

// One element of a path below a folder of ours: nothing that could step out of it.
bool plainName(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

// The version names a folder below the state folder; callers pass checked release
// versions, and anything that could step out of that folder is refused here too.
Result<void> checkVersion(const std::string& v) {
  if (!plainName(v)) return fail("velkran: ungültige Version: " + base::quote(v));
  return {};
}

// Whether anything (a link too, followed or not) has that name.
bool present(const fs::path& p) {
  auto i = base::pathInfo(p);
  return i && i->type != base::FileInfo::Type::missing;
}

// Removes one file; a missing one is no error.
Result<void> removeIfThere(const fs::path& p) {
  if (auto r = base::removeFile(p); !r && !base::is(r.error(), base::Kind::not_found)) return r;
  return {};
}

Error fsError(std::string_view op, const fs::path& p, std::error_code ec) {
  return Error::sys(fmt::format("{} {}: {}", op, base::utf8(p), ec.message()), ec);
}

// Makes one item at `to` like the one at `from` (st): a link with the same
// target, a folder, or a copy of a regular file with the unpacking's modes.
Result<void> copyItem(const fs::path& from, const fs::path& to, fs::file_status st) {
  if (fs::is_symlink(st)) return base::copyItem(from, to, st);
  if (fs::is_directory(st)) return base::makeDirs(to, 0755);
  if (fs::is_regular_file(st)) return copyFile(from, to, filePerm(static_cast<mode_t>(st.permissions())));
  // A pipe or socket the game left behind cannot be carried over by copying.
  return fail(Error::plain("velkran: " + base::quote(base::utf8(from)) + " ist keine gewöhnliche Datei"));
}

std::string backupStamp(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  long offset = 0;
  base::localTimeOf(tt, tm, offset);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// The swap record, if there is one.
Result<std::optional<Swap>> readSwap(const Installer& in) {
  auto text = base::readFile(in.state("apply.json"));
  if (!text) {
    if (base::is(text.error(), base::Kind::not_found)) return std::optional<Swap>();
    return fail(text.error());
  }
  Swap j;
  TRY_VOID(base::decodeText(*text, j));
  return std::optional<Swap>(std::move(j));
}

// The end of an apply whose items are all in: the record (when asked for) and the
// removal of the staged version, older backups and downloads. The swap record
// stays until Settle, so that an end of the program before the caller's own
// steps after the apply lets it find the apply again.
// Moves every item of the backup's swapped folders that the version's list does
// not name and that the game folder lacks back into the game folder: the files
// the game wrote itself. Only for an apply of the installed version, whose list
// names every file of the old items too. Done again by Recover, it moves only
// what is still left; whatever cannot move stays in the backup and is logged.
void putBackOwn(const Installer& in, const Swap& j) {
  auto list = readDigests(in.state(kDigestsFile));
  if (!list || list->Version != j.Version) return;
  const fs::path backup = in.state("backup", j.Backup);
  std::vector<std::pair<fs::path, bool>> items;  // path below the backup, is a folder
  for (const auto& n : j.Names) {
    const fs::path name = base::pathFromUtf8(n);
    if (!plainName(n) || !present(backup / name)) continue;
    auto walked = base::walkTree(backup / name, [&](const fs::path&, const fs::path& rel, fs::file_status st) -> Result<void> {
      items.emplace_back(name / rel, fs::is_directory(st));
      return {};
    });
    if (!walked) base::logLine("Spieldateien aus der Sicherung nicht zurückgeholt: " + walked.error().message());
  }
  for (const auto& [rel, folder] : items) {
    fs::path to = (in.Dir / rel).lexically_normal();
    if (present(to)) continue;
    std::string key = base::utf8Generic(rel.lexically_normal());
    if (key.ends_with('/')) key.pop_back();
    if (!folder && list->Files.contains(key)) continue;
    auto moved = base::makeDirs(folder ? to : to.parent_path(), 0755);
    if (moved && !folder) moved = in.moveTree(backup / rel, to);
    if (!moved) base::logLine("Spieldatei aus der Sicherung nicht zurückgeholt: " + moved.error().message());
  }
}

// A failed clean-up does not undo the apply; what it leaves, the next one removes.
Result<void> finishApply(const Installer& in, const Swap& j, bool record) {
  // The list goes first: once the record names the version, its list is in place.
  const fs::path list = in.state("staged", j.Version, kStagedDigests), kept = in.state(kDigestsFile);
  if (present(list)) TRY_VOID(base::replaceFile(list, kept));
  if (j.KeepOwn) putBackOwn(in, j);
  if (record) {
    Installed rec{j.Version, j.Platform, base::rfc3339LocalNano(in.now())};
    TRY_VOID(base::writeFileAtomic(in.state("installed.json"), base::dumpIndented(base::toJson(rec)), 0644,
                                   ".installed.json-"));
  }
  auto logged = [](const Result<void>& r) {
    if (!r) base::logLine("Aufräumen nach dem Einspielen fehlgeschlagen: " + r.error().message());
  };
  logged(in.removeTree(in.state("staged", j.Version)));
  logged(in.cleanup(in.state("backup", j.Backup)));
  return {};
}

// Recover before new work; an earlier apply that is in but whose caller's steps
// after it never ran is settled, since the work about to run ends with its own.
Result<void> recoverAndSettle(const Installer& in) {
  TRY(found, in.Recover());
  if (found) TRY_VOID(in.Settle());
  return {};
}

}  // namespace

Result<void> moveTree(const fs::path& src, const fs::path& dst, const RemoveFunc& remove) {
  return base::moveItem(src, dst, remove, copyItem);
}

std::string DefaultStateDir(const std::string&) { return ""; }

Result<void> Installer::Writable() const {
  fs::path dir = state();
  TRY_VOID(base::makeDirs(dir, 0755));
  thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path probe;
  Result<base::File> f = fail(Error::plain("velkran: keine Probedatei"));
  for (int attempt = 0; attempt < 10 && !f; attempt++) {
    probe = dir / fmt::format("probe-{:016x}", rng());
    f = base::File::createNew(probe, 0600);
    if (!f && !base::is(f.error(), base::Kind::exists)) break;
  }
  if (!f) return fail(f.error());
  auto closed = f->close();
  auto removed = base::removeFile(probe);
  if (!closed) return closed;
  return removed;
}

Result<std::optional<Swap>> Installer::Recover() const {
  const fs::path journal = state("apply.json");
  TRY(found, readSwap(*this));
  if (!found) return found;
  Swap& j = *found;
  TRY_VOID(checkVersion(j.Version));
  if (!plainName(j.Backup)) return fail("velkran: ungültiger Sicherungsordner: " + base::quote(j.Backup));
  if (j.Applied) {
    TRY_VOID(finishApply(*this, j, InstalledVersion() != j.Version));
    return found;
  }
  const fs::path staged = state("staged", j.Version), backup = state("backup", j.Backup);
  // The same steps as the undo of a failed swap, each taken only where the item
  // shows it is due, so that an end in the middle of this is put right next time.
  for (auto it = j.Names.rbegin(); it != j.Names.rend(); ++it) {
    const std::string& n = *it;
    if (!plainName(n)) return fail("velkran: ungültiger Name: " + base::quote(n));
    const fs::path name = base::pathFromUtf8(n);
    if (!present(staged / name) && present(Dir / name)) TRY_VOID(moveTree(Dir / name, staged / name));
    if (present(backup / name)) TRY_VOID(moveTree(backup / name, Dir / name));
  }
  std::error_code ignored;
  fs::remove(backup, ignored);  // only when empty
  TRY_VOID(removeIfThere(journal));
  return std::optional<Swap>();
}

Result<void> Installer::Settle() const {
  TRY(found, readSwap(*this));
  if (!found || !found->Applied) return {};
  return removeIfThere(state("apply.json"));
}

Result<fs::path> Installer::Stage(const fs::path& pkg, const std::string& version) const {
  TRY_VOID(checkVersion(version));
  TRY_VOID(recoverAndSettle(*this));
  fs::path dir = state("staged", version);
  TRY_VOID(removeTree(dir));
  TRY_VOID(base::makeDirs(dir, 0755));
  DigestSink digests;
  ExtractOptions opt;
  opt.digests = &digests;
  auto r = Extract(pkg, dir, opt);
  if (r) r = base::writeFileAtomic(dir / kStagedDigests, digestsText(digests.take(version)), 0644, ".files.json-");
  if (!r) return fail(base::withCleanup(r.error(), removeTree(dir)));
  return dir;
}

Result<void> Installer::MarkComplete(const std::string& version) const {
  TRY_VOID(checkVersion(version));
  return base::writeFileAtomic(state("staged", version, ".complete"), version + "\n", 0644, ".complete-");
}

Result<void> Installer::Apply(const std::string& version, const std::string& platform) const {
  TRY_VOID(checkVersion(version));
  TRY_VOID(recoverAndSettle(*this));
  const fs::path staged = state("staged", version);
  std::error_code ec;
  if (!fs::exists(staged / ".complete", ec) || ec)
    return fail(fmt::format("velkran: Update {} ist nicht vollständig ausgepackt", version));

  std::vector<std::string> names;
  for (fs::directory_iterator it(staged, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(base::utf8(it->path().filename()));
  if (ec) return fail(fsError("readdir", staged, ec));
  std::sort(names.begin(), names.end());
  // The marker and a state folder in the package are ours, not the game's.
  std::erase_if(names, [](const std::string& n) {
    return n == ".complete" || n == ".velkran-update" || n == kStagedDigests;
  });

  TRY_VOID(base::makeDirs(state("backup"), 0755));
  // Two applies within one second would share a backup folder and the second
  // would trip over the first one's items; the next free second is taken instead.
  fs::path backup;
  auto t = now();
  for (int i = 0;; i++) {
    backup = state("backup", backupStamp(t + std::chrono::seconds(i)));
    if (fs::create_directory(backup, ec)) break;
    if (!ec) ec = std::make_error_code(std::errc::file_exists);  // there already
    if (ec != std::errc::file_exists || i == 59) return fail(fsError("mkdir", backup, ec));
  }

  // From here until the last item is in, an end of the program leaves a mix of
  // both versions; the record lets Recover put the old one back.
  const fs::path journal = state("apply.json");
  Swap j{version, platform, base::utf8(backup.filename()), names};
  j.KeepOwn = InstalledVersion() == version && present(staged / kStagedDigests);
  TRY_VOID(base::writeFileAtomic(journal, base::dumpIndented(base::toJson(j)), 0644, ".apply.json-"));

  struct Move {
    std::string name;
    bool hadOld;
  };
  std::vector<Move> moves;
  // Puts every earlier swap back; the first failure, if any, is its result.
  auto undo = [&]() -> Result<void> {
    Result<void> first;
    auto keep = [&first](Result<void> r) {
      if (!r && first) first = std::move(r);
    };
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
      const fs::path name = base::pathFromUtf8(it->name);
      keep(moveTree(Dir / name, staged / name));
      if (it->hadOld) keep(moveTree(backup / name, Dir / name));
    }
    // Whatever was left undone stays recorded for Recover.
    if (first) keep(base::removeFile(journal));
    return first;
  };
  for (const auto& n : names) {
    const fs::path name = base::pathFromUtf8(n);
    bool hadOld = present(Dir / name);
    if (hadOld) {
      if (auto r = moveTree(Dir / name, backup / name); !r) {
        auto undone = undo();
        return fail(base::withCleanup(
            r.error().withText(fmt::format("velkran: {} lässt sich nicht ersetzen (läuft das Spiel noch?): {}", n,
                                           r.error().message())),
            undone));
      }
    }
    if (auto r = moveTree(staged / name, Dir / name); !r) {
      Result<void> back;
      if (hadOld) back = moveTree(backup / name, Dir / name);
      auto undone = undo();
      return fail(base::withCleanup(
          base::withCleanup(
              r.error().withText(fmt::format("velkran: {} lässt sich nicht einspielen: {}", n, r.error().message())),
              back),
          undone));
    }
    moves.push_back({n, hadOld});
  }
  // Every item is in: the new version is whole, and from here on Recover finishes
  // the apply instead of undoing it.
  j.Applied = true;
  if (auto r = base::writeFileAtomic(journal, base::dumpIndented(base::toJson(j)), 0644, ".apply.json-"); !r)
    return fail(base::withCleanup(r.error(), undo()));
  return finishApply(*this, j, true);
}

std::string Installer::InstalledVersion() const {
  auto text = base::readFile(state("installed.json"));
  if (!text) return "";
  Installed rec;
  if (!base::decodeText(*text, rec)) return "";
  return rec.Version;
}

Result<void> Installer::cleanup(const fs::path& keep) const {
  std::error_code ec;
  std::vector<fs::path> old;
  for (fs::directory_iterator it(state("backup"), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().lexically_normal() != keep.lexically_normal()) old.push_back(it->path());
  old.push_back(state("downloads"));
  std::vector<std::string> failed;
  for (const auto& p : old)
    if (auto r = removeTree(p); !r) failed.push_back(r.error().message());
  if (failed.empty()) return {};
  return fail(fmt::format("{}", fmt::join(failed, "; ")));
}

}  // namespace install
