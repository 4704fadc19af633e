// Keys and signatures made at test time: RSA key pairs (no private key is ever
// stored in the repository), release statements signed with them, and the
// encodings the service uses for signatures and digests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/records.h"
#include "service/signature.h"

struct evp_pkey_st;

namespace testsupport {

class RsaKey {
 public:
  // A fresh key pair; 2048 bits take a good fraction of a second, so tests that
  // need any key use sharedRsaKey().
  static RsaKey generate(int bits = 2048);
  // The public half as PKIX ("PUBLIC KEY") and as PKCS #1 ("RSA PUBLIC KEY") PEM.
  std::string publicPem() const;
  std::string publicPkcs1Pem() const;
  // RSASSA-PKCS1-v1_5 with SHA-256 over the bytes; the raw signature.
  std::string sign(std::string_view message) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

// One key pair per test program, made at first use.
const RsaKey& sharedRsaKey();
// A second, unrelated key pair (for "signed by someone else").
const RsaKey& otherRsaKey();

// What a client trusts when it trusts key's public half under the key id kid.
service::KeySet keySetOf(const RsaKey& key = sharedRsaKey(), std::string_view kid = "k1");
// For a configuration's extra keys: every product trusts sharedRsaKey under "k1".
std::function<service::KeySet(const std::string& product)> sharedKeysForEveryProduct();

// The PKIX PEM of a P-256 key (always the same one): a public key that is not RSA.
std::string ecPublicPem();

// base64url (alphabet "-_"), with or without "=" fill, and standard base64 ("+/", "=").
std::string base64url(std::string_view bytes, bool padded = false);
std::string base64std(std::string_view bytes);
// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// The release statement as the release tooling signs it, written out here on its
// own so that tests check the client's statement against an independent text.
std::string releaseStatement(std::string_view product, std::string_view version, std::string_view platform,
                             std::string_view file, int64_t size, std::string_view sha256);

// What the service publishes for a package: its size, digest and the base64url
// signature of its statement.
struct SignedPackage {
  int64_t Size = 0;
  std::string SHA256;
  std::string Signature;
};
SignedPackage signPackage(const RsaKey& key, std::string_view product, std::string_view version,
                          std::string_view platform, std::string_view file, std::string_view bytes);

// The release the service would describe for those bytes, signed with key under kid.
service::Release signedRelease(const RsaKey& key, std::string_view product, std::string_view version,
                               std::string_view platform, std::string_view file, std::string_view bytes,
                               std::string_view kid = "k1");

}  // namespace testsupport
