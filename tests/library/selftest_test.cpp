#include "library/selftest.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "library/types.h"
#include "support/fake_service.h"
#include "support/keys.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FakeService;
using testsupport::TempDir;

// A catalogue entry; a release when file is not empty, signed with key for the
// platform (as the service would sign it).
nlohmann::json game(const std::string& title, const std::optional<std::string>& product, const std::string& file = "",
                    int64_t size = 0, const std::string& platform = "", const testsupport::RsaKey* key = nullptr) {
  nlohmann::json g = {{"id", "id-" + title}, {"title", title}};
  if (product) g["product"] = *product;
  if (!file.empty()) {
    std::string sha = std::string(64, 'a');
    std::string statement = testsupport::releaseStatement(product.value_or(""), "1.2.0", platform, file, size, sha);
    g["latest"] = {{"version", "1.2.0"}, {"channel", "stable"}, {"file", file},
                   {"size", size},       {"sha256", sha},       {"kid", "k1"},
                   {"signature", key ? testsupport::base64url(key->sign(statement)) : ""}};
  }
  return g;
}

std::string catalogue(const std::vector<nlohmann::json>& games) {
  return nlohmann::json{{"games", games}, {"library_url", "https://velkran.de/bibliothek"}}.dump();
}


struct Run {
  int failures;
  std::string out;
};

Run selfTest(const library::SelfTestOptions& o) {
  std::ostringstream out;
  int n = library::SelfTest(out, o);
  return {n, out.str()};
}

class SelfTestTest : public ::testing::Test {
 protected:
  library::SelfTestOptions options(const std::string& platform) {
    return {.AppVersion = "0.2.0",
            .API = svc.base(),
            .Platform = platform,
            .ConfigDir = (tmp / "daten/neu").string(),
            .LibraryDir = (tmp / "noch/nicht/da").string(),
            .Keys = testsupport::sharedKeysForEveryProduct()};
  }
  std::string header(const std::string& platform) {
    return "Velkran 0.2.0 \u2013 Selbsttest (" + library::buildTarget() + ", Plattform " + platform + ")\n";
  }
  TempDir tmp;
  FakeService svc;
};

TEST_F(SelfTestTest, ReportForEveryGameOfThePlatform) {
  const auto& key = testsupport::sharedRsaKey();
  const std::string p = "linux-arm64";
  svc.on("GET", "games",
         FakeService::json(200, catalogue({
                                    game("Sternfall", "sternfall", "sternfall-1.2.0.zip", 12345678, p, &key),
                                    game("Altes Spiel", std::nullopt),
                                    game("Falscher Name", "Keine Gültige Kennung", "x.zip", 1, p, &key),
                                    game("Bald", "bald"),
                                    game("Fremd", "fremd", "fremd.zip", 5, p, &testsupport::otherRsaKey()),
                                    game("Für Windows", "fenster", "w.zip", 5, "windows", &key),
                                    game("Bunt\x1b[2J", "bunt"),
                                })));
  auto r = selfTest(options(p));
  EXPECT_EQ(r.out, header(p) +
                       "  \u2713 Datenordner " + (tmp / "daten/neu").string() + "\n"
                       "  \u2713 Spieleordner " + (tmp / "noch/nicht/da").string() + " (beschreibbar)\n"
                       "  \u2713 " + svc.base() + " erreichbar \u2013 7 Spiel(e)\n"
                       "  \u2713 Sternfall 1.2.0 für linux-arm64: sternfall-1.2.0.zip, 12.3 MB, Signatur k1 gültig\n"
                       "  \u2022 Altes Spiel: ohne Velkran-Konto (nicht über die App)\n"
                       "  \u2022 Falscher Name: ohne Velkran-Konto (nicht über die App)\n"
                       "  \u2022 Bald: noch kein Paket für linux-arm64\n"
                       "  \u2717 Fremd 1.2.0 (fremd.zip): Signatur passt nicht\n"
                       "  \u2717 Für Windows 1.2.0 (w.zip): Signatur passt nicht\n"
                       "  \u2022 Bunt?[2J: noch kein Paket für linux-arm64\n");
  EXPECT_EQ(r.failures, 2);
  // The games folder is probed through its nearest parent and not created; the
  // data folder is created for the user alone.
  EXPECT_FALSE(fs::exists(tmp / "noch"));
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "daten/neu").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "daten/neu"), fs::directory_iterator()), 0);
  // The public catalogue of that platform, without a sign-in.
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Target.substr(0, reqs[0].Target.find('?')), "/v1/games");
  EXPECT_NE(reqs[0].query().find("platform=linux-arm64"), std::string::npos) << reqs[0].query();
  EXPECT_NE(reqs[0].query().find("channel=stable"), std::string::npos) << reqs[0].query();
  EXPECT_FALSE(reqs[0].has("Authorization"));
}

