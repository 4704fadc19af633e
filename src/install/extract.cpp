/*
 * Unpacks a package into a folder, choosing by the end of its file name between ZIP,
 * gzip-compressed tar and a plain copy. Both archive forms walk the headers in order on the
 * calling thread and send entries through an Unpacker, which adds up declared sizes, turns names
 * into places below the destination and remembers the links. A ZIP is read twice: a census gives
 * the entry check, the progress total and the choice of threads, then a second pass creates the
 * items and may leave file data to a pool. A tar is written in a single pass.
 */
#include "install/extract.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>

#include <archive.h>
#include <archive_entry.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/utf8_path.h"
#include "base/state_file.h"
#include "base/text.h"
#include "install/archive_reader.h"
#include "install/safe_path.h"
#include "install/unpack_io.h"
#include "install/zip_pool.h"

namespace install {
namespace {

using namespace unpack;

Error badType(std::string_view name) {
  return Error::plain("velkran: unzulässiger Dateityp im Paket: " + base::quote(name));
}
Error tooMany() { return Error::plain("velkran: Paket hat zu viele Dateien"); }
Error tooBig() { return Error::plain("velkran: Paket ist ausgepackt zu groß"); }

Result<void> makeLink(const Target& t, std::string_view target) {
  // An archive need not list a folder before the link inside it.
  TRY_VOID(base::makeDirs(t.path.parent_path(), 0755));
  return base::makeLink(t.path, target);
}

// The common tail of both unpackers once the entry's place is known.
class Unpacker {
 public:
  explicit Unpacker(const fs::path& dest) : dest_(cleanAbs(dest)) {}

  Result<Target> join(std::string_view name) {
    TRY(t, joinEntry(dest_, name));
    // Writing below a link would land wherever the link points. Only links from earlier entries
    // are known here, so entries must be joined in the archive's order.
    if (guard_.belowLink(t.rel)) return fail(badPath(name));
    return t;
  }

  Result<void> addSize(int64_t size) {
    // Subtracting from the limit cannot overflow, as total_ stays between 0 and the limit, while
    // adding a huge declared size could. With 100 bytes left, a size of 100 passes and 101 is
    // refused, leaving total_ as it was.
    if (size < 0 || size > kMaxUnpackedBytes - total_) return fail(tooBig());
    total_ += size;
    return {};
  }

  Result<void> folder(const Target& t) { return base::makeDirs(t.path, 0755); }

  // The target as the system will follow it: on Windows a backslash separates too.
  Result<void> link(const Target& t, std::string_view stored) {
    const std::string target = base::hostSlashes(stored);
    TRY_VOID(checkLink(base::pathFromUtf8(dest_), t.path, target));
    // The guard learns of the link before it is made, and a failed check leaves nothing on disk.
    TRY_VOID(guard_.add(t.rel, target));
    return makeLink(t, target);
  }

 private:
  std::string dest_;
  LinkGuard guard_;
  int64_t total_ = 0;
};

// ---- ZIP ----

struct ZipCensus {
  int64_t entries = 0;
  int64_t files = 0;
  int64_t bytes = 0;  // declared, at most one past the limit
};

// The directory is counted in a pass of its own so that an oversized archive
// writes nothing. Small reads: only the headers are visited.
Result<ZipCensus> censusZip(const fs::path& pkg) {
  TRY(a, openZip(pkg, 4096));
  ZipCensus c;
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail(archiveError(a.get()));
    if (++c.entries > kMaxZipEntries) return fail(tooMany());
    if (archive_entry_filetype(e) == AE_IFREG) c.files++;
    // Both the single size and the sum are cut to one past the limit, so the addition handles at
    // most twice that and cannot overflow, whatever sizes the headers declare.
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0)
      c.bytes = std::min(c.bytes + std::min(archive_entry_size(e), kMaxUnpackedBytes + 1), kMaxUnpackedBytes + 1);
  }
  return c;
}

// One entry in the archive's order; a regular file is written at once (no pool)
// or made and handed to the pool.
Result<void> zipEntry(struct archive* a, struct archive_entry* e, int64_t index, Unpacker& u, ZipPool* pool,
                      const CancelFlag& cancel, Progress& progress, DigestSink* digests) {
  std::string name = entryName(e);
  int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
  // Size and place are checked before the switch, so a refused entry creates nothing.
  TRY_VOID(u.addSize(size));
  TRY(t, u.join(name));
  if (archive_entry_hardlink(e)) return fail(badType(name));
  switch (archive_entry_filetype(e)) {
    case AE_IFDIR:
      TRY_VOID(u.folder(t));
      // The census counts the declared size of folders and links too, so it is added here or done
      // would fall short of total.
      progress.add(size);
      return {};
    case AE_IFLNK: {
      std::string target = entryLinkTarget(e);
      TRY_VOID(u.link(t, std::string_view(target).substr(0, kMaxZipLinkTarget)));
      progress.add(size);
      return {};
    }
    case AE_IFREG: {
      TRY(f, createFile(t.path, filePerm(archive_entry_perm(e))));
      // The file already exists at this point, made in the archive's order; only its data is left
      // to the pool. Success here therefore does not mean that the file is written. The index ties
      // a later failure to this entry, and t is spent after the push.
      if (pool) {
        pool->push(
            {.index = index, .file = std::move(f), .path = std::move(t.path), .size = size, .rel = std::move(t.rel)});
        return {};
      }
      // Without a pool the data comes from the reader's current entry, so it must be used up
      // before the next header is read.
      ArchiveSource data(a);
      WatchedSource src(data, cancel, progress);
      return fillFile(std::move(f), t.path, src.reportHere(), size, digests, t.rel);
    }
    default:
      return fail(badType(name));
  }
}

}  // namespace

