#include "base/os_file.h"
#include "crypto.h"

#include "base/hex.h"
#include "service/signature.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>


#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

namespace tools {

namespace {

using service::MdCtx;

std::string sslError() {
  unsigned long e = ERR_peek_last_error();
  std::string text = "unbekannter Fehler";
  if (e) {
    if (const char* r = ERR_reason_error_string(e)) text = r;
  }
  ERR_clear_error();
  return text;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

base::Result<PrivateKey> PrivateKey::generate(int bits) {
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!k) return base::fail("Schlüssel konnte nicht erzeugt werden: " + sslError());
  PrivateKey out;
  out.key_.reset(k, EVP_PKEY_free);
  return out;
}

base::Result<PrivateKey> PrivateKey::fromPem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return base::fail("kein Speicher");
  // No password callback and an empty password: an encrypted key is refused
  // instead of prompting on the terminal.
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(""));
  BIO_free(bio);
  if (!k) {
    ERR_clear_error();
    return base::fail("kein privater Schlüssel im PEM-Format (unverschlüsselt) gefunden");
  }
  PrivateKey out;
  out.key_.reset(k, EVP_PKEY_free);
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) return base::fail("kein RSA-Schlüssel");
  return out;
}

std::string PrivateKey::privatePem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("PEM_write_bio_PrivateKey");
  return bioText(bio);
}

std::string PrivateKey::publicPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || PEM_write_bio_PUBKEY(bio, key_.get()) != 1) throw std::runtime_error("PEM_write_bio_PUBKEY");
  return bioText(bio);
}

int PrivateKey::bits() const { return EVP_PKEY_get_bits(key_.get()); }

base::Result<std::string> PrivateKey::sign(std::string_view message) const {
  MdCtx md;
  size_t len = 0;
  if (!md.c || EVP_DigestSignInit(md.c, nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(md.c, nullptr, &len, bytes(message), message.size()) != 1)
    return base::fail("Signieren fehlgeschlagen: " + sslError());
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.c, reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(message), message.size()) != 1)
    return base::fail("Signieren fehlgeschlagen: " + sslError());
  sig.resize(len);
  return sig;
}

bool PrivateKey::verify(std::string_view message, std::string_view signature) const {
  MdCtx md;
  bool ok = md.c && EVP_DigestVerifyInit(md.c, nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
            EVP_DigestVerify(md.c, bytes(signature), signature.size(), bytes(message), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

std::string base64url(std::string_view in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += a[(v >> s) & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    if (rest == 2) out += a[(v >> 6) & 63];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  return base::hexLower(d, n);
}

base::Result<FileDigest> digestFile(const std::filesystem::path& path) {
  TRY(f, base::File::openRead(path, base::Links::follow));
  MdCtx md;
  EVP_DigestInit_ex(md.c, EVP_sha256(), nullptr);
  FileDigest out;
  std::string buf(1 << 16, '\0');
  for (;;) {
    TRY(n, f.read(buf.data(), buf.size()));
    if (n == 0) break;
    EVP_DigestUpdate(md.c, buf.data(), n);
    out.Size += static_cast<int64_t>(n);
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md.c, d, &n);
  out.SHA256 = base::hexLower(d, n);
  return out;
}

std::string randomToken(size_t nbytes) {
  std::string raw(nbytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(nbytes)) != 1)
    throw std::runtime_error("RAND_bytes");
  return base64url(raw);
}

}  // namespace tools
