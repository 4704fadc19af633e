#include "base/state_file.h"

#include <random>

#include <fmt/format.h>

#include "base/files.h"
#include "base/os_file.h"
#include "base/utf8_path.h"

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
  return readRegularFile(path, Links::follow, maxBytes);
}

Result<void> writeFileAtomic(const fs::path& path, std::string_view bytes, mode_t mode, std::string_view tmpPrefix) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  fs::path tmp;
  File f;
  for (int attempt = 0; attempt < 100 && !f.valid(); attempt++) {
    tmp = dir / pathFromUtf8(std::string(tmpPrefix) + randomDigits());
    auto made = File::createNew(tmp, 0600);
    if (made) f = std::move(*made);
    else if (!is(made.error(), Kind::exists)) return fail(made.error());
    else if (attempt == 99) return fail(made.error());
  }
  auto abandon = [&](Error e) {
    f.reset();
    return fail(withCleanup(std::move(e), removeFile(tmp)));
  };
  if (auto r = f.setMode(mode); !r) return abandon(r.error());
  if (auto w = f.write(bytes); !w) return abandon(w.error());
  // Flush before the rename: otherwise a crash can leave the new name pointing at
  // an empty or partial file.
  if (auto r = f.flush(); !r) return abandon(r.error());
  if (auto c = f.close(); !c) return abandon(c.error());
  if (auto r = replaceFile(tmp, path); !r) return abandon(r.error());
  flushFolder(dir);  // makes the rename itself durable; best effort
  return {};
}

}  // namespace base