Result<void> extractZip(const fs::path& pkg, const fs::path& dest, const ExtractOptions& opt) {
  Utf8Names names;
  TRY(census, censusZip(pkg));
  CancelFlag cancel(opt.ctx);
  Progress progress(opt.progress, census.bytes);
  int workers = opt.workers;
  // Threads pay off only where there is data to move.
  if (workers <= 0) workers = census.files < 2 || census.bytes < (int64_t{1} << 20) ? 1 : coresToUse();
  FirstError first;
  // Declared after cancel, first and progress, which it is given, so that an early return destroys
  // it before them.
  std::optional<ZipPool> pool;
  if (workers > 1) {
    pool.emplace(pkg, workers, cancel, first, progress, opt.digests);
    // A pool without threads is dropped; the files are then written here, with the larger read
    // block.
    if (pool->threads() == 0) pool.reset();
  }
  {
    // With a pool this reader only visits the headers.
    auto a = openZip(pkg, pool ? 4096 : ZipPool::kDataBlock);
    if (!a) return fail(a.error());
    Unpacker u(dest);
    // There is no break after a failed entry: its error is recorded under i, and before() ends the
    // loop at the next number. Files of earlier entries may still be in the pool then and can fail
    // too.
    for (int64_t i = 0; !first.before(i); i++) {
      if (cancel.set()) {
        first.record(i, cancel.error());
        break;
      }
      progress.report();
      struct archive_entry* e = nullptr;
      int r = archive_read_next_header(a->get(), &e);
      if (r == ARCHIVE_EOF) break;
      auto done = r == ARCHIVE_OK ? zipEntry(a->get(), e, i, u, pool ? &*pool : nullptr, cancel, progress, opt.digests)
                                  : fail(archiveError(a->get()));
      if (!done) first.record(i, done.error());
    }
  }
  // The pool must finish before the error is taken, since its last files can still fail.
  if (pool) pool->finish();
  if (auto err = first.take()) return fail(std::move(*err));
  progress.report();
  return {};
}

Result<void> extractTarGz(const fs::path& pkg, const fs::path& dest, const ExtractOptions& opt) {
  Utf8Names names;
  ArchivePtr a(archive_read_new());
  if (!a) return fail(Error::plain("velkran: kein Speicher für den tar-Leser"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (openArchiveFile(a.get(), pkg, 256 * 1024) != ARCHIVE_OK) return fail(archiveError(a.get()));
  // libarchive reads an uncompressed tar just as well; a package that claims to be
  // gzip-compressed must be.
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
    return fail(Error::plain("velkran: Paket ist nicht gzip-komprimiert"));
  CancelFlag cancel(opt.ctx);
  std::error_code ec;
  auto pkgSize = static_cast<int64_t>(fs::file_size(pkg, ec));
  Progress progress(opt.progress, ec ? 0 : pkgSize);
  Unpacker u(dest);
  for (int64_t count = 0;; count++) {
    if (cancel.set()) return fail(cancel.error());
    // Filter -1 is the one nearest the file, so this counts compressed bytes, the same unit as
    // pkgSize.
    progress.reach(archive_filter_bytes(a.get(), -1));
    progress.report();
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail(archiveError(a.get()));
    // The count starts at 0, so 200,001 entries pass and the next one is refused. Skipped "./"
    // entries count as well.
    if (count >= kMaxTarEntries) return fail(tooMany());
    std::string stored = entryName(e);
    std::string_view name = stored;
    // This entry is the destination itself, which exists already. Otherwise one leading "./" is
    // dropped, so "./bin/game" is placed as "bin/game", while type errors still quote the stored
    // name.
    if (name == "./" || name == ".") continue;
    if (name.starts_with("./")) name.remove_prefix(2);
    TRY(t, u.join(name));
    // A hard link can carry a regular file's type, so the switch alone would not catch it.
    if (archive_entry_hardlink(e)) return fail(badType(stored));
    switch (archive_entry_filetype(e)) {
      case AE_IFREG: {
        int64_t size = archive_entry_size(e);
        // Unlike in a ZIP, only regular files add to the total here.
        TRY_VOID(u.addSize(size));
        ArchiveSource data(a.get());
        WatchedSource src(data, cancel, progress);
        TRY(f, createFile(t.path, filePerm(archive_entry_perm(e))));
        TRY_VOID(fillFile(std::move(f), t.path, src.countRead(a.get()).reportHere(), size, opt.digests, t.rel));
        break;
      }
      case AE_IFLNK: {
        TRY_VOID(u.link(t, entryLinkTarget(e)));
        break;
      }
      case AE_IFDIR:
        TRY_VOID(u.folder(t));
        break;
      default:
        return fail(badType(stored));
    }
  }
  // The reader can stop at the tar's end marker with package bytes left over, so the progress is
  // brought to its end by hand.
  progress.reach(pkgSize);
  progress.report();
  return {};
}

Result<void> Extract(const fs::path& pkg, const fs::path& dest, const ExtractOptions& opt) {
  // Case does not matter: "Game.TAR.GZ" is unpacked as a tar, while "game.gz" matches no ending
  // and is copied.
  std::string name = base::toLowerASCII(base::utf8(pkg.filename()));
  if (name.ends_with(".zip")) return extractZip(pkg, dest, opt);
  if (name.ends_with(".tar.gz") || name.ends_with(".tgz")) return extractTarGz(pkg, dest, opt);
  CancelFlag cancel(opt.ctx);
  // A context that has already ended is caught before the copy starts, so no file is made for it.
  if (cancel.set()) return fail(cancel.error());
  return copyWatched(pkg, dest / pkg.filename(), 0755, &cancel, &opt.progress, opt.digests);
}

}  // namespace install
