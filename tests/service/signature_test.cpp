#include "service/signature.h"

#include <functional>
#include <type_traits>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/hex.h"
#include "base/text.h"
#include "support/keys.h"
#include "support/tempdir.h"

namespace service {
namespace {

using testsupport::base64url;
using testsupport::sharedRsaKey;

const std::string kPackage = "PK\x03\x04 ein kleines Paket, das nur der Test kennt\n";

std::string apiMessage(const base::Result<void>& r) {
  if (r) return "<Erfolg>";
  const auto* api = base::asApi(r.error());
  if (!api) return "<kein APIError: " + r.error().message() + ">";
  EXPECT_EQ(api->Status, 0);
  EXPECT_EQ(api->Code, "bad_signature");
  return api->Message;
}

std::string failed(const std::string& detail) { return "Das Update hält der Prüfung nicht stand (" + detail + ")."; }

// A package on disk, its release signed with the shared key as "k1", and the
// key set that trusts it.
class VerifyTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  std::filesystem::path file = dir / "sternfall-1.2.0.zip";
  Release rel;
  KeySet keys;

  void SetUp() override {
    testsupport::writeText(file, kPackage);
    rel = testsupport::signedRelease(sharedRsaKey(), "sternfall", "1.2.0", "linux", "sternfall-1.2.0.zip", kPackage);
    auto key = ParsePublicKey(sharedRsaKey().publicPem());
    ASSERT_TRUE(key) << key.error().message();
    keys["k1"] = *key;
  }
  base::Result<void> verify(const Release& r, std::string_view product = "sternfall",
                            std::string_view platform = "linux") {
    return VerifyRelease(file, r, product, platform, keys);
  }
  // The signature of the statement with one field changed.
  std::string signWith(std::string product, std::string version, std::string platform, std::string fileName,
                       int64_t size, std::string digest) {
    return base64url(sharedRsaKey().sign(
        testsupport::releaseStatement(product, version, platform, fileName, size, digest)));
  }
};

// The one digest context of the program and the release tool: it hashes, and one
// owner frees it (a copy would free it twice).
TEST(MdCtx, HashesAndCannotBeCopied) {
  static_assert(!std::is_copy_constructible_v<service::MdCtx> && !std::is_copy_assignable_v<service::MdCtx>);
  service::MdCtx md;
  ASSERT_NE(md.c, nullptr);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ASSERT_EQ(EVP_DigestInit_ex(md.c, EVP_sha256(), nullptr), 1);
  ASSERT_EQ(EVP_DigestUpdate(md.c, "abc", 3), 1);
  ASSERT_EQ(EVP_DigestFinal_ex(md.c, out, &n), 1);
  EXPECT_EQ(base::hexLower(out, n),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Statement, SevenLinesWithTheDigestInLowerCase) {
  std::string digest(64, 'A');
  EXPECT_EQ(Statement("sternfall", "1.2.0", "linux", "s.zip", 42, digest),
            "velkran-update-v1\nproduct=sternfall\nversion=1.2.0\nplatform=linux\nfile=s.zip\nsize=42\nsha256=" +
                std::string(64, 'a') + "\n");
  EXPECT_EQ(Statement("p", "v", "pl", "f", 7, "ab"), testsupport::releaseStatement("p", "v", "pl", "f", 7, "ab"));
}

TEST_F(VerifyTest, SignedReleasePasses) {
  EXPECT_EQ(apiMessage(verify(rel)), "<Erfolg>");
  Release upper = rel;
  upper.SHA256 = base::toUpperASCII(rel.SHA256);
  EXPECT_EQ(apiMessage(verify(upper)), "<Erfolg>") << "letter case of the digest does not matter";
}

TEST_F(VerifyTest, PaddedAndUnpaddedSignaturesBothVerify) {
  std::string raw = sharedRsaKey().sign(Statement("sternfall", "1.2.0", "linux", rel.File, rel.Size, rel.SHA256));
  ASSERT_NE(raw.size() % 3, 0u) << "a 256-byte signature needs fill characters";
  Release padded = rel, unpadded = rel;
  padded.Signature = base64url(raw, true);
  unpadded.Signature = base64url(raw, false);
  ASSERT_TRUE(padded.Signature.ends_with("="));
  EXPECT_EQ(apiMessage(verify(padded)), "<Erfolg>");
  EXPECT_EQ(apiMessage(verify(unpadded)), "<Erfolg>");
}

TEST_F(VerifyTest, EverySingleFieldChangeBreaksTheSignature) {
  const std::string d = rel.SHA256;
  const int64_t n = rel.Size;
  const std::string f = rel.File;
  struct Case {
    const char* name;
    std::function<void(Release&, std::string& product, std::string& platform)> change;
  };
  const Case cases[] = {
      // The release or the caller says something else than what was signed...
      {"product", [](Release&, std::string& p, std::string&) { p = "sternfal"; }},
      {"platform", [](Release&, std::string&, std::string& pl) { pl = "windows"; }},
      {"version", [](Release& r, std::string&, std::string&) { r.Version = "1.2.1"; }},
      {"file", [](Release& r, std::string&, std::string&) { r.File = "sternfall-1.2.0.tar.gz"; }},
      // ...or the signed statement differs in one field from the true one.
      {"signed size", [&](Release& r, std::string&, std::string&) {
         r.Signature = signWith("sternfall", "1.2.0", "linux", f, n + 1, d);
       }},
      {"signed digest", [&](Release& r, std::string&, std::string&) {
         r.Signature = signWith("sternfall", "1.2.0", "linux", f, n, testsupport::sha256Hex("anderes"));
       }},
      {"signed upper-case digest", [&](Release& r, std::string&, std::string&) {
         r.Signature = signWith("sternfall", "1.2.0", "linux", f, n, base::toUpperASCII(d));
       }},
      {"signed by another key", [&](Release& r, std::string&, std::string&) {
         r.Signature = base64url(testsupport::otherRsaKey().sign(Statement("sternfall", "1.2.0", "linux", f, n, d)));
       }},
  };
  for (const auto& c : cases) {
    Release r = rel;
    std::string product = "sternfall", platform = "linux";
    c.change(r, product, platform);
    EXPECT_EQ(apiMessage(verify(r, product, platform)), failed("Signatur")) << c.name;
  }
}

TEST_F(VerifyTest, SizeBeforeDigestBeforeKeys) {
  testsupport::writeText(file, kPackage + "x");  // one byte more: size and digest both wrong
  Release r = rel;
  r.Kid = "unbekannt";
  EXPECT_EQ(apiMessage(verify(r)),
            failed("Größe " + std::to_string(kPackage.size() + 1) + " statt " + std::to_string(kPackage.size())));

  std::string same = kPackage;
  same[0] = 'Q';  // same length, other bytes
  testsupport::writeText(file, same);
  EXPECT_EQ(apiMessage(verify(r)), failed("SHA-256"));

  testsupport::writeText(file, kPackage);
  EXPECT_EQ(apiMessage(verify(r)), failed("unbekannter Schlüssel unbekannt"));
}

TEST_F(VerifyTest, MissingOrUndecodableSignature) {
  std::string raw = sharedRsaKey().sign(Statement("sternfall", "1.2.0", "linux", rel.File, rel.Size, rel.SHA256));
  std::string standard = testsupport::base64std(raw);
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos) << "pick a message whose signature needs + or /";
  const std::string sigs[] = {"", "====", standard, base64url(raw) + "!", base64url(raw).substr(1) + "A"};
  for (const auto& s : sigs) {
    Release r = rel;
    r.Signature = s;
    std::string got = apiMessage(verify(r));
    // The last one decodes (to other bytes) and so fails only the check itself.
    if (&s == &sigs[4]) EXPECT_EQ(got, failed("Signatur")) << s;
    else EXPECT_EQ(got, failed("Signatur fehlt")) << s;
  }
}

TEST_F(VerifyTest, EmptyKeySetChecksOnlySizeAndDigest) {
  keys.clear();
  Release r = rel;
  r.Signature = "";
  r.Kid = "";
  EXPECT_EQ(apiMessage(verify(r)), "<Erfolg>");
  r.SHA256 = testsupport::sha256Hex("anderes");
  EXPECT_EQ(apiMessage(verify(r)), failed("SHA-256"));
}

TEST_F(VerifyTest, MissingFileIsAFileError) {
  auto r = VerifyRelease(dir / "fehlt.zip", rel, "sternfall", "linux", keys);
  ASSERT_FALSE(r);
  EXPECT_EQ(base::asApi(r.error()), nullptr);
  EXPECT_TRUE(base::is(r.error(), base::Kind::not_found));
}

TEST(B64url, AlphabetFillAndLength) {
  struct Case {
    const char* in;
    bool ok;
    std::string out;
  };
  const Case cases[] = {
      {"", true, ""},           {"Zg", true, "f"},      {"Zg==", true, "f"},   {"Zm8", true, "fo"},
      {"Zm8=", true, "fo"},     {"Zm9v", true, "foo"},  {"-_8", true, "\xfb\xff"},
      {"Z", false, ""},         {"Zm9vY", false, ""},   {"Zm+v", false, ""},   {"Zm/v", false, ""},
      {"Zm9v\n", false, ""},    {"Z=g", false, ""},
  };
  for (const auto& c : cases) {
    auto r = b64url(c.in);
    EXPECT_EQ(bool(r), c.ok) << c.in;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
}

TEST(ParsePublicKey, ReadsPkcs1AndPkixRefusesOthers) {
  const auto& k = sharedRsaKey();
  std::string pkcs1 = k.publicPkcs1Pem();
  std::string pkix = k.publicPem();
  ASSERT_NE(pkcs1.find("BEGIN RSA PUBLIC KEY"), std::string::npos);
  ASSERT_NE(pkix.find("BEGIN PUBLIC KEY"), std::string::npos);

  auto a = ParsePublicKey(pkcs1);
  auto b = ParsePublicKey("Kommentar vor dem Block\n" + pkix);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  // Both hold the key that signs: a release verifies with either.
  testsupport::TempDir dir;
  testsupport::writeText(dir / "p.zip", kPackage);
  Release rel = testsupport::signedRelease(k, "sternfall", "1.2.0", "linux", "p.zip", kPackage, "k");
  EXPECT_TRUE(VerifyRelease(dir / "p.zip", rel, "sternfall", "linux", KeySet{{"k", *a}}));
  EXPECT_TRUE(VerifyRelease(dir / "p.zip", rel, "sternfall", "linux", KeySet{{"k", *b}}));

  // A key of another kind: refused by its kind, or as unreadable by a crypto
  // library built without EC (the Windows build's).
  auto ec = ParsePublicKey(testsupport::ecPublicPem());
  ASSERT_FALSE(ec);
#ifdef OPENSSL_NO_EC
  EXPECT_TRUE(ec.error().message().starts_with("velkran: PKIX-Schlüssel nicht lesbar")) << ec.error().message();
#else
  EXPECT_EQ(ec.error().message(), "velkran: kein RSA-Schlüssel");
#endif

  auto none = ParsePublicKey("nur Text, kein Block");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "velkran: kein PEM-Block gefunden");

  // A PKIX block relabelled as PKCS #1 is parsed as PKCS #1 and fails there.
  std::string relabelled = pkix;
  for (auto* from : {"BEGIN PUBLIC KEY", "END PUBLIC KEY"}) {
    auto pos = relabelled.find(from);
    relabelled.replace(pos, std::string(from).size(),
                       std::string(from).starts_with("BEGIN") ? "BEGIN RSA PUBLIC KEY" : "END RSA PUBLIC KEY");
  }
  auto bad = ParsePublicKey(relabelled);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("velkran: ")) << bad.error().message();
}

}  // namespace
}  // namespace service
