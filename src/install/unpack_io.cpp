#include "install/unpack_io.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>

#include "base/files.h"
#include "base/state_file.h"
#include "base/text.h"

namespace install {
namespace unpack {
namespace {

class FdSource : public Source {
 public:
  FdSource(int fd, const fs::path& path) : fd_(fd), path_(path), buf_(new char[kBuf]) {}

  Result<std::span<const char>> next() override {
    for (;;) {
      ssize_t n = ::read(fd_, buf_.get(), kBuf);
      if (n >= 0) return std::span<const char>(buf_.get(), static_cast<size_t>(n));
      if (errno != EINTR) return fail(Error::errnoError("read", path_.string(), errno));
    }
  }

 private:
  static constexpr size_t kBuf = 256 * 1024;
  int fd_;
  const fs::path& path_;
  std::unique_ptr<char[]> buf_;
};

}  // namespace

Result<std::span<const char>> WatchedSource::next() {
  if (cancel_.set()) return fail(cancel_.error());
  // This entry's own result does not matter any more; the text is never shown.
  if (first_ && first_->before(index_)) return fail(Error::canceled());
  TRY(piece, in_.next());
  if (read_) progress_.reach(archive_filter_bytes(read_, -1));
  else progress_.add(static_cast<int64_t>(piece.size()));
  if (reportHere_) progress_.report();
  return piece;
}

Result<base::Fd> createFile(const fs::path& path, mode_t perm) {
  TRY_VOID(base::makeDirs(path.parent_path(), 0755));
  base::Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
  if (!f.valid()) return fail(Error::errnoError("open", path.string(), errno));
  return f;
}

Result<void> fillFile(base::Fd f, const fs::path& path, Source& src, int64_t size, DigestSink* sink,
                      std::string_view rel) {
  std::optional<Hasher> hash;
  if (sink) hash.emplace();
  std::optional<Error> err;
  int64_t copied = 0;
  bool overlong = false;
  while (!err) {
    auto piece = src.next();
    if (!piece) {
      err = piece.error();
      break;
    }
    if (piece->empty()) break;
    if (static_cast<int64_t>(piece->size()) > size - copied) {
      // The entry runs past its declared size: stop here instead of reading it to
      // its end, however long it claims to be.
      overlong = true;
      break;
    }
    // Hashed before the write, while the piece is still in the processor's cache
    // from its decompression; the write's copy would push it out.
    if (hash) hash->update(*piece);
    if (auto w = base::writeAll(f.get(), std::string_view(piece->data(), piece->size()), path.string()); !w)
      err = w.error();
    else
      copied += static_cast<int64_t>(piece->size());
  }
  if (auto c = f.close(path.string()); !c && !err) err = c.error();
  if (!err && (overlong || copied != size))
    err = Error::plain("velkran: Datei im Paket hat die falsche Größe: " + path.filename().string());
  if (err) {
    // A cut-off file must not pass for a whole one.
    Result<void> removed;
    if (::unlink(path.c_str()) != 0) removed = fail(Error::errnoError("remove", path.string(), errno));
    return fail(base::withCleanup(std::move(*err), removed));
  }
  if (sink) sink->add(std::string(rel), FileDigest{copied, hash->hex()});
  return {};
}

Result<void> copyWatched(const fs::path& src, const fs::path& dst, mode_t perm, const CancelFlag* cancel,
                         const std::function<void(int64_t, int64_t)>* report, DigestSink* sink) {
  // Non-blocking so that a named pipe cannot stall the open; cleared once the
  // file is known to be a regular one.
  base::Fd in(::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return fail(Error::errnoError("open", src.string(), errno));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return fail(Error::errnoError("stat", src.string(), errno));
  if (!S_ISREG(st.st_mode))
    return fail(Error::plain("velkran: " + base::quote(src.string()) + " ist keine gewöhnliche Datei"));
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
  FdSource source(in.get(), src);
  TRY(out, createFile(dst, perm));
  const std::string rel = dst.filename().string();
  if (!cancel) return fillFile(std::move(out), dst, source, st.st_size, sink, rel);
  Progress progress(*report, st.st_size);
  WatchedSource watched(source, *cancel, progress);
  TRY_VOID(fillFile(std::move(out), dst, watched.reportHere(), st.st_size, sink, rel));
  progress.report();
  return {};
}

}  // namespace unpack

using base::Result;
using unpack::copyWatched;
using unpack::createFile;
using unpack::fillFile;

mode_t filePerm(mode_t mode) { return (mode & 0111) ? 0755 : 0644; }

Result<void> writeFile(const fs::path& path, Source& src, int64_t size, mode_t perm) {
  TRY(f, createFile(path, perm));
  return fillFile(std::move(f), path, src, size);
}

Result<void> copyFile(const fs::path& src, const fs::path& dst, mode_t perm) {
  return copyWatched(src, dst, perm, nullptr, nullptr);
}

}  // namespace install
