#include <cerrno>
#include <filesystem>
#include <string>

#include "base/utf8_path.h"
#include "base/os_file.h"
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
base::Result<void> writeNew(const fs::path& path, std::string_view bytes, unsigned mode) {
  auto f = base::File::createNew(path, mode);
  if (!f) {
    if (base::is(f.error(), base::Kind::exists))
      return base::fail(base::utf8(path) + " gibt es schon – wird nicht überschrieben");
    return base::fail(f.error());
  }
  base::Result<void> r = f->write(bytes);
  if (r) r = f->setMode(mode);  // the umask does not narrow what was asked for
  if (r) r = f->flush();
  if (auto c = f->close(); r && !c) r = c;
  if (!r) {
    std::error_code ec;
    fs::remove(path, ec);
    return base::fail(r.error());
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
  const fs::path priv = base::pathFromUtf8(opts->Plain[0]), pub = base::pathFromUtf8(opts->Plain[1]);
  std::error_code ec;
  if (fs::weakly_canonical(priv, ec) == fs::weakly_canonical(pub, ec))
    return refuse("PRIVAT und ÖFFENTLICH müssen verschiedene Dateien sein");
  // Both checked before the slow key generation; writeNew still refuses a file that
  // appears in between.
  for (const auto& p : {priv, pub})
    if (fs::exists(fs::symlink_status(p, ec)))
      return refuse(base::utf8(p) + " gibt es schon – wird nicht überschrieben");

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
  std::printf("Schlüsselpaar mit %d Bit erzeugt: privat %s, öffentlich %s\n", bits, base::utf8(priv).c_str(),
              base::utf8(pub).c_str());
  return 0;
}

}  // namespace release
