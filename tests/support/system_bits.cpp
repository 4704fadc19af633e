/*
 * Finds a second volume by trying: a probe file is renamed from the given folder to each candidate
 * root, and only a rename reported as crossing volumes settles it.
 */
#include "support/system_bits.h"

#include <string>

#include "base/os_file.h"
#include "base/os_move.h"
#include "base/utf8_path.h"
#include "support/tempdir.h"

namespace testsupport {

namespace fs = std::filesystem;

fs::path otherVolume(const fs::path& here) {
  for (const char* root : {"S:\\", "T:\\", "/dev/shm"}) {
    auto info = base::pathInfo(base::pathFromUtf8(root));
    if (!info || info->type != base::FileInfo::Type::folder) continue;
    fs::path probe = here / "probe-volume";
    writeText(probe, "p");
    fs::path there = base::pathFromUtf8(root) / base::pathFromUtf8("velkran-test-" + base::utf8(here.filename()) + "-ä");
    auto renamed = base::renameItem(probe, there);
    if (renamed && *renamed == base::Renamed::otherVolume) {
      fs::remove(probe);
      fs::create_directories(there);
      return there;
    }
    // After a rename within one volume the probe lies at there; after a failed one it is still in
    // here.
    if (renamed) fs::remove(there);
    else fs::remove(probe);
  }
  return {};
}

}  // namespace testsupport
