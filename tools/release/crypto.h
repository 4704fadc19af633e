// The cryptography of the tools: RSA key pairs and signatures for releases,
// digests, base64url and random tokens. OpenSSL's EVP interfaces underneath.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct evp_pkey_st;

namespace tools {

class PrivateKey {
 public:
  // A fresh RSA key pair of the given size.
  [[nodiscard]] static base::Result<PrivateKey> generate(int bits);
  // The RSA private key of a PEM text (PKCS #8 or PKCS #1); anything else is refused.
  [[nodiscard]] static base::Result<PrivateKey> fromPem(std::string_view pem);

  // PKCS #8 ("PRIVATE KEY") PEM of the whole pair.
  std::string privatePem() const;
  // The public half as PKIX ("PUBLIC KEY") PEM, the form the client builds in.
  std::string publicPem() const;
  int bits() const;
  // RSASSA-PKCS1-v1_5 with SHA-256 over the message; the raw signature.
  [[nodiscard]] base::Result<std::string> sign(std::string_view message) const;
  // Checks a signature made by sign() with the public half.
  bool verify(std::string_view message, std::string_view signature) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

// base64url without "=" fill (RFC 4648, section 5).
std::string base64url(std::string_view bytes);
// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

struct FileDigest {
  int64_t Size = 0;
  std::string SHA256;  // lower-case hexadecimal
};
// Size and SHA-256 of a file, read in pieces.
[[nodiscard]] base::Result<FileDigest> digestFile(const std::filesystem::path& path);

// nbytes of the system's cryptographic randomness as base64url text.
std::string randomToken(size_t nbytes);

}  // namespace tools
