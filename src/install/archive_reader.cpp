#include "install/archive_reader.h"

#include <algorithm>
#include <array>
#include <system_error>

namespace install::unpack {

Error archiveError(struct archive* a) {
  const char* msg = archive_error_string(a);
  std::string text = msg ? msg : "archive: unbekannter Fehler";
  // Some of its messages end in a line break, which has no place in the page.
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  int err = archive_errno(a);
  if (err > 0) return Error::sys(std::move(text), std::error_code(err, std::generic_category()));
  return Error::plain(std::move(text));
}

Result<std::span<const char>> ArchiveSource::next() {
  while (pending_.empty() && pendingOffset_ <= pos_) {
    if (done_) return std::span<const char>{};
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a_, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) {
      done_ = true;
      return std::span<const char>{};
    }
    if (r != ARCHIVE_OK) return fail(archiveError(a_));
    pending_ = {static_cast<const char*>(buf), size};
    pendingOffset_ = offset;
  }
  if (pendingOffset_ > pos_) {
    static const std::array<char, 65536> zeros{};
    auto n = static_cast<size_t>(std::min<int64_t>(pendingOffset_ - pos_, zeros.size()));
    pos_ += static_cast<int64_t>(n);
    return std::span<const char>(zeros.data(), n);
  }
  auto out = pending_;
  pending_ = {};
  pos_ += static_cast<int64_t>(out.size());
  return out;
}

Result<ArchivePtr> openZip(const fs::path& pkg, size_t block) {
  ArchivePtr a(archive_read_new());
  if (!a) return fail(Error::plain("velkran: kein Speicher für den ZIP-Leser"));
  archive_read_support_format_zip_seekable(a.get());
  if (openArchiveFile(a.get(), pkg, block) != ARCHIVE_OK) return fail(archiveError(a.get()));
  return a;
}

}  // namespace install::unpack
