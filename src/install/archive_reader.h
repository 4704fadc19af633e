// The archive reader's side of the unpacking: names kept as bytes, the reader's
// errors, entry data as a Source, and a ZIP reader that can seek.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <archive.h>
#include <archive_entry.h>

#include "base/error.h"
#include "install/extract.h"

namespace install::unpack {

using base::Error;
using base::fail;
using base::Result;

// Archive member names and link targets as UTF-8, as the package holds them.
// POSIX: libarchive turns the UTF-8 of pax records and flagged ZIP names into the
// current locale's charset and mangles whatever the "C" locale cannot hold; a
// UTF-8 locale for this thread keeps them as they are. libarchive looks the
// charset up once per archive, so this must be in place before the reader is
// made. Windows: the names are read through libarchive's UTF-16 calls, and names
// without a charset of their own are taken as UTF-8 (openArchiveFile); nothing to
// do here.
class Utf8Names {
 public:
  Utf8Names();
  ~Utf8Names();
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  void* loc_ = nullptr;
  void* old_ = nullptr;
};

// Opens the package file for reading, by its path as the system names it, once
// the format is chosen. Names in its headers that say nothing of their charset
// are UTF-8 (on Windows set here; elsewhere the locale of Utf8Names says so).
int openArchiveFile(struct archive* a, const fs::path& pkg, size_t block);

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveDeleter>;

// The reader's own error, unchanged; a system error keeps its code. Warnings
// count as errors too: libarchive warns, for example, when it gives up on a run of
// special tar headers and hands out an entry without a name.
Error archiveError(struct archive* a);

// Entry data straight from the reader's buffers. Holes of sparse entries come
// out as zeros.
class ArchiveSource : public Source {
 public:
  explicit ArchiveSource(struct archive* a) : a_(a) {}

  Result<std::span<const char>> next() override;

 private:
  struct archive* a_;
  std::span<const char> pending_;
  int64_t pendingOffset_ = 0;
  int64_t pos_ = 0;
  bool done_ = false;
};

// The stored name, "" when there is none.
std::string entryName(struct archive_entry* e);
// The stored link target, "" when there is none.
std::string entryLinkTarget(struct archive_entry* e);

// A ZIP reader that reads the package in blocks of the given size.
Result<ArchivePtr> openZip(const fs::path& pkg, size_t block);

}  // namespace install::unpack
