#include <cstdio>
#include <filesystem>
#include <string>

#include "base/utf8_path.h"
#include "base/json_record.h"
#include "base/state_file.h"
#include "base/text.h"
#include "commands.h"
#include "crypto.h"
#include "options.h"
#include "release_file.h"
#include "service/signature.h"

namespace release {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage =
    "Aufruf: velkran-release sign --key PRIVAT --kid ID --product PRODUKT --version VERSION --platform PLATTFORM "
    "[--out DATEI] PAKET";

}  // namespace

int sign(const Args& args) {
  auto opts = tools::parseOptions(args, {{"--key"}, {"--kid"}, {"--product"}, {"--version"}, {"--platform"}, {"--out"}});
  if (!opts) return misuse(opts.error().message(), kUsage);
  for (const char* required : {"--key", "--kid", "--product", "--version", "--platform"})
    if (!opts->has(required)) return misuse(std::string(required) + " fehlt", kUsage);
  if (opts->Plain.size() != 1) return misuse("sign braucht genau ein PAKET", kUsage);

  tools::ReleaseFile r;
  r.Product = *opts->one("--product");
  r.Version = *opts->one("--version");
  r.Platform = *opts->one("--platform");
  r.Kid = *opts->one("--kid");
  const fs::path pkg = base::pathFromUtf8(opts->Plain[0]);
  r.File = base::utf8(pkg.filename());
  if (!tools::validProductName(r.Product))
    return refuse("ungültiger Produktname " + base::quote(r.Product) +
                  " (erlaubt: a–z, 0–9 und -, 2 bis 41 Zeichen, nicht mit - am Anfang)");
  if (!tools::validVersionText(r.Version))
    return refuse("ungültige Version " + base::quote(r.Version) + " (erwartet: drei Zahlen wie 1.2.0)");
  if (!tools::validPlatformName(r.Platform))
    return refuse("ungültige Plattform " + base::quote(r.Platform) + " (erlaubt: a–z, 0–9 und -)");
  if (!tools::validKid(r.Kid))
    return refuse("ungültige Schlüssel-ID " + base::quote(r.Kid) +
                  " (erlaubt: Buchstaben, Ziffern, Punkt, _ und -, nicht mit Punkt am Anfang)");
  if (!tools::validPackageName(r.File))
    return refuse("der Paketname " + base::quote(r.File) +
                  " ist nicht erlaubt (Buchstaben, Ziffern, Punkt, _, + und -, nicht mit Punkt am Anfang)");

  std::error_code ec;
  if (fs::is_directory(pkg, ec)) return refuse("Paket " + base::utf8(pkg) + " ist ein Ordner");
  auto digest = tools::digestFile(pkg);
  if (!digest) return refuse("Paket kann nicht gelesen werden: " + digest.error().message());
  if (digest->Size == 0) return refuse("Paket " + base::utf8(pkg) + " ist leer");
  r.Size = digest->Size;
  r.SHA256 = digest->SHA256;

  const fs::path keyPath = base::pathFromUtf8(*opts->one("--key"));
  auto pem = base::readFile(keyPath, 1 << 20);
  if (!pem) return refuse("Schlüssel kann nicht gelesen werden: " + pem.error().message());
  auto key = tools::PrivateKey::fromPem(*pem);
  if (!key) return refuse(base::utf8(keyPath) + ": " + key.error().message());
  if (key->bits() < 2048) return refuse(base::utf8(keyPath) + ": Schlüssel zu kurz (" + std::to_string(key->bits()) +
                                        " Bit, mindestens 2048)");

  const std::string statement = service::Statement(r.Product, r.Version, r.Platform, r.File, r.Size, r.SHA256);
  auto sig = key->sign(statement);
  if (!sig) return refuse(sig.error().message());
  if (!key->verify(statement, *sig)) return refuse("die eben erzeugte Signatur lässt sich nicht prüfen");
  r.Signature = tools::base64url(*sig);

  std::string text = base::dumpIndented(base::toJson(r)) + "\n";
  if (auto out = opts->one("--out")) {
    const fs::path outPath = base::pathFromUtf8(*out);
    if (fs::is_directory(outPath, ec)) return refuse("--out " + base::utf8(outPath) + " ist ein Ordner");
    if (auto w = base::writeFileAtomic(outPath, text, 0644, "." + base::utf8(outPath.filename()) + "-"); !w)
      return refuse("Beschreibung kann nicht geschrieben werden: " + w.error().message());
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  return 0;
}

}  // namespace release
