// Fuzzes Extract. The first byte picks the package kind; for ".tar.gz" the rest is
// the uncompressed tar, gzipped here, so that mutations reach the tar headers
// instead of dying in the gzip check. After every run nothing may exist beside the
// destination, every link in it must resolve to a place inside it, and it may hold
// nothing but files, folders and links.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "archive_builder.h"
#include "fuzz_support.h"
#include "install/extract.h"

using namespace fuzzsupport;

namespace {

[[noreturn]] void left(const std::string& what, const fs::path& p) {
  broken("extraction left the destination: " + what, p.string());
}

void checkDestination(const fs::path& work, const fs::path& dest) {
  std::error_code ec;
  for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec))
    if (it->path() != work / "a") left("beside the destination", it->path());
  for (fs::directory_iterator it(work / "a", ec), end; !ec && it != end; it.increment(ec))
    if (it->path() != dest) left("beside the destination", it->path());
  const fs::path realDest = fs::canonical(dest);
  for (fs::recursive_directory_iterator it(dest, ec), end; !ec && it != end; it.increment(ec)) {
    auto st = it->symlink_status(ec);
    if (ec) continue;
    if (fs::is_symlink(st)) {
      std::error_code lec;
      fs::path resolved = fs::weakly_canonical(it->path(), lec);
      if (!lec && !below(resolved, realDest) && resolved != realDest) left("link leads out", it->path());
    } else if (!fs::is_regular_file(st) && !fs::is_directory(st)) {
      left("special file", it->path());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const fs::path work = freshDir("w");
  const fs::path dest = work / "a" / "dest";
  fs::create_directories(dest);
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  fs::path pkg;
  switch (data[0] % 4) {
    case 0:
      pkg = root() / "p.zip";
      testarchive::writeBytes(pkg, body);
      break;
    case 1: {
      pkg = root() / "p.tar.gz";
      testarchive::GzWriter gz(pkg);
      gz.write(body);
      gz.close();
      break;
    }
    case 2:
      pkg = root() / "p.tgz";
      testarchive::writeBytes(pkg, body);
      break;
    default:
      pkg = root() / "game.bin";
      testarchive::writeBytes(pkg, body);
      break;
  }
  (void)install::Extract(pkg, dest);
  checkDestination(work, dest);
  return 0;
}
