// Archive names on Windows: through libarchive's UTF-16 calls, since its plain
// ones give the ANSI code page; the package opened by its UTF-16 path.
#include "install/archive_reader.h"

#include "base/win32_text.h"

namespace install::unpack {

Utf8Names::Utf8Names() {}
Utf8Names::~Utf8Names() {}

int openArchiveFile(struct archive* a, const fs::path& pkg, size_t block) {
  // Raw tar names and ZIP names without the UTF-8 flag: the packages' tools
  // write UTF-8, as the POSIX build reads them.
  archive_read_set_format_option(a, nullptr, "hdrcharset", "UTF-8");
  return archive_read_open_filename_w(a, pkg.c_str(), block);
}

// libarchive keeps a name that it converted from the header's charset as UTF-16
// only, and its UTF-8 call converts from the code-page form alone: for such a name
// it gives nothing. The UTF-16 form is there for every name.
std::string entryName(struct archive_entry* e) {
  const wchar_t* n = archive_entry_pathname_w(e);
  return n ? base::win32::narrow(n) : "";
}

std::string entryLinkTarget(struct archive_entry* e) {
  const wchar_t* t = archive_entry_symlink_w(e);
  return t ? base::win32::narrow(t) : "";
}

}  // namespace install::unpack
