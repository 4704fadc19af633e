// Fuzzes Extract. The first byte picks the package kind; for ".tar.gz" the rest is
// the uncompressed tar, gzipped here, so that mutations reach the tar headers
// instead of dying in the gzip check. After every run nothing may exist beside the
// destination, every link in it must resolve to a place inside it, and it may hold
// nothing but files, folders and links.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "archive_builder.h"
#include "install/extract.h"

namespace fs = std::filesystem;

namespace {

// The fuzz run's own folder, removed at exit. Kept on the heap so that it still
// exists when the exit handler runs.
const fs::path& root() {
  static const fs::path* r = [] {
    std::string tmpl = (fs::temp_directory_path() / "velkran-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    auto* p = new fs::path(tmpl);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root(), ec);
    });
    return p;
  }();
  return *r;
}

[[noreturn]] void broken(const std::string& what, const fs::path& p) {
  std::fprintf(stderr, "extraction left the destination: %s: %s\n", what.c_str(), p.c_str());
  std::abort();
}

bool inside(const fs::path& p, const fs::path& dir) {
  auto rel = p.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

void checkDestination(const fs::path& work, const fs::path& dest) {
  std::error_code ec;
  for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec))
    if (it->path() != work / "a") broken("beside the destination", it->path());
  for (fs::directory_iterator it(work / "a", ec), end; !ec && it != end; it.increment(ec))
    if (it->path() != dest) broken("beside the destination", it->path());
  const fs::path realDest = fs::canonical(dest);
  for (fs::recursive_directory_iterator it(dest, ec), end; !ec && it != end; it.increment(ec)) {
    auto st = it->symlink_status(ec);
    if (ec) continue;
    if (fs::is_symlink(st)) {
      std::error_code lec;
      fs::path resolved = fs::weakly_canonical(it->path(), lec);
      if (!lec && !inside(resolved, realDest) && resolved != realDest) broken("link leads out", it->path());
    } else if (!fs::is_regular_file(st) && !fs::is_directory(st)) {
      broken("special file", it->path());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const fs::path work = root() / "w";
  const fs::path dest = work / "a" / "dest";
  std::error_code ec;
  fs::remove_all(work, ec);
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
