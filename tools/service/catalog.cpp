#include "catalog.h"

#include <algorithm>
#include <regex>
#include <set>

#include "base/state_file.h"
#include "base/text.h"

namespace stand_in {

const GameEntry* Catalog::game(std::string_view product) const {
  for (const auto& g : Games)
    if (g.Product == product) return &g;
  return nullptr;
}

bool validAccountID(std::string_view s) {
  static const std::regex re("[A-Za-z0-9_-]{1,40}");
  return std::regex_match(s.begin(), s.end(), re);
}

namespace {

base::Result<void> checkGames(const Catalog& c) {
  std::set<std::string> products, ids;
  if (!validAccountID(c.Player.ID))
    return base::fail("das Konto braucht eine \"id\" aus 1 bis 40 Buchstaben, Ziffern, - und _");
  for (size_t i = 0; i < c.Games.size(); i++) {
    const GameEntry& g = c.Games[i];
    const std::string where = "Spiel " + std::to_string(i + 1) + " (" + base::quote(g.Product) + ")";
    if (!tools::validProductName(g.Product)) return base::fail(where + ": ungültiger Produktname");
    if (g.ID.empty() || g.Title.empty()) return base::fail(where + ": \"id\" und \"title\" sind nötig");
    if (!products.insert(g.Product).second) return base::fail(where + ": Produkt kommt doppelt vor");
    if (!ids.insert(g.ID).second) return base::fail(where + ": \"id\" kommt doppelt vor");
    std::set<std::string> versions;
    for (const auto& r : g.Releases) {
      if (!tools::validVersionText(r.Version))
        return base::fail(where + ": ungültige Version " + base::quote(r.Version));
      if (r.Channel != "stable" && r.Channel != "beta")
        return base::fail(where + ": Kanal " + base::quote(r.Channel) + " (erlaubt: stable, beta)");
      if (!versions.insert(r.Version).second)
        return base::fail(where + ": Version " + r.Version + " kommt doppelt vor");
    }
  }
  return {};
}

}  // namespace

base::Result<Catalog> loadCatalog(const fs::path& dataDir) {
  Catalog c;
  const fs::path file = dataDir / "catalog.json";
  auto text = base::readFile(file, 4 << 20);
  if (!text) return base::fail("Katalog " + file.string() + " fehlt oder ist nicht lesbar: " + text.error().message());
  if (auto d = base::decodeText(*text, c); !d)
    return base::fail("Katalog " + file.string() + " ist beschädigt: " + d.error().message());
  if (auto ok = checkGames(c); !ok) return base::fail("Katalog " + file.string() + ": " + ok.error().message());

  c.PackageDir = dataDir / "packages";
  std::error_code ec;
  if (!fs::is_directory(c.PackageDir, ec)) return c;  // a catalogue without any package
  std::vector<fs::path> descriptions;
  for (fs::directory_iterator it(c.PackageDir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().ends_with(".release.json")) descriptions.push_back(it->path());
  if (ec) return base::fail("Paketordner " + c.PackageDir.string() + ": " + ec.message());
  std::sort(descriptions.begin(), descriptions.end());
  for (const auto& d : descriptions) {
    TRY(desc, tools::readReleaseFile(d));
    const fs::path pkg = c.PackageDir / desc.File;
    auto size = fs::file_size(pkg, ec);
    if (ec) return base::fail(d.string() + ": das Paket " + desc.File + " fehlt im Paketordner");
    if (static_cast<int64_t>(size) != desc.Size)
      return base::fail(d.string() + ": das Paket " + desc.File + " hat " + std::to_string(size) + " statt " +
                        std::to_string(desc.Size) + " Bytes");
    ReleaseEntry* rel = nullptr;
    for (auto& g : c.Games)
      if (g.Product == desc.Product)
        for (auto& r : g.Releases)
          if (r.Version == desc.Version) rel = &r;
    if (!rel)
      return base::fail(d.string() + ": der Katalog kennt " + desc.Product + " " + desc.Version + " nicht");
    if (rel->Files.contains(desc.Platform))
      return base::fail(d.string() + ": für " + desc.Product + " " + desc.Version + " gibt es schon ein Paket für " +
                        desc.Platform);
    rel->Files.emplace(desc.Platform, std::move(desc));
  }
  return c;
}

}  // namespace stand_in
