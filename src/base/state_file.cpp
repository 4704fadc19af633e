#include "base/state_file.h"

#include <cerrno>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"

namespace base {
namespace {

std::string randomDigits() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}", rng() % 10000000000ULL);
}

}  // namespace

Result<std::string> readFile(const fs::path& path, size_t maxBytes) {
  // A FIFO put where a file belongs (a game's folder is anyone's to fill) is
  // refused at once instead of waiting for a writer for ever.
  return readRegularFile(path, 0, maxBytes);
}

Result<void> makeDirs(const fs::path& dir, mode_t mode) {
  // One copy of the path; its prefixes are tested in place by cutting it with a
  // NUL byte. A loop, not a recursion: a path may hold thousands of elements.
  std::string p = dir.string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return {};
  auto prefix = [&p](size_t end, auto&& call) {
    char saved = p[end];
    p[end] = '\0';
    auto r = call(p.c_str());
    p[end] = saved;
    return r;
  };
  // From the whole path upwards to the first folder that exists.
  std::vector<size_t> missing;
  for (size_t end = p.size();;) {
    struct stat st;
    if (prefix(end, [&st](const char* s) { return ::stat(s, &st); }) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      return fail(Error::sys(fmt::format("mkdir {}: not a directory", p.substr(0, end)),
                             std::make_error_code(std::errc::not_a_directory)));
    }
    missing.push_back(end);
    size_t slash = end > 0 ? p.rfind('/', end - 1) : std::string::npos;
    if (slash == std::string::npos) break;  // a relative first element: the working folder is there
    while (slash > 0 && p[slash - 1] == '/') slash--;
    if (slash == 0) break;  // below the root
    end = slash;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (prefix(*it, [mode](const char* s) { return ::mkdir(s, mode); }) != 0 && errno != EEXIST)
      return fail(Error::errnoError("mkdir", p.substr(0, *it), errno));
  }
  return {};
}

Result<void> writeFileAtomic(const fs::path& path, std::string_view bytes, mode_t mode, std::string_view tmpPrefix) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  fs::path tmp;
  Fd f;
  for (int attempt = 0; attempt < 100 && !f.valid(); attempt++) {
    tmp = dir / (std::string(tmpPrefix) + randomDigits());
    f.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!f.valid() && errno != EEXIST) return fail(Error::errnoError("open", tmp.string(), errno));
  }
  if (!f.valid()) return fail(Error::errnoError("open", tmp.string(), EEXIST));
  auto abandon = [&](Error e) {
    f.reset();
    Result<void> removed;
    if (::unlink(tmp.c_str()) != 0) removed = fail(Error::errnoError("remove", tmp.string(), errno));
    return fail(withCleanup(std::move(e), removed));
  };
  if (::fchmod(f.get(), mode) != 0) return abandon(Error::errnoError("chmod", tmp.string(), errno));
  if (auto w = writeAll(f.get(), bytes, tmp.string()); !w) return abandon(w.error());
  // Flush before the rename: otherwise a crash can leave the new name pointing at
  // an empty or partial file.
  if (::fsync(f.get()) != 0) return abandon(Error::errnoError("sync", tmp.string(), errno));
  if (auto c = f.close(tmp.string()); !c) return abandon(c.error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(Error::errnoError("rename", path.string(), errno));
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) ::fsync(d.get());  // makes the rename itself durable; best effort
  return {};
}

}  // namespace base
