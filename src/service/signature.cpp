#include "service/signature.h"

#include <cerrno>


#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/files.h"
#include "base/hex.h"
#include "base/text.h"

namespace service {

namespace {

// Every failed check gets status 0 and the same code, so callers can test for bad_signature; only
// the detail differs.
base::Error badSignature(std::string_view detail) {
  return base::Error::api(
      {0, "bad_signature", fmt::format("Das Update hält der Prüfung nicht stand ({}).", detail), {}});
}

// The reason of the latest OpenSSL error, and the queue emptied.
std::string sslError() {
  unsigned long e = ERR_peek_last_error();
  std::string text = "unbekannter Fehler";
  if (e) {
    if (const char* r = ERR_reason_error_string(e)) text = r;
    else text = fmt::format("Fehler {:#x}", e);
  }
  // The queue belongs to the thread; entries left here could be given as the reason of a later,
  // unrelated failure.
  ERR_clear_error();
  return text;
}

int b64value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

MdCtx::MdCtx() : c(EVP_MD_CTX_new()) {}
MdCtx::~MdCtx() { EVP_MD_CTX_free(c); }

PublicKey::PublicKey(evp_pkey_st* key) : key_(key, EVP_PKEY_free) {}

std::string Statement(std::string_view product, std::string_view version, std::string_view platform,
                      std::string_view file, int64_t size, std::string_view digest) {
  return fmt::format("velkran-update-v1\nproduct={}\nversion={}\nplatform={}\nfile={}\nsize={}\nsha256={}\n",
                     product, version, platform, file, size, base::toLowerASCII(digest));
}

base::Result<std::string> b64url(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  // One character carries 6 bits, too few for a byte, so 1, 5 or 9 characters cannot be a whole
  // encoding.
  if (text.size() % 4 == 1) return base::fail("velkran: base64url hat eine ungültige Länge");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); i++) {
    int v = b64value(text[i]);
    if (v < 0) return base::fail(fmt::format("velkran: ungültiges base64url-Zeichen an Stelle {}", i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // At most 6 bits are pending before a character, so a step yields at most one byte. For "TQ",
    // the values 19 and 16 give acc 1232 with 12 bits; 1232 >> 4 is 77, the byte 'M', and 4 bits
    // remain.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

base::Result<PublicKey> ParsePublicKey(std::string_view pem) {
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return base::fail("velkran: kein Speicher für den Schlüssel");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  if (!ok) {
    ERR_clear_error();
    return base::fail("velkran: kein PEM-Block gefunden");
  }
  std::string label = name;
  OPENSSL_free(name);
  OPENSSL_free(header);
  std::unique_ptr<unsigned char, void (*)(void*)> der(data, [](void* p) { OPENSSL_free(p); });

  // The d2i calls move p past what they read, so der keeps the start for the free and the length
  // check.
  const unsigned char* p = der.get();
  EVP_PKEY* key = nullptr;
  if (label == "RSA PUBLIC KEY") {
    key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, len);
    if (!key) return base::fail("velkran: PKCS#1-Schlüssel nicht lesbar: " + sslError());
  } else {
    key = d2i_PUBKEY(nullptr, &p, len);
    if (!key) return base::fail("velkran: PKIX-Schlüssel nicht lesbar: " + sslError());
  }
  // Owns the key before the next checks, so their early returns free it.
  PublicKey out(key);
  if (p != der.get() + len) return base::fail("velkran: Daten nach dem Schlüssel im PEM-Block");
  // A PKIX block names its own algorithm and may hold another kind of key, such as EC.
  if (!EVP_PKEY_is_a(key, "RSA")) return base::fail("velkran: kein RSA-Schlüssel");
  return out;
}

base::Result<void> VerifyRelease(const std::filesystem::path& file, const Release& rel, std::string_view product,
                                 std::string_view platform, const KeySet& keys) {
  TRY(f, base::File::openRead(file, base::Links::follow));

  MdCtx md;
  if (!md.c || EVP_DigestInit_ex(md.c, EVP_sha256(), nullptr) != 1)
    return base::fail("velkran: SHA-256 nicht verfügbar: " + sslError());
  std::string buf(256 * 1024, '\0');
  int64_t count = 0;
  for (;;) {
    TRY(n, f.read(buf.data(), buf.size()));
    if (n == 0) break;
    EVP_DigestUpdate(md.c, buf.data(), n);
    count += static_cast<int64_t>(n);
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sumLen = 0;
  EVP_DigestFinal_ex(md.c, sum, &sumLen);
  return verifyDigest(count, base::hexLower(sum, sumLen), rel, product, platform, keys);
}

base::Result<void> verifyDigest(int64_t count, std::string_view digest, const Release& rel,
                                std::string_view product, std::string_view platform, const KeySet& keys) {
  if (count != rel.Size) return base::fail(badSignature(fmt::format("Größe {} statt {}", count, rel.Size)));
  // Only the release's side is lowered, so digest must come in lower case.
  if (digest != base::toLowerASCII(rel.SHA256)) return base::fail(badSignature("SHA-256"));
  if (keys.empty()) return {};

  auto it = keys.find(rel.Kid);
  if (it == keys.end() || !it->second) return base::fail(badSignature("unbekannter Schlüssel " + rel.Kid));
  auto sig = b64url(rel.Signature);
  if (!sig || sig->empty()) return base::fail(badSignature("Signatur fehlt"));

  // Product and platform come from the caller, so a package signed for another platform does not
  // verify here.
  std::string stmt = Statement(product, rel.Version, platform, rel.File, rel.Size, digest);
  MdCtx vc;
  // EVP_DigestVerify returns 1 only for a match, and 0 or a negative value otherwise, so the test
  // is for 1 and not for non-zero.
  bool verified = vc.c &&
                  EVP_DigestVerifyInit_ex(vc.c, nullptr, "SHA256", nullptr, nullptr, it->second.get(), nullptr) == 1 &&
                  EVP_DigestVerify(vc.c, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                   reinterpret_cast<const unsigned char*>(stmt.data()), stmt.size()) == 1;
  ERR_clear_error();
  if (!verified) return base::fail(badSignature("Signatur"));
  return {};
}

}  // namespace service
