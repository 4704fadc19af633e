#include "library/keys.h"

#include <openssl/evp.h>

#include "base/text.h"
#include "library/gamefiles.h"
#include "library/manager.h"
#include "library/types.h"

namespace library {

service::KeySet pinnedKeysIn(const KeyTree& tree, const std::string& product) {
  service::KeySet out;
  if (!validProduct(product)) return out;
  std::string prefix = "keys/update/" + product + "/";
  for (const auto& [path, content] : tree) {
    if (!path.starts_with(prefix)) continue;
    std::string name = path.substr(prefix.size());
    if (name.find('/') != std::string::npos || !name.ends_with(".pem") || name.size() == 4) continue;
    auto key = service::ParsePublicKey(content);
    if (key) out.emplace(name.substr(0, name.size() - 4), *key);
  }
  return out;
}

service::KeySet PinnedKeys(const std::string& product) { return pinnedKeysIn(embeddedKeys(), product); }

service::KeySet Manager::keysFor(const std::string& product, const library::Install* rec) {
  service::KeySet keys = pinnedKeysIn(cfg.BuiltInKeys ? *cfg.BuiltInKeys : embeddedKeys(), product);
  if (cfg.ExtraKeys)
    for (auto& [kid, key] : cfg.ExtraKeys(product)) keys.emplace(kid, key);  // emplace never replaces
  if (rec) {
    auto found = FindGameConfig(rec->Dir, rec->Entries);
    if (found && found->Config.Product == product) {
      for (const auto& [kid, pem] : found->Config.UpdateKeys) {
        if (keys.contains(kid)) continue;
        if (auto key = service::ParsePublicKey(pem)) keys.emplace(kid, *key);
      }
    }
  }
  return keys;
}

base::Result<void> verifyMeta(const service::GameRelease& rel, const std::string& product,
                              const std::string& platform, const service::KeySet& keys) {
  if (keys.empty())
    return base::fail("kein eingebauter Update-Schlüssel für " + product + " – die App bräuchte ein Update");
  auto key = keys.find(rel.Kid);
  if (key == keys.end()) return base::fail("unbekannter Schlüssel " + base::quote(rel.Kid));
  std::string_view sig = rel.Signature;
  while (!sig.empty() && sig.back() == '=') sig.remove_suffix(1);
  auto raw = service::b64url(sig);
  if (!raw || raw->empty()) return base::fail("Signatur fehlt oder ist kaputt");
  std::string statement = service::Statement(product, rel.Version, platform, rel.File, rel.Size, rel.SHA256);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key->second.get()) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(raw->data()), raw->size(),
                             reinterpret_cast<const unsigned char*>(statement.data()), statement.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) return base::fail("Signatur passt nicht");
  return {};
}

}  // namespace library
