// Archive names on Windows: through libarchive's UTF-8 calls, since its plain
// ones give the ANSI code page; the package opened by its UTF-16 path.
#include "install/archive_reader.h"

namespace install::unpack {

Utf8Names::Utf8Names() {}
Utf8Names::~Utf8Names() {}

void namesAsUtf8(struct archive* a) {
  // Raw tar names and ZIP names without the UTF-8 flag: the packages' tools
  // write UTF-8, as the POSIX build reads them.
  archive_read_set_format_option(a, nullptr, "hdrcharset", "UTF-8");
}

int openArchiveFile(struct archive* a, const fs::path& pkg, size_t block) {
  return archive_read_open_filename_w(a, pkg.c_str(), block);
}

std::string entryName(struct archive_entry* e) {
  const char* n = archive_entry_pathname_utf8(e);
  return n ? n : "";
}

std::string entryLinkTarget(struct archive_entry* e) {
  const char* t = archive_entry_symlink_utf8(e);
  return t ? t : "";
}

}  // namespace install::unpack
