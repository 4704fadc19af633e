// Fuzzes the two readers of the signature check: base64url (first byte even) and
// the public key reader (first byte odd); the rest is the text.
//
// Decoded base64url must have the length the text implies and encode back to the
// text (up to the unused low bits of the last character); a refusal is the
// program's own message. A key that reads is RSA, writes out as PEM and reads
// back as the same key, and a signature check with it ends in a plain no.
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "fuzz_support.h"
#include "service/signature.h"
#include "support/keys.h"

using namespace fuzzsupport;

namespace {

void checkBase64(std::string_view text) {
  auto out = service::b64url(text);
  std::string_view bare = text;
  while (bare.ends_with('=')) bare.remove_suffix(1);
  if (!out) {
    expect(out.error().message().starts_with("velkran: "), "message of a refused text", out.error().message());
    return;
  }
  expect(out->size() == bare.size() * 6 / 8, "decoded length", std::to_string(out->size()));
  std::string back = testsupport::base64url(*out);
  expect(back.size() == bare.size(), "encoded length", back);
  // The last character may carry low bits that no byte uses.
  expect(back.substr(0, back.empty() ? 0 : back.size() - 1) == bare.substr(0, back.empty() ? 0 : bare.size() - 1),
         "decoded bytes", std::string(bare));
  auto again = service::b64url(back);
  expect(again && *again == *out, "decoding its own encoding");
}

void checkKey(std::string_view pem) {
  auto key = service::ParsePublicKey(pem);
  if (!key) {
    expect(key.error().message().starts_with("velkran: "), "message of a refused key", key.error().message());
    return;
  }
  expect(EVP_PKEY_is_a(key->get(), "RSA") == 1, "key that is not RSA");
  BIO* bio = BIO_new(BIO_s_mem());
  expect(PEM_write_bio_PUBKEY(bio, key->get()) == 1, "key does not write out");
  char* text = nullptr;
  long len = BIO_get_mem_data(bio, &text);
  std::string written(text, static_cast<size_t>(len));
  BIO_free(bio);
  auto again = service::ParsePublicKey(written);
  if (!again) broken("written key does not read", again.error().message());
  expect(EVP_PKEY_eq(key->get(), again->get()) == 1, "key changes on a second round");

  // A check with a signature that cannot match.
  const std::string message = "velkran-update-v1\n";
  std::string sig(static_cast<size_t>(EVP_PKEY_get_size(key->get()) > 0 ? EVP_PKEY_get_size(key->get()) : 1), '\x01');
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  int ok = EVP_DigestVerifyInit_ex(md, nullptr, "SHA256", nullptr, nullptr, key->get(), nullptr) == 1 &&
           EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  expect(!ok, "a made-up signature passes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) checkBase64(rest);
  else checkKey(rest);
  return 0;
}
