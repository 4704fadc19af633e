#include "library/selftest.h"

#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "base/context.h"
#include "base/os_file.h"
#include "base/state_file.h"
#include "base/text.h"
#include "base/utf8_path.h"
#include "library/keys.h"
#include "library/types.h"
#include "service/client.h"

namespace library {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOK = "\u2713";
constexpr const char* kFail = "\u2717";
constexpr const char* kNote = "\u2022";

// Texts from the service and the file system reach a terminal: control characters
// (which could move the cursor or rewrite earlier lines) and the bidirectional
// embeddings, overrides and isolates (which could show a line in another order
// than it reads) become "?".
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int32_t r = base::decodeRune(s, i, len);
    bool control = r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0);
    bool bidi = (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
    if (r < 0 || control || bidi) out += '?';
    else out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

class Report {
 public:
  explicit Report(std::ostream& out) : out_(out) {}
  void header(const std::string& text) { out_ << printable(text) << '\n'; }
  void ok(const std::string& text) { line(kOK, text); }
  void fail(const std::string& text) {
    line(kFail, text);
    ++failures_;
  }
  void note(const std::string& text) { line(kNote, text); }
  int failures() const { return failures_; }

 private:
  void line(const char* mark, const std::string& text) { out_ << "  " << mark << ' ' << printable(text) << '\n'; }
  std::ostream& out_;
  int failures_ = 0;
};

std::string buildOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string buildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

void checkGame(Report& r, const service::Game& g, const std::string& platform,
               const std::function<service::KeySet(const std::string&)>& keysFor) {
  if (!g.Product || !validProduct(*g.Product)) {
    r.note(fmt::format("{}: ohne Velkran-Konto (nicht über die App)", g.Title));
    return;
  }
  if (!g.Latest || g.Latest->File.empty()) {
    r.note(fmt::format("{}: noch kein Paket für {}", g.Title, platform));
    return;
  }
  const service::GameRelease& rel = *g.Latest;
  auto v = verifyMeta(rel, *g.Product, platform, keysFor(*g.Product));
  if (!v) {
    r.fail(fmt::format("{} {} ({}): {}", g.Title, rel.Version, rel.File, v.error().message()));
    return;
  }
  r.ok(fmt::format("{} {} für {}: {}, {:.1f} MB, Signatur {} gültig", g.Title, rel.Version, platform, rel.File,
                   static_cast<double>(rel.Size) / 1e6, rel.Kid));
}

}  // namespace

std::string buildTarget() { return buildOS() + "/" + buildArch(); }

base::Result<void> writable(const std::string& dir, bool create) {
  fs::path probe = base::pathFromUtf8(dir);
  if (create) {
    TRY_VOID(base::makeDirs(probe, 0700));
  } else {
    for (;;) {
      std::error_code ec;
      if (fs::exists(fs::status(probe.empty() ? fs::path(".") : probe, ec))) break;
      fs::path parent = probe.parent_path();
      if (parent == probe) return base::fail("kein vorhandener Ordner");
      probe = parent;
    }
    if (probe.empty()) probe = ".";
    std::error_code ec;
    if (!fs::is_directory(probe, ec)) return base::fail(base::utf8(probe) + " ist kein Ordner");
  }
  // A fresh name each try, made only where nothing is.
  std::mt19937_64 rng{std::random_device{}()};
  for (int tries = 0;; tries++) {
    fs::path name = probe / fmt::format(".velkran-probe-{:06x}", rng() & 0xffffff);
    auto f = base::File::createNew(name, 0600);
    if (!f) {
      if (base::is(f.error(), base::Kind::exists) && tries < 100) continue;
      const std::error_code& ec = f.error().code();
      return base::fail(base::Error::sys(
          fmt::format("velkran: Probedatei anlegen in {}: {}", base::utf8(probe), ec.message()), ec));
    }
    f->reset();
    if (auto r = base::removeFile(name); !r) {
      const std::error_code& ec = r.error().code();
      return base::fail(base::Error::sys(
          fmt::format("velkran: Probedatei löschen {}: {}", base::utf8(name), ec.message()), ec));
    }
    return {};
  }
}

int SelfTest(std::ostream& out, const SelfTestOptions& opts) {
  const std::string version = opts.AppVersion.empty() ? "0.0.0" : opts.AppVersion;
  const std::string api = opts.API.empty() ? service::DefaultAPI() : opts.API;
  const std::string platform = opts.Platform.empty() ? buildPlatform() : opts.Platform;
  const auto timeout = opts.Timeout.count() > 0 ? opts.Timeout : std::chrono::milliseconds(20000);
  auto keysFor = opts.Keys ? opts.Keys : [](const std::string& product) { return PinnedKeys(product); };

  Report r(out);
  r.header(fmt::format("Velkran {} \u2013 Selbsttest ({}, Plattform {})", version, buildTarget(), platform));

  std::string data = opts.ConfigDir;
  if (data.empty()) {
    auto d = DefaultConfigDir();
    if (!d) r.fail("Datenordner: " + d.error().message());
    else data = *d;
  }
  if (!data.empty()) {
    if (auto w = writable(data, true); !w)
      r.fail(fmt::format("Datenordner {} nicht beschreibbar: {}", data, w.error().message()));
    else
      r.ok("Datenordner " + data);
  }

  const std::string games = opts.LibraryDir.empty() ? DefaultLibraryDir() : opts.LibraryDir;
  if (auto w = writable(games, false); !w)
    r.fail(fmt::format("Spieleordner {}: {}", games, w.error().message()));
  else
    r.ok(fmt::format("Spieleordner {} (beschreibbar)", games));

  service::Client client{.API = api, .Product = "velkran-app", .Version = version, .HTTP = opts.HTTP};
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), timeout);
  auto resp = client.Games(ctx, platform, "stable");
  if (!resp) {
    r.fail(fmt::format("{} nicht erreichbar: {}", api, resp.error().message()));
    cancel();
    out.flush();
    return r.failures();
  }
  r.ok(fmt::format("{} erreichbar \u2013 {} Spiel(e)", api, resp->Games.size()));
  for (const auto& g : resp->Games) checkGame(r, g, platform, keysFor);
  cancel();
  out.flush();
  return r.failures();
}

}  // namespace library
