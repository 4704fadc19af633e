#include "support/tempdir.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
  // A new folder only this user may enter, as mkdtemp makes it, on every system.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::filesystem::path tmp = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100 && path_.empty(); attempt++) {
    std::filesystem::path p = tmp / ("velkran-test-" + std::to_string(rng() % 1000000000000ULL));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) {
      std::filesystem::permissions(p, std::filesystem::perms::owner_all, ec);
      path_ = p;
    } else if (ec) {
      break;
    }
  }
  if (path_.empty()) throw std::runtime_error("no temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void writeText(const std::filesystem::path& p, const std::string& text) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string readText(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool symlinksWork() {
  static const bool works = [] {
    TempDir d;
    std::error_code ec;
    std::filesystem::create_symlink(d.path() / "ziel", d.path() / "verweis", ec);
    return !ec && std::filesystem::is_symlink(d.path() / "verweis", ec);
  }();
  return works;
}

}  // namespace testsupport