// A title can carry bidirectional embeddings, overrides and isolates that show a
// line in another order than the terminal stores it; each becomes "?", while the
// neighbouring characters outside those ranges stay as they are.
TEST_F(SelfTestTest, BidirectionalControlsInTextsBecomeQuestionMarks) {
  struct Case {
    std::string title, shown;
  } cases[] = {
      {"A\u202AB", "A?B"},             // left-to-right embedding, first of the range
      {"A\u202BB", "A?B"},
      {"A\u202CB", "A?B"},
      {"A\u202DB", "A?B"},
      {"A\u202Egnp.exe", "A?gnp.exe"},  // right-to-left override, last of the range
      {"A\u2066B", "A?B"},             // left-to-right isolate, first of the range
      {"A\u2067B", "A?B"},
      {"A\u2068B", "A?B"},
      {"A\u2069B", "A?B"},             // pop directional isolate, last of the range
      {"A\u2029B\u202FC\u2065D\u206AE", "A\u2029B\u202FC\u2065D\u206AE"},  // just outside both ranges
      {"Zw\u00F6lf \u2013 \u00FCber", "Zw\u00F6lf \u2013 \u00FCber"},
  };
  std::vector<nlohmann::json> games;
  std::string want;
  for (const auto& c : cases) {
    games.push_back(game(c.title, "bunt"));
    want += "  \u2022 " + c.shown + ": noch kein Paket f\u00FCr linux\n";
  }
  svc.on("GET", "games", FakeService::json(200, catalogue(games)));
  auto r = selfTest(options("linux"));
  auto at = r.out.find("  \u2022 ");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(at), want);
  EXPECT_EQ(r.failures, 0);
}

TEST_F(SelfTestTest, ServiceDownEndsAfterTheFolders) {
  testsupport::RawServer down(testsupport::RawServer::Mode::close);
  testsupport::writeText(tmp / "datei", "kein Ordner");
  auto o = options("linux");
  o.API = down.base();
  o.ConfigDir = (tmp / "datei/daten").string();
  o.LibraryDir = (tmp / "datei/spiele").string();
  auto r = selfTest(o);
  EXPECT_EQ(r.failures, 3);
  std::istringstream lines(r.out);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 4u) << r.out;
  EXPECT_TRUE(got[1].starts_with("  \u2717 Datenordner " + o.ConfigDir + " nicht beschreibbar: ")) << got[1];
  EXPECT_EQ(got[2], "  \u2717 Spieleordner " + o.LibraryDir + ": " + (tmp / "datei").string() + " ist kein Ordner");
  EXPECT_TRUE(got[3].starts_with("  \u2717 " + down.base() + " nicht erreichbar: ")) << got[3];

  // Passing folders: the service alone fails.
  o = options("linux");
  o.API = down.base();
  EXPECT_EQ(selfTest(o).failures, 1);
}

TEST_F(SelfTestTest, ServiceThatDoesNotAnswerTimesOut) {
  svc.on("GET", "games", svc.stall());
  auto o = options("linux");
  o.Timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto r = selfTest(o);
  svc.releaseStalled();
  EXPECT_EQ(r.failures, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(r.out.find("nicht erreichbar"), std::string::npos) << r.out;
}

TEST_F(SelfTestTest, DefaultsFromTheEnvironmentAndTheBuild) {
  svc.on("GET", "games", FakeService::json(200, catalogue({game("Sternfall", "probe-ohne-schluessel", "s.zip", 3,
                                                                 "linux", &testsupport::sharedRsaKey())})));
  testsupport::ScopedEnv config("XDG_CONFIG_HOME", (tmp / "cfg").string()),
      data("XDG_DATA_HOME", (tmp / "share").string());
  auto r = selfTest({.API = svc.base()});
  std::string platform = library::buildPlatform();
  EXPECT_EQ(r.out, "Velkran 0.0.0 \u2013 Selbsttest (" + library::buildTarget() + ", Plattform " + platform + ")\n" +
                       "  \u2713 Datenordner " + (tmp / "cfg/Velkran/velkran-app").string() + "\n" +
                       "  \u2713 Spieleordner " + (tmp / "share/Velkran/Spiele").string() + " (beschreibbar)\n" +
                       "  \u2713 " + svc.base() + " erreichbar \u2013 1 Spiel(e)\n" +
                       "  \u2717 Sternfall 1.2.0 (s.zip): kein eingebauter Update-Schlüssel für probe-ohne-schluessel"
                       " \u2013 die App bräuchte ein Update\n");
  EXPECT_EQ(r.failures, 1);
  EXPECT_TRUE(fs::is_directory(tmp / "cfg/Velkran/velkran-app"));

  testsupport::ScopedEnv relative("XDG_CONFIG_HOME", "relativ");
  r = selfTest({.API = svc.base()});
  EXPECT_NE(r.out.find("\n  \u2717 Datenordner: velkran: $XDG_CONFIG_HOME ist kein vollständiger Pfad"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.failures, 2);
}

TEST(Writable, ProbesWithoutLeavingAnything) {
  TempDir tmp;
  ASSERT_TRUE(library::writable((tmp / "a/b/c").string(), false));
  EXPECT_FALSE(fs::exists(tmp / "a"));
  ASSERT_TRUE(library::writable((tmp / "a/b").string(), true));
  for (auto p : {"a", "a/b"}) EXPECT_EQ(fs::status(tmp / p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "a/b"), fs::directory_iterator()), 0);

  testsupport::writeText(tmp / "f", "x");
  for (bool create : {false, true}) EXPECT_FALSE(library::writable((tmp / "f/g").string(), create)) << create;
  EXPECT_EQ(library::writable((tmp / "f/g").string(), false).error().message(), (tmp / "f").string() + " ist kein Ordner");
  // Nobody, not even root, can make files here.
  EXPECT_FALSE(library::writable("/proc/self", false));
  EXPECT_TRUE(library::writable("relativ/gibt/es/nicht", false));
}

TEST(BuildTarget, IsTheMachineItRunsOn) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  std::string machine = u.machine;
  std::string arch = machine == "x86_64" ? "amd64" : machine == "aarch64" ? "arm64" : machine;
  EXPECT_EQ(library::buildTarget(), "linux/" + arch);
}

}  // namespace
