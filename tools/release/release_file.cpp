#include "release_file.h"

#include <regex>

#include "base/state_file.h"
#include "base/text.h"
#include "base/version.h"

namespace tools {

namespace {

bool whole(std::string_view s, const std::regex& re) { return std::regex_match(s.begin(), s.end(), re); }

}  // namespace

bool validProductName(std::string_view s) {
  static const std::regex re("[a-z0-9][a-z0-9-]{1,40}");
  return whole(s, re);
}

bool validVersionText(std::string_view s) { return base::validVersion(s); }

bool validPlatformName(std::string_view s) {
  static const std::regex re("[a-z0-9][a-z0-9-]{0,31}");
  return whole(s, re);
}

bool validKid(std::string_view s) {
  static const std::regex re("[A-Za-z0-9][A-Za-z0-9._-]{0,63}");
  return whole(s, re);
}

bool validPackageName(std::string_view s) {
  static const std::regex re("[A-Za-z0-9][A-Za-z0-9._+-]{0,199}");
  return whole(s, re);
}

base::Result<void> checkReleaseFile(const ReleaseFile& r) {
  auto bad = [](std::string_view what, std::string_view value) {
    return base::fail(std::string(what) + " " + base::quote(value) + " ist ungültig");
  };
  if (!validProductName(r.Product)) return bad("Produkt", r.Product);
  if (!validVersionText(r.Version)) return bad("Version", r.Version);
  if (!validPlatformName(r.Platform)) return bad("Plattform", r.Platform);
  if (!validPackageName(r.File)) return bad("Paketname", r.File);
  if (r.Size <= 0) return base::fail("Größe " + std::to_string(r.Size) + " ist ungültig");
  static const std::regex hex("[0-9a-f]{64}");
  if (!whole(r.SHA256, hex)) return bad("SHA-256", r.SHA256);
  if (!validKid(r.Kid)) return bad("Schlüssel-ID", r.Kid);
  static const std::regex sig("[A-Za-z0-9_-]+");
  if (!whole(r.Signature, sig)) return bad("Signatur", r.Signature);
  return {};
}

base::Result<ReleaseFile> readReleaseFile(const std::filesystem::path& path) {
  auto text = base::readFile(path, 64 * 1024);
  if (!text) return base::fail(text.error());
  ReleaseFile r;
  if (auto d = base::decodeText(*text, r); !d) return base::fail(base::utf8(path) + " ist beschädigt: " + d.error().message());
  if (auto c = checkReleaseFile(r); !c) return base::fail(base::utf8(path) + ": " + c.error().message());
  return r;
}

}  // namespace tools
