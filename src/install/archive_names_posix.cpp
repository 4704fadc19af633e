// Archive names on POSIX: the bytes as stored, kept by a UTF-8 locale.
#include <locale.h>

#include "install/archive_reader.h"

namespace install::unpack {

Utf8Names::Utf8Names() {
  locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  if (!loc) return;
  loc_ = loc;
  old_ = ::uselocale(loc);
}

Utf8Names::~Utf8Names() {
  if (!loc_) return;
  ::uselocale(static_cast<locale_t>(old_));
  ::freelocale(static_cast<locale_t>(loc_));
}

int openArchiveFile(struct archive* a, const fs::path& pkg, size_t block) {
  return archive_read_open_filename(a, pkg.c_str(), block);
}

std::string entryName(struct archive_entry* e) {
  const char* n = archive_entry_pathname(e);
  return n ? n : "";
}

std::string entryLinkTarget(struct archive_entry* e) {
  const char* t = archive_entry_symlink(e);
  return t ? t : "";
}

}  // namespace install::unpack
