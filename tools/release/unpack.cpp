#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/utf8_path.h"
#include "base/files.h"
#include "base/state_file.h"
#include "base/text.h"
#include "commands.h"
#include "install/digests.h"
#include "install/extract.h"
#include "options.h"

namespace release {
namespace fs = std::filesystem;

namespace {

int report(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace

int unpack(const Args& args) {
  static constexpr std::string_view kUsage = "Aufruf: velkran-release unpack [--pruefsummen DATEI] PAKET ZIEL";
  auto opts = tools::parseOptions(args, {{"--pruefsummen"}});
  if (!opts) return misuse(opts.error().message(), kUsage);
  if (opts->Plain.size() != 2) {
    std::fprintf(stderr, "%s\n", kUsage.data());
    return 2;
  }
  const fs::path pkg = base::pathFromUtf8(opts->Plain[0]), dest = base::pathFromUtf8(opts->Plain[1]);
  const std::optional<std::string> listPath = opts->one("--pruefsummen");
  std::error_code ec;
  bool created = false;
  if (fs::exists(fs::symlink_status(dest, ec))) {
    if (!fs::is_directory(dest, ec)) return report("velkran: Ziel ist kein Ordner: " + base::quote(base::utf8(dest)));
    if (!fs::is_empty(dest, ec) || ec) return report("velkran: Zielordner ist nicht leer: " + base::quote(base::utf8(dest)));
  } else {
    if (auto r = base::makeDirs(dest, 0755); !r) return report(r.error().message());
    created = true;
  }
  // The client takes the digests while it unpacks; so does this, when asked.
  install::DigestSink digests;
  install::ExtractOptions opt;
  if (listPath) opt.digests = &digests;
  if (auto r = install::Extract(pkg, dest, opt); !r) {
    // The folder was empty or new, so everything in it came from this package.
    base::Result<void> cleaned;
    if (created) {
      cleaned = base::removeTree(dest);
    } else {
      std::vector<fs::path> items;
      for (fs::directory_iterator it(dest, ec), end; !ec && it != end; it.increment(ec)) items.push_back(it->path());
      if (ec) cleaned = base::fail(base::Error::sys("readdir " + base::utf8(dest) + ": " + ec.message(), ec));
      for (const auto& p : items)
        if (auto c = base::removeTree(p); !c && cleaned) cleaned = c;
    }
    return report(base::withCleanup(r.error(), cleaned).message());
  }
  if (listPath) {
    if (auto r = base::writeFileAtomic(base::pathFromUtf8(*listPath), install::digestsText(digests.take("")), 0644, ".pruefsummen-"); !r)
      return report(r.error().message());
  }
  return 0;
}

}  // namespace release
