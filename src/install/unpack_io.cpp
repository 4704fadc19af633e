#include "install/unpack_io.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include <archive.h>

#include "base/files.h"
#include "base/state_file.h"
#include "base/text.h"
#include "base/utf8_path.h"

namespace install {
namespace unpack {
namespace {

class FileSource : public Source {
 public:
  explicit FileSource(base::File& f) : f_(f), buf_(new char[kBuf]) {}

  Result<std::span<const char>> next() override {
    TRY(n, f_.read(buf_.get(), kBuf));
    return std::span<const char>(buf_.get(), n);
  }

 private:
  static constexpr size_t kBuf = 256 * 1024;
  base::File& f_;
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

Result<base::File> createFile(const fs::path& path, mode_t perm) {
  TRY_VOID(base::makeDirs(path.parent_path(), 0755));
  // Exclusive: never over an existing item, and so never through a link.
  return base::File::createNew(path, perm);
}

Result<void> fillFile(base::File f, const fs::path& path, Source& src, int64_t size, DigestSink* sink,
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
    if (auto w = f.write(std::string_view(piece->data(), piece->size())); !w)
      err = w.error();
    else
      copied += static_cast<int64_t>(piece->size());
  }
  if (auto c = f.close(); !c && !err) err = c.error();
  if (!err && (overlong || copied != size))
    err = Error::plain("velkran: Datei im Paket hat die falsche Größe: " + base::utf8(path.filename()));
  if (err) {
    // A cut-off file must not pass for a whole one.
    return fail(base::withCleanup(std::move(*err), base::removeFile(path)));
  }
  if (sink) sink->add(std::string(rel), FileDigest{copied, hash->hex()});
  return {};
}

Result<void> copyWatched(const fs::path& src, const fs::path& dst, mode_t perm, const CancelFlag* cancel,
                         const std::function<void(int64_t, int64_t)>* report, DigestSink* sink) {
  // The open never waits for the writer of a named pipe; anything but a regular
  // file is refused before a byte is read.
  TRY(in, base::File::openRead(src, base::Links::follow));
  TRY(info, in.info());
  if (info.type != base::FileInfo::Type::file)
    return fail(Error::plain("velkran: " + base::quote(base::utf8(src)) + " ist keine gewöhnliche Datei"));
  FileSource source(in);
  TRY(out, createFile(dst, perm));
  const std::string rel = base::utf8(dst.filename());
  if (!cancel) return fillFile(std::move(out), dst, source, info.size, sink, rel);
  Progress progress(*report, info.size);
  WatchedSource watched(source, *cancel, progress);
  TRY_VOID(fillFile(std::move(out), dst, watched.reportHere(), info.size, sink, rel));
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
