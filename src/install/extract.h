// Safe unpacking of game packages: ZIP, gzip-compressed tar, or a single file.
// Packages come from the network, so nothing may land outside the destination,
// and no entry may exhaust the disk beyond the declared limits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/context.h"
#include "base/error.h"
#include "install/safe_path.h"

namespace install {

namespace fs = std::filesystem;

class DigestSink;

// A ZIP archive is refused before anything is written when its directory holds more.
inline constexpr int64_t kMaxZipEntries = 200'000;
// A tar archive is refused when an entry is read after this many.
inline constexpr int64_t kMaxTarEntries = 200'001;
// Running total of declared sizes.
inline constexpr int64_t kMaxUnpackedBytes = 34'359'738'368;  // 32 GiB
// A ZIP link's target is at most this long.
inline constexpr size_t kMaxZipLinkTarget = 4096;

// A ZIP's files are written by at most this many threads.
inline constexpr int kMaxUnpackThreads = 4;

struct ExtractOptions {
  // Its end stops the unpacking with the context's error.
  base::Context ctx;
  // Told on the calling thread how far the unpacking is: done never decreases and
  // never passes total, and a successful unpacking ends with done == total. A ZIP
  // counts declared unpacked bytes, a tar.gz the package bytes read, a single file
  // its bytes.
  std::function<void(int64_t done, int64_t total)> progress;
  // Threads that write a ZIP's files: 0 picks by the cores and the package's size,
  // 1 unpacks on the calling thread alone.
  int workers = 0;
  // Gets each regular file's size and digest, taken as its data is written.
  DigestSink* digests = nullptr;
};

// Unpacks the package into dest, an empty folder that exists. The kind follows
// the file name: ".zip", ".tar.gz" or ".tgz"; anything else is a single-file
// package copied under its own name with 0755. On failure, whatever was written
// stays for the caller to remove.
[[nodiscard]] base::Result<void> Extract(const fs::path& pkg, const fs::path& dest, const ExtractOptions& opt = {});
[[nodiscard]] base::Result<void> extractZip(const fs::path& pkg, const fs::path& dest, const ExtractOptions& opt = {});
[[nodiscard]] base::Result<void> extractTarGz(const fs::path& pkg, const fs::path& dest,
                                              const ExtractOptions& opt = {});

// 0755 when any execute bit is set, else 0644.
mode_t filePerm(mode_t mode);

// Where entry data comes from: next() hands out the following piece, empty at the
// end. The view stays valid until the next call.
class Source {
 public:
  virtual ~Source() = default;
  [[nodiscard]] virtual base::Result<std::span<const char>> next() = 0;
};

// Creates path (never over an existing item) with its missing folders and copies
// the source into it. Data that ends early or runs past size is refused with
// "velkran: Datei im Paket hat die falsche Größe: %s"; reading stops one byte after
// size, so an overlong entry costs at most one extra piece. A file that could not
// be written whole is removed again.
[[nodiscard]] base::Result<void> writeFile(const fs::path& path, Source& src, int64_t size, mode_t perm);
// Copies a regular file to a destination that must not exist yet.
[[nodiscard]] base::Result<void> copyFile(const fs::path& src, const fs::path& dst, mode_t perm);

}  // namespace install
