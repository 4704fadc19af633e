/*
 * Fills game, release and install records with fixed sample values and stores them as JSON, some
 * for a program's config folder and some for a server's root. makeLibrary builds every game
 * through release and ownedGame, and calls installedGame, which touches the disk, only for those
 * that count as installed. It writes neither config nor catalogue: its lists are meant to be
 * passed on to writeDataFolder and writeCatalogue, and both need the same games for the two sides
 * to agree.
 */
#include "library_setup.h"

#include <fstream>

#include <fmt/format.h>

#include "base/files.h"
#include "base/state_file.h"
#include "bench_common.h"
#include "install/installer.h"
#include "service/client.h"

namespace bench {

namespace {
template <class T>
void write(const fs::path& path, const T& value) {
  // A failed write ends the program at once, so that no measurement starts from a half-filled
  // folder.
  if (auto r = base::writeJSON(path, value, 0600); !r) die("write " + path.string() + ": " + r.error().message());
}
}  // namespace

service::Game ownedGame(const std::string& product, const std::string& title,
                        std::optional<service::GameRelease> latest) {
  service::Game g;
  g.ID = "id-" + product;
  g.Product = product;
  g.Title = title;
  // Not unique: all products of makeLibrary start with "sp". Product, and the ID made from it,
  // tell the games apart.
  g.Code = product.substr(0, 2);
  g.Pitch = {{"de", "Ein Spiel für die Messung: " + title}};
  g.Colors = {{"a", "#ff8800"}, {"b", "#ffd000"}, {"bg1", "#202020"}, {"bg2", "#303048"}};
  g.Cover = "https://velkran.de/bilder/" + product + ".jpg";
  g.Price = 1299;
  g.Currency = "EUR";
  g.ShopURL = "https://velkran.de/spiele/" + product;
  g.Owns = true;
  // Without a value the game stays in the catalogue but has no release.
  g.Latest = std::move(latest);
  return g;
}

service::GameRelease release(const std::string& version, const std::string& file, int64_t size,
                             const std::string& sha256, const std::string& kid, const std::string& signature) {
  service::GameRelease r;
  r.Version = version;
  r.Channel = "stable";
  r.Published = 1'760'000'000;
  r.Notes = {{"de",
              "Neu in dieser Version: drei weitere Level in der Eishöhle, ein überarbeiteter Tutorialabschnitt, "
              "schnellere Ladezeiten auf älteren Rechnern und zahlreiche Fehlerbehebungen, darunter der Absturz "
              "beim Speichern im Menü „Optionen“."}};
  r.Platform = library::buildPlatform();
  // An empty file name is derived from the version: "2.0.0" gives "paket-2.0.0.zip".
  r.File = file.empty() ? "paket-" + version + ".zip" : file;
  r.Size = size;
  r.SHA256 = sha256;
  r.Kid = kid;
  r.Signature = signature;
  return r;
}

void writeDataFolder(const fs::path& config, const fs::path& library, const std::vector<service::Game>& games,
                     const std::vector<library::Install>& installs) {
  fs::create_directories(config);
  fs::create_directories(library);
  service::Saved saved;
  saved.Token = "bench-token";
  saved.DeviceID = "bench-device";
  saved.Acc.Name = "Messung";
  if (auto r = service::SaveSession(config / "session.json", saved); !r) die("session: " + r.error().message());
  // The parameter library does not get in the way here: in front of "::" the name is looked up as
  // a namespace or type only.
  library::Settings s = library::defaultSettings(library.string());
  s.AutoUpdate = false;
  s.UpdateMode = "ask";
  write(config / "settings.json", s);
  write(config / "installs.json", installs);
  // The cache wraps the list in a GamesCache, while writeCatalogue wraps it in a GamesResponse;
  // the two files named games.json are not interchangeable.
  library::GamesCache cache;
  cache.Games = games;
  write(config / "games.json", cache);
}

void writeCatalogue(const fs::path& serverRoot, const std::vector<service::Game>& games) {
  service::GamesResponse resp;
  resp.Games = games;
  service::Account acc;
  // The same account name as in the session that writeDataFolder saves.
  acc.Name = "Messung";
  resp.Acc = acc;
  // The server looks for games.json directly under its root, so the folder passed here must be the
  // one given to Server.
  fs::create_directories(serverRoot);
  // Through a rename, so that a request never reads half a catalogue.
  write(serverRoot / "games.json", resp);
}

library::Install installedGame(const fs::path& dir, const std::string& product, const std::string& title,
                               const std::string& version, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    fs::create_directories(dir / n);
    std::ofstream(dir / n / "alt.dat") << "alte Version " << version << "\n";
  }
  // Used only for its paths, so that the record lands where the installer itself would look;
  // nothing is installed through it.
  install::Installer inst;
  inst.Dir = dir;
  fs::create_directories(inst.state());
  install::Installed rec;
  rec.Version = version;
  rec.Platform = library::buildPlatform();
  rec.InstalledAt = "2026-01-01T00:00:00Z";
  write(inst.state("installed.json"), rec);
  // The same version and platform as in installed.json must stand here too. This record is only
  // returned; it reaches the disk when the caller hands it to writeDataFolder.
  library::Install i;
  i.Product = product;
  i.Title = title;
  i.Dir = dir.string();
  i.Managed = true;
  i.Entries = names;
  i.Version = version;
  i.Platform = library::buildPlatform();
  return i;
}

Library makeLibrary(int n, const fs::path& library) {
  Library lib;
  for (int i = 0; i < n; i++) {
    const std::string product = fmt::format("spiel-{:04}", i);
    const std::string title = fmt::format("Abenteuer {}", i);
    // One byte more for each game, so no two releases have the same size: game 7 has 209715207
    // bytes.
    service::GameRelease latest = release("2.0.0", "", 200 * kMiB + i, std::string(64, 'a'), "k1", std::string(512, 'S'));
    service::Game g = ownedGame(product, title, latest);
    // The last digit of i decides. For n = 25, twelve games are current, five outdated, six not
    // installed and two not owned, which makes 17 installs.
    const int kind = i % 10;
    if (kind == 9) g.Owns = false;
    if (kind < 6) {
      // Kinds 4 and 5 get a version below the 2.0.0 of the release above; that difference is all
      // that makes them outdated.
      const std::string version = kind < 4 ? "2.0.0" : "1.0.0";
      lib.installs.push_back(installedGame(library / product, product, title, version, {"spiel"}));
      if (kind >= 4) lib.outdated.push_back(product);
    }
    lib.games.push_back(std::move(g));
  }
  return lib;
}

}  // namespace bench
