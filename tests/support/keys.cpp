#include "support/keys.h"

#include "base/hex.h"

#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace testsupport {

namespace {

[[noreturn]] void die(const char* what) { throw std::runtime_error(std::string("test keys: ") + what); }

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string encode(std::string_view bytes, const char* alphabet, bool padded) {
  std::string out;
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (padded) out += "==";
  } else if (rest == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (padded) out += "=";
  }
  return out;
}

}  // namespace

RsaKey RsaKey::generate(int bits) {
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!k) die("RSA key generation failed");
  RsaKey out;
  out.key_.reset(k, EVP_PKEY_free);
  return out;
}

std::string RsaKey::publicPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || PEM_write_bio_PUBKEY(bio, key_.get()) != 1) die("PEM_write_bio_PUBKEY");
  return bioText(bio);
}

std::string RsaKey::publicPkcs1Pem() const {
  // The type-specific structure of an RSA public key is PKCS #1, PEM label "RSA PUBLIC KEY".
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key_.get(), EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr);
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx) == 0) die("no PKCS#1 encoder");
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || OSSL_ENCODER_to_bio(ctx, bio) != 1) die("OSSL_ENCODER_to_bio");
  OSSL_ENCODER_CTX_free(ctx);
  return bioText(bio);
}

std::string RsaKey::sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, key_.get(), nullptr) != 1 ||
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    die("EVP_DigestSign (length)");
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    die("EVP_DigestSign");
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

const RsaKey& sharedRsaKey() {
  static const RsaKey k = RsaKey::generate();
  return k;
}

const RsaKey& otherRsaKey() {
  static const RsaKey k = RsaKey::generate();
  return k;
}

std::string ecPublicPem() {
  // A fixed P-256 key: the Windows build's crypto library has no EC code to make one.
  return "-----BEGIN PUBLIC KEY-----\n"
         "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEgU0x0C9DxqVuIcBE5PKFMZ8nziWq\n"
         "p8t71z8WOCoruN+UPerK/bxvsXgBEbbVmZKXSx4ILkAptMkI71NlMgupkg==\n"
         "-----END PUBLIC KEY-----\n";
}

std::string base64url(std::string_view bytes, bool padded) {
  return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", padded);
}

std::string base64std(std::string_view bytes) {
  return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), sum, &n, EVP_sha256(), nullptr) != 1) die("EVP_Digest");
  return base::hexLower(sum, n);
}

std::string releaseStatement(std::string_view product, std::string_view version, std::string_view platform,
                             std::string_view file, int64_t size, std::string_view sha256) {
  std::string s = "velkran-update-v1\n";
  s += "product=" + std::string(product) + "\n";
  s += "version=" + std::string(version) + "\n";
  s += "platform=" + std::string(platform) + "\n";
  s += "file=" + std::string(file) + "\n";
  s += "size=" + std::to_string(size) + "\n";
  s += "sha256=" + std::string(sha256) + "\n";
  return s;
}

SignedPackage signPackage(const RsaKey& key, std::string_view product, std::string_view version,
                          std::string_view platform, std::string_view file, std::string_view bytes) {
  SignedPackage p;
  p.Size = static_cast<int64_t>(bytes.size());
  p.SHA256 = sha256Hex(bytes);
  p.Signature = base64url(key.sign(releaseStatement(product, version, platform, file, p.Size, p.SHA256)));
  return p;
}

service::Release signedRelease(const RsaKey& key, std::string_view product, std::string_view version,
                               std::string_view platform, std::string_view file, std::string_view bytes,
                               std::string_view kid) {
  SignedPackage p = signPackage(key, product, version, platform, file, bytes);
  service::Release r;
  r.Version = version;
  r.File = file;
  r.Size = p.Size;
  r.SHA256 = p.SHA256;
  r.Kid = kid;
  r.Signature = p.Signature;
  return r;
}

service::KeySet keySetOf(const RsaKey& key, std::string_view kid) {
  auto pub = service::ParsePublicKey(key.publicPem());
  if (!pub) die("the public key does not parse");
  return {{std::string(kid), *pub}};
}

std::function<service::KeySet(const std::string& product)> sharedKeysForEveryProduct() {
  return [keys = keySetOf()](const std::string&) { return keys; };
}

}  // namespace testsupport
