#include "install/digests.h"

#include <xxhash.h>
#ifdef VELKRAN_XXH3_DISPATCH
// The library picks its widest vector code (AVX-512, AVX2 or SSE2) for this
// processor at the first call; its plain entry points use SSE2 only, which is a
// quarter of the speed on data in the cache.
#include <xxh_x86dispatch.h>
#endif

#include <fmt/format.h>

#include "base/files.h"
#include "base/state_file.h"
#include "install/safe_path.h"

namespace install {

struct Hasher::State {
  XXH3_state_t* s = XXH3_createState();
  ~State() { XXH3_freeState(s); }
};

Hasher::Hasher() : st_(std::make_unique<State>()) {
  if (!st_->s) throw std::bad_alloc();
  XXH3_64bits_reset(st_->s);
}
Hasher::~Hasher() = default;

void Hasher::update(std::span<const char> data) { XXH3_64bits_update(st_->s, data.data(), data.size()); }

std::string Hasher::hex() const { return fmt::format("{:016x}", XXH3_64bits_digest(st_->s)); }

void DigestSink::add(std::string rel, FileDigest d) {
  base::Lock lk(mu_);
  files_[std::move(rel)] = std::move(d);
}

FileDigests DigestSink::take(std::string version) {
  base::Lock lk(mu_);
  return FileDigests{std::move(version), std::exchange(files_, {})};
}

std::string digestsText(const FileDigests& d) { return base::dumpIndented(base::toJson(d)); }

base::Result<FileDigests> readDigests(const fs::path& path) {
  TRY(text, base::readFile(path));
  FileDigests d;
  TRY_VOID(base::decodeText(text, d));
  return d;
}

namespace {

// The file's digest, or nothing when it cannot be read as a plain file of the
// expected size. Every byte read counts for the progress.
base::Result<std::optional<std::string>> digestOf(const fs::path& path, int64_t size, const base::Context& ctx,
                                                  const std::function<void(int64_t)>& read) {
  using Maybe = std::optional<std::string>;
  // A link is never followed, and a named pipe never waited for.
  auto f = base::File::openRead(path, base::Links::refuse);
  if (!f) return Maybe();
  auto info = f->info();
  if (!info || info->type != base::FileInfo::Type::file || info->size != size) return Maybe();
  f->adviseSequential();
  static constexpr size_t kBuf = 256 * 1024;
  auto buf = std::make_unique<char[]>(kBuf);
  Hasher h;
  int64_t total = 0;
  for (;;) {
    if (ctx.done()) return base::fail(ctx.err().value_or(base::Error::canceled()));
    auto n = f->read(buf.get(), kBuf);
    if (!n) return Maybe();
    if (*n == 0) break;
    h.update(std::span<const char>(buf.get(), *n));
    total += static_cast<int64_t>(*n);
    read(static_cast<int64_t>(*n));
  }
  if (total != size) return Maybe();
  return Maybe(h.hex());
}

}  // namespace

base::Result<FolderCheck> CheckFolder(const fs::path& dir, const FileDigests& list, const base::Context& ctx,
                                      const std::function<void(int64_t, int64_t)>& progress) {
  int64_t total = 0, done = 0, told = 0;
  for (const auto& [rel, d] : list.Files) total += std::max<int64_t>(d.Size, 0);
  auto tell = [&](bool always) {
    // Often enough for a smooth bar, seldom enough not to flood the page.
    if (progress && (always || done - told >= (int64_t{8} << 20))) {
      told = done;
      progress(done, total);
    }
  };
  tell(true);
  FolderCheck out;
  const std::string root = unpack::cleanAbs(dir);
  for (const auto& [rel, d] : list.Files) {
    out.Files++;
    int64_t before = done;
    // A listed name that the unpacking would not have placed below the folder
    // cannot be one of ours: damaged.
    auto place = unpack::joinEntry(root, rel);
    std::optional<std::string> got;
    if (place && !place->rel.empty()) {
      TRY(r, digestOf(place->path, d.Size, ctx, [&](int64_t n) {
            done += n;
            tell(false);
          }));
      got = std::move(r);
    }
    if (!got || *got != d.XXH3) out.Bad.push_back(rel);
    // A file that was short or missing still counts as looked at.
    done = before + std::max<int64_t>(d.Size, 0);
    tell(false);
  }
  done = total;
  tell(true);
  return out;
}

}  // namespace install
