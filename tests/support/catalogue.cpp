/*
 * Builds game entries and their JSON answer: signedGame() starts from ownedGame() and overwrites
 * what depends on the package bytes, and gamesBody() wraps finished entries and serializes them.
 */
#include "support/catalogue.h"

#include "base/json_record.h"
#include "support/keys.h"

namespace testsupport {

service::Game ownedGame(const std::string& product, const std::string& version, int64_t size) {
  service::Game g;
  g.ID = "i-" + product;
  g.Product = product;
  g.Title = "Titel " + product;
  g.Owns = true;
  service::GameRelease rel;
  rel.Version = version;
  rel.Channel = "stable";
  rel.Platform = "linux";
  rel.File = product + "-" + version + ".zip";
  rel.Size = size;
  g.Latest = rel;
  return g;
}

service::Game signedGame(const std::string& product, const std::string& version, const std::string& bytes,
                         const std::string& platform) {
  service::Game g = ownedGame(product, version);
  auto& rel = *g.Latest;
  rel.Platform = platform;
  // The signature covers the file name ownedGame() built, such as "demo-1.2.0.zip", and the
  // platform. Changing either field of the entry afterwards leaves a signature that no longer
  // matches.
  auto sig = signPackage(sharedRsaKey(), product, version, platform, rel.File, bytes);
  rel.Size = sig.Size;
  rel.SHA256 = sig.SHA256;
  rel.Kid = "k1";
  rel.Signature = sig.Signature;
  return g;
}

std::string gamesBody(const std::vector<service::Game>& games, const std::string& libraryURL) {
  service::GamesResponse r;
  r.Games = games;
  r.LibraryURL = libraryURL;
  return base::dumpCompact(base::toJson(r));
}

}  // namespace testsupport
