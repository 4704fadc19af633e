#include <cstdio>
#include <filesystem>
#include <string>

#include "base/utf8_path.h"
#include "base/error.h"
#include "base/state_file.h"
#include "base/text.h"
#include "commands.h"
#include "options.h"
#include "release_file.h"
#include "service/signature.h"

namespace release {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage =
    "Aufruf: velkran-release verify (--key ÖFFENTLICH | --keys ORDNER)... BESCHREIBUNG PAKET";

// Adds the key of one file under its name without ".pem". A file that does not
// hold an RSA public key is an error here: the tool is asked about these keys.
base::Result<void> addKey(service::KeySet& keys, const fs::path& file) {
  const std::string name = base::utf8(file.filename());
  if (!name.ends_with(".pem") || name.size() == 4)
    return base::fail("Schlüsseldatei " + base::utf8(file) + " muss <schlüssel-id>.pem heißen");
  auto pem = base::readFile(file, 1 << 20);
  if (!pem) return base::fail("Schlüssel kann nicht gelesen werden: " + pem.error().message());
  if (pem->find("PRIVATE KEY-----") != std::string::npos)
    return base::fail(base::utf8(file) + " ist ein privater Schlüssel – verify braucht den öffentlichen");
  auto key = service::ParsePublicKey(*pem);
  if (!key) return base::fail(base::utf8(file) + ": " + key.error().message());
  std::string kid = name.substr(0, name.size() - 4);
  if (keys.contains(kid)) return base::fail("Schlüssel-ID " + base::quote(kid) + " kommt doppelt vor");
  keys.emplace(std::move(kid), *key);
  return {};
}

base::Result<void> addFolder(service::KeySet& keys, const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return base::fail("Schlüsselordner " + base::utf8(dir) + " gibt es nicht");
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".pem" && !it->is_directory()) files.push_back(it->path());
  if (ec) return base::fail(base::Error::sys("Schlüsselordner " + base::utf8(dir) + ": " + ec.message(), ec));
  if (files.empty()) return base::fail("im Schlüsselordner " + base::utf8(dir) + " liegt keine .pem-Datei");
  for (const auto& f : files) TRY_VOID(addKey(keys, f));
  return {};
}

}  // namespace

int verify(const Args& args) {
  auto opts = tools::parseOptions(args, {{"--key", true, true}, {"--keys", true, true}});
  if (!opts) return misuse(opts.error().message(), kUsage);
  if (opts->Plain.size() != 2) return misuse("verify braucht BESCHREIBUNG und PAKET", kUsage);
  if (!opts->has("--key") && !opts->has("--keys"))
    return misuse("mindestens ein Schlüssel ist nötig (--key oder --keys)", kUsage);

  service::KeySet keys;
  for (const auto& f : opts->all("--key"))
    if (auto r = addKey(keys, base::pathFromUtf8(f)); !r) return refuse(r.error().message());
  for (const auto& d : opts->all("--keys"))
    if (auto r = addFolder(keys, base::pathFromUtf8(d)); !r) return refuse(r.error().message());

  auto desc = tools::readReleaseFile(base::pathFromUtf8(opts->Plain[0]));
  if (!desc) return refuse("Beschreibung: " + desc.error().message());
  const fs::path pkg = base::pathFromUtf8(opts->Plain[1]);
  std::error_code ec;
  if (fs::is_directory(pkg, ec)) return refuse("Paket " + base::utf8(pkg) + " ist ein Ordner");

  service::Release rel;
  rel.Version = desc->Version;
  rel.File = desc->File;
  rel.Size = desc->Size;
  rel.SHA256 = desc->SHA256;
  rel.Kid = desc->Kid;
  rel.Signature = desc->Signature;
  // The client only ever checks against keys it has; an unknown kid is a refusal
  // there too, so say so before the bytes are read.
  if (!keys.contains(rel.Kid))
    return refuse("keiner der angegebenen Schlüssel hat die ID " + base::quote(rel.Kid) + " der Beschreibung");
  if (auto v = service::VerifyRelease(pkg, rel, desc->Product, desc->Platform, keys); !v) {
    const base::ApiError* api = base::asApi(v.error());
    return refuse(api ? api->Message : "Paket kann nicht gelesen werden: " + v.error().message());
  }
  std::printf("in Ordnung: %s %s für %s, %s, %lld Bytes, Signatur %s gültig\n", desc->Product.c_str(),
              desc->Version.c_str(), desc->Platform.c_str(), desc->File.c_str(), static_cast<long long>(desc->Size),
              desc->Kid.c_str());
  return 0;
}

}  // namespace release
