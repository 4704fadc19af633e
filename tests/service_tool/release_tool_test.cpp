// velkran-release keygen, sign and verify, run as the program they are; what they
// make is checked with the client's own verification.
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_record.h"
#include "library/keys.h"
#include "service/records.h"
#include "service/signature.h"
#include "support/bytes.h"
#include "support/keys.h"
#include "support/programs.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::readText;
using testsupport::RunResult;
using testsupport::writeText;

RunResult tool(const std::vector<std::string>& args) { return testsupport::run(testsupport::program("velkran-release"), args); }

// One key pair for the whole program: key generation is slow.
struct Keys {
  fs::path dir, priv, pub;
};
const Keys& keys() {
  static const Keys k = [] {
    Keys out;
    out.dir = fs::temp_directory_path() / ("velkran-release-keys-" + std::to_string(::getpid()));
    fs::remove_all(out.dir);
    out.priv = out.dir / "privat" / "k1.pem";
    out.pub = out.dir / "oeffentlich" / "k1.pem";
    RunResult r = tool({"keygen", "--bits", "2048", out.priv.string(), out.pub.string()});
    EXPECT_EQ(r.Status, 0) << r.Err;
    return out;
  }();
  return k;
}

class ReleaseTool : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { fs::remove_all(keys().dir); }

  void SetUp() override {
    pkg = tmp / "spiel-1.2.0-linux.zip";
    writeText(pkg, testsupport::makeBytes(70000, 3));
  }

  std::vector<std::string> signArgs(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a{"sign",    "--key",     keys().priv.string(), "--kid",   "k1",
                               "--product", "spiel", "--version",          "1.2.0", "--platform",
                               "linux"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  testsupport::TempDir tmp;
  fs::path pkg;
};

TEST_F(ReleaseTool, KeygenWritesAPairTheClientReadsAndNeverOverwrites) {
  struct stat st{};
  ASSERT_EQ(::stat(keys().priv.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string pub = readText(keys().pub);
  EXPECT_THAT(pub, StartsWith("-----BEGIN PUBLIC KEY-----"));
  EXPECT_TRUE(service::ParsePublicKey(pub));

  // The default size is the one built into the client: 3072 bits, 625 characters.
  RunResult r = tool({"keygen", (tmp / "a.pem").string(), (tmp / "b.pem").string()});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(readText(tmp / "b.pem").size(), 625u);

  const std::string before = readText(tmp / "a.pem");
  r = tool({"keygen", "--bits", "2048", (tmp / "a.pem").string(), (tmp / "c.pem").string()});
  EXPECT_EQ(r.Status, 1);
  EXPECT_THAT(r.Err, HasSubstr("gibt es schon – wird nicht überschrieben"));
  EXPECT_EQ(readText(tmp / "a.pem"), before);
  EXPECT_FALSE(fs::exists(tmp / "c.pem"));
}

TEST_F(ReleaseTool, SignedDescriptionPassesTheClientsChecks) {
  RunResult r = tool(signArgs({"--out", (tmp / "rel.json").string(), pkg.string()}));
  ASSERT_EQ(r.Status, 0) << r.Err;
  auto j = base::parseJson(readText(tmp / "rel.json"));
  ASSERT_TRUE(j);
  service::GameRelease rel;
  ASSERT_TRUE(base::fromJson(*j, rel));
  EXPECT_EQ((*j)["product"], "spiel");
  EXPECT_EQ((*j)["platform"], "linux");
  EXPECT_EQ(rel.File, "spiel-1.2.0-linux.zip");
  EXPECT_EQ(rel.Size, 70000);
  EXPECT_EQ(rel.SHA256, testsupport::sha256Hex(readText(pkg)));
  EXPECT_THAT(rel.Signature, ::testing::MatchesRegex("[A-Za-z0-9_-]+"));

  auto key = service::ParsePublicKey(readText(keys().pub));
  ASSERT_TRUE(key);
  service::KeySet set{{"k1", *key}};
  EXPECT_TRUE(library::verifyMeta(rel, "spiel", "linux", set));
  EXPECT_TRUE(service::VerifyRelease(pkg, rel.toRelease(), "spiel", "linux", set));
  // Bound to the platform and product it was signed for.
  EXPECT_FALSE(library::verifyMeta(rel, "spiel", "windows", set));
  EXPECT_FALSE(library::verifyMeta(rel, "anderes", "linux", set));

  // Without --out the description goes to standard output, the same bytes.
  r = tool(signArgs({pkg.string()}));
  EXPECT_EQ(r.Out, readText(tmp / "rel.json"));
}

TEST_F(ReleaseTool, SignRefusesBadInputWithAGermanSentenceAndWritesNothing) {
  writeText(tmp / "leer.zip", "");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const fs::path out = tmp / "rel.json";
  const std::vector<Case> cases = {
      {{"sign", "--kid", "k1", pkg.string()}, 2, "--key fehlt"},
      {{"sign", "--key"}, 2, "--key braucht einen Wert"},
      {signArgs({"--bogus", "x", pkg.string()}), 2, "unbekannte Option \"--bogus\""},
      {signArgs({"--kid", "k2", pkg.string()}), 2, "--kid ist doppelt angegeben"},
      {signArgs(), 2, "sign braucht genau ein PAKET"},
      {{"sign", "--key", keys().priv.string(), "--kid", "../k1", "--product", "spiel", "--version", "1.2.0",
        "--platform", "linux", pkg.string()},
       1, "ungültige Schlüssel-ID \"../k1\""},
      {{"sign", "--key", keys().priv.string(), "--kid", "k1", "--product", "Spiel!", "--version", "1.2.0",
        "--platform", "linux", pkg.string()},
       1, "ungültiger Produktname \"Spiel!\""},
      {{"sign", "--key", keys().priv.string(), "--kid", "k1", "--product", "spiel", "--version", "1.2",
        "--platform", "linux", pkg.string()},
       1, "ungültige Version \"1.2\""},
      {signArgs({(tmp / "fehlt.zip").string()}), 1, "Paket kann nicht gelesen werden"},
      {signArgs({(tmp / "leer.zip").string()}), 1, "ist leer"},
      {signArgs({tmp.path().string()}), 1, "ist ein Ordner"},
      {{"sign", "--key", keys().pub.string(), "--kid", "k1", "--product", "spiel", "--version", "1.2.0",
        "--platform", "linux", pkg.string()},
       1, "kein privater Schlüssel"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"--out", out.string()});
    SCOPED_TRACE(c.message);
    RunResult r = tool(args);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_THAT(r.Err, StartsWith("velkran-release: "));
    EXPECT_THAT(r.Err, HasSubstr(c.message));
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(ReleaseTool, VerifyAgreesWithTheClient) {
  ASSERT_EQ(tool(signArgs({"--out", (tmp / "rel.json").string(), pkg.string()})).Status, 0);
  RunResult r = tool({"verify", "--key", keys().pub.string(), (tmp / "rel.json").string(), pkg.string()});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "in Ordnung: spiel 1.2.0 für linux, spiel-1.2.0-linux.zip, 70000 Bytes, Signatur k1 gültig\n");
  r = tool({"verify", "--keys", keys().pub.parent_path().string(), (tmp / "rel.json").string(), pkg.string()});
  EXPECT_EQ(r.Status, 0) << r.Err;

  // Another key under the same id, a changed package, a description of another
  // platform, a key set without the id, a broken description.
  const fs::path other = tmp / "other" / "k1.pem";
  writeText(other, testsupport::otherRsaKey().publicPem());
  std::string tampered = readText(pkg);
  tampered[100] ^= 1;
  writeText(tmp / "changed.zip", tampered);
  auto desc = base::parseJson(readText(tmp / "rel.json"));
  (*desc)["platform"] = "windows";
  writeText(tmp / "win.json", base::dumpIndented(*desc));
  writeText(tmp / "k9.pem", readText(keys().pub));
  writeText(tmp / "kaputt.json", "{\"product\": ");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--key", other.string(), (tmp / "rel.json").string(), pkg.string()}, 1,
       "Das Update hält der Prüfung nicht stand (Signatur)."},
      {{"--key", keys().pub.string(), (tmp / "rel.json").string(), (tmp / "changed.zip").string()}, 1,
       "Das Update hält der Prüfung nicht stand (SHA-256)."},
      {{"--key", keys().pub.string(), (tmp / "win.json").string(), pkg.string()}, 1,
       "Das Update hält der Prüfung nicht stand (Signatur)."},
      {{"--key", (tmp / "k9.pem").string(), (tmp / "rel.json").string(), pkg.string()}, 1,
       "keiner der angegebenen Schlüssel hat die ID \"k1\""},
      {{"--key", keys().pub.string(), (tmp / "kaputt.json").string(), pkg.string()}, 1, "ist beschädigt"},
      {{"--key", keys().priv.string(), (tmp / "rel.json").string(), pkg.string()}, 1,
       "ist ein privater Schlüssel – verify braucht den öffentlichen"},
      {{(tmp / "rel.json").string(), pkg.string()}, 2, "mindestens ein Schlüssel ist nötig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args{"verify"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = tool(args);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_THAT(r.Err, HasSubstr(c.message));
  }
}

TEST_F(ReleaseTool, EveryCommandHasHelp) {
  for (std::string cmd : {"keygen", "sign", "verify", "unpack"}) {
    RunResult r = tool({cmd, "--help"});
    EXPECT_EQ(r.Status, 0) << cmd;
    EXPECT_THAT(r.Out, StartsWith("Aufruf: velkran-release " + cmd)) << cmd;
  }
  RunResult r = tool({"--help"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_THAT(r.Out, HasSubstr("keygen"));
  r = tool({"gibtsnicht"});
  EXPECT_EQ(r.Status, 2);
  EXPECT_THAT(r.Err, StartsWith("velkran-release: unbekannter Befehl gibtsnicht"));
}

}  // namespace
