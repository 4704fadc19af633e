#include <cerrno>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/state_file.h"
#include "base/text.h"
#include "commands.h"
#include "crypto.h"
#include "options.h"

namespace release {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage = "Aufruf: velkran-release keygen [--bits N] PRIVAT ÖFFENTLICH";

// Creates path exclusively (never over an existing file), writes and flushes the
// bytes; on failure nothing of it stays.
base::Result<void> writeNew(const fs::path& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return base::fail(path.string() + " gibt es schon – wird nicht überschrieben");
    return base::fail(base::Error::errnoError("open", path.string(), errno));
  }
  int err = 0;
  size_t off = 0;
  while (off < bytes.size() && !err) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) off += static_cast<size_t>(n);
  }
  if (!err && ::fchmod(fd, mode) != 0) err = errno;
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (err) {
    ::unlink(path.c_str());
    return base::fail(base::Error::errnoError("write", path.string(), err));
  }
  return {};
}

}  // namespace

int keygen(const Args& args) {
  auto opts = tools::parseOptions(args, {{"--bits"}});
  if (!opts) return misuse(opts.error().message(), kUsage);
  if (opts->Plain.size() != 2) return misuse("keygen braucht zwei Dateien: PRIVAT und ÖFFENTLICH", kUsage);
  int bits = 3072;
  if (auto b = opts->one("--bits")) {
    if (*b != "2048" && *b != "3072" && *b != "4096")
      return misuse("--bits muss 2048, 3072 oder 4096 sein, nicht " + base::quote(*b), kUsage);
    bits = std::stoi(*b);
  }
  const fs::path priv = opts->Plain[0], pub = opts->Plain[1];
  std::error_code ec;
  if (fs::weakly_canonical(priv, ec) == fs::weakly_canonical(pub, ec))
    return refuse("PRIVAT und ÖFFENTLICH müssen verschiedene Dateien sein");
  // Both checked before the slow key generation; writeNew still refuses a file that
  // appears in between.
  for (const auto& p : {priv, pub})
    if (fs::exists(fs::symlink_status(p, ec)))
      return refuse(p.string() + " gibt es schon – wird nicht überschrieben");

  auto key = tools::PrivateKey::generate(bits);
  if (!key) return refuse(key.error().message());
  if (auto d = base::makeDirs(priv.has_parent_path() ? priv.parent_path() : ".", 0700); !d)
    return refuse(d.error().message());
  if (auto d = base::makeDirs(pub.has_parent_path() ? pub.parent_path() : ".", 0755); !d)
    return refuse(d.error().message());
  if (auto w = writeNew(priv, key->privatePem(), 0600); !w) return refuse(w.error().message());
  if (auto w = writeNew(pub, key->publicPem(), 0644); !w) {
    fs::remove(priv, ec);  // a private key without its public half helps no one
    return refuse(w.error().message());
  }
  std::printf("Schlüsselpaar mit %d Bit erzeugt: privat %s, öffentlich %s\n", bits, priv.c_str(), pub.c_str());
  return 0;
}

}  // namespace release
