// Release signatures: the signed statement that binds a package to its release,
// the check of a downloaded file, base64url decoding and public keys from PEM.
// The statement and the scheme (RSASSA-PKCS1-v1_5 with SHA-256) are a contract
// with the service's release tooling.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "service/records.h"

struct evp_pkey_st;    // OpenSSL's EVP_PKEY
struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace service {

// An OpenSSL digest context for one hashing, signing or checking, freed at the end
// of its scope; c is null when OpenSSL could not make one.
struct MdCtx {
  MdCtx();
  ~MdCtx();
  MdCtx(const MdCtx&) = delete;
  MdCtx& operator=(const MdCtx&) = delete;
  evp_md_ctx_st* c;
};

// An RSA public key; copies share the one immutable key.
class PublicKey {
 public:
  PublicKey() = default;
  // Takes ownership of the key.
  explicit PublicKey(evp_pkey_st* key);
  evp_pkey_st* get() const { return key_.get(); }
  explicit operator bool() const { return key_ != nullptr; }

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

// Key id (the release's "kid") to key.
using KeySet = std::map<std::string, PublicKey>;

// The seven lines that are signed, each ended by a line feed; the digest is
// written in lower case.
std::string Statement(std::string_view product, std::string_view version, std::string_view platform,
                      std::string_view file, int64_t size, std::string_view digest);

// Checks size, SHA-256 and (when keys are given) the signature of a downloaded
// package. Failures after reading are APIError 0 "bad_signature".
[[nodiscard]] base::Result<void> VerifyRelease(const std::filesystem::path& file, const Release& rel,
                                               std::string_view product, std::string_view platform,
                                               const KeySet& keys);

// The checks of VerifyRelease once the file has been read: its byte count and
// SHA-256 (lower-case hex) against the release, then the signature. For a caller
// that hashed the file while writing it.
[[nodiscard]] base::Result<void> verifyDigest(int64_t count, std::string_view digest, const Release& rel,
                                              std::string_view product, std::string_view platform,
                                              const KeySet& keys);

// base64url with or without "=" fill; the standard alphabet is refused.
[[nodiscard]] base::Result<std::string> b64url(std::string_view text);

// The RSA key of the first PEM block: "RSA PUBLIC KEY" as PKCS #1, any other
// label as PKIX (SubjectPublicKeyInfo).
[[nodiscard]] base::Result<PublicKey> ParsePublicKey(std::string_view pem);

}  // namespace service
