// A service that misbehaves on purpose: oversized and broken answers, redirects,
// stalls, lying sizes, wrong digests and signatures, for every API call and for
// the package download of an update. Each ends in its German message within the
// time-outs (made short here), and an update that fails leaves the installed game,
// the install table and the state folder as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/state_file.h"
#include "install/archive_builder.h"
#include "library/manager.h"
#include "library/test_config.h"
#include "service/client.h"
#include "service/signature.h"
#include "support/catalogue.h"
#include "support/fake_service.h"
#include "support/game_package.h"
#include "support/keys.h"
#include "support/session.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::RawConn;
using testsupport::RawServer;
using testsupport::rawAnswer;

// What the API client waits at most, and what the download waits for a head and
// between pieces of a body: short, yet long enough for a sanitizer build on a
// busy machine.
constexpr auto kAPITimeout = 1s;
// It serves both as the wait for the head and as the longest silence within a body. The expected
// text of the "stall in the body" download case is formatted from it, so the two change together.
constexpr auto kDownloadStall = 1s;

std::shared_ptr<service::HttpClient> apiClient() {
  service::CurlOptions o;
  o.Timeout = kAPITimeout;
  return service::NewCurlClient(o);
}

// Starts from DownloadClientOptions and replaces just the three waits, so that every other setting
// is the one a download gets without this test.
std::shared_ptr<service::HttpClient> downloadClient() {
  service::CurlOptions o = service::DownloadClientOptions();
  o.ConnectTimeout = 1s;
  o.HeaderTimeout = kDownloadStall;
  o.StallTimeout = kDownloadStall;
  return service::NewCurlClient(o);
}

// What a case expects: the whole message, or (where the rest is the transport's
// own text) its beginning.
struct Expect {
  std::string text;
  // Left out in the tables' braces, as in {invalid}, it stays false and the whole text has to
  // match.
  bool prefix = false;
};

void expectText(const std::string& got, const Expect& want, const std::string& where) {
  if (want.prefix) {
    EXPECT_TRUE(got.starts_with(want.text)) << where << ": " << got;
    // The message must go on after the prefix: "Antwort unvollständig: " with no reason behind it
    // would pass starts_with and fail here.
    EXPECT_GT(got.size(), want.text.size()) << where;
  } else {
    EXPECT_EQ(got, want.text) << where;
  }
}

// The service's errors reach the user as the message of an APIError.
void expectMessage(const base::Error& e, const Expect& want, const std::string& where) {
  const base::ApiError* api = base::asApi(e);
  // A failed ASSERT leaves this helper alone, not the test that called it. It keeps the null
  // pointer from being read below; the caller goes on with its own checks.
  ASSERT_NE(api, nullptr) << where << ": " << e.message();
  expectText(api->Message, want, where);
}

// ---------------------------------------------------------------------------
// The API calls.

// A misbehaviour of the service: how it answers a request whose proper answer
// would be `good`.
struct Misbehaviour {
  std::string name;
  // good lets a case cut or pad the proper answer of whichever call is tested. otherPort belongs
  // to a second server that must not be contacted.
  std::function<void(RawConn&, const std::string& good, int otherPort)> answer;
  Expect expect;
};

// Where a case alters the proper answer, the rest of it stays right. The oversized body takes off
// the closing brace, adds 1 MiB of blanks (1 << 20) and puts the brace back: still valid JSON, so
// its size alone is wrong. The length that is two too short cuts off the final brace, which leaves
// broken JSON.
std::vector<Misbehaviour> apiMisbehaviours() {
  const std::string invalid = "Velkran hat keine gültige Antwort geschickt.";
  return {
      {"oversized body", [](RawConn& c, const std::string& good,
                            int) { c.send(rawAnswer(200, good.substr(0, good.size() - 1) + std::string(1 << 20, ' ') + "}")); },
       {invalid}},
      {"invalid JSON", [](RawConn& c, const std::string&, int) { c.send(rawAnswer(200, R"({"games": [)")); },
       {invalid}},
      {"redirect to another port",
       [](RawConn& c, const std::string&, int other) {
         // Keeps the path of the request, so a client that followed would repeat its call at the
         // other server, get a 200 there and show up in that server's count.
         c.send(rawAnswer(302, "", {fmt::format("Location: http://127.0.0.1:{}{}", other, c.path())}));
       },
       {"Velkran antwortet mit HTTP 302."}},
      {"redirect to a file", [](RawConn& c, const std::string&,
                                int) { c.send(rawAnswer(307, "", {"Location: file:///etc/passwd"})); },
       {"Velkran antwortet mit HTTP 307."}},
      {"redirect to itself",
       [](RawConn& c, const std::string&, int) { c.send(rawAnswer(301, "", {"Location: " + c.path()})); },
       {"Velkran antwortet mit HTTP 301."}},
      {"stall before the head", [](RawConn& c, const std::string&, int) { c.stall(); },
       {"Velkran ist nicht erreichbar: ", true}},
      {"stall in the body",
       [](RawConn& c, const std::string& good, int) {
         // Five bytes arrive under a head that declares the full length. As the head is there, the
         // message speaks of an incomplete answer, not of an unreachable service as in the stall
         // before the head.
         c.send(rawAnswer(200, good.substr(0, 5), {}, good.size()));
         c.stall();
       },
       {"Antwort unvollständig: ", true}},
      {"body shorter than its length",
       [](RawConn& c, const std::string& good, int) { c.send(rawAnswer(200, good.substr(0, 5), {}, good.size())); },
       {"Antwort unvollständig: ", true}},
      {"length shorter than the body",
       [](RawConn& c, const std::string& good, int) { c.send(rawAnswer(200, good, {}, good.size() - 2)); },
       {invalid}},
  };
}

struct APICall {
  std::string name, path, good;
  // The calls return different types. Each wrapper passes on the error and drops the value, so
  // that one loop can run them all.
  std::function<base::Result<void>(service::Client&)> run;
};

// The order matters: the test of implausible answers takes sign-in as element 0 and handoff as
// element 3. A new call goes at the end, or those indices must change too.
std::vector<APICall> apiCalls() {
  auto ctx = base::Context::background();
  // Long enough to be accepted, as the run with the proper answer shows; the four letters of
  // "kurz" are refused in the test further down.
  std::string code(43, 'a');
  return {
      {"sign-in", "/v1/device/code",
       R"({"device_code":"dc","user_code":"ABCD-EFGH","verification_uri":"https://velkran.example/aktivieren","expires_in":600,"interval":5})",
       [ctx](service::Client& c) -> base::Result<void> {
         TRY_VOID(c.StartLogin(ctx, "Rechner"));
         return {};
       }},
      {"catalogue", "/v1/games", R"({"games":[],"library_url":""})",
       [ctx](service::Client& c) -> base::Result<void> {
         TRY_VOID(c.Games(ctx, "linux", "stable"));
         return {};
       }},
      {"update check", "/v1/update", R"({"current":"1.0.0","update":false,"required":false})",
       [ctx](service::Client& c) -> base::Result<void> {
         TRY_VOID(c.CheckUpdate(ctx, "linux", "stable"));
         return {};
       }},
      {"handoff", "/v1/device/handoff",
       R"({"handoff_code":")" + code + R"(","expires_in":60,"product":"spiel","account":{"id":"acc","name":"Ana"}})",
       [ctx](service::Client& c) -> base::Result<void> {
         TRY_VOID(c.CreateHandoff(ctx, "spiel"));
         return {};
       }},
  };
}

// Runs the four calls against the nine misbehaviours, 36 pairs, each with fresh servers and a
// fresh client, so that no connection or count carries over from one pair to the next.
TEST(HostileServiceTest, EveryAPICallGivesItsMessageAndFollowsNoRedirect) {
  for (const auto& call : apiCalls()) {
    // The proper answer first: the misbehaviours below are all that is wrong.
    {
      RawServer good([&](RawConn& c) { c.send(rawAnswer(200, call.good)); });
      service::Client client{.API = good.base(), .Product = "spiel", .Version = "1.0.0", .Token = "tok"};
      client.HTTP = apiClient();
      auto r = call.run(client);
      ASSERT_TRUE(r) << call.name << ": " << r.error().message();
    }
    for (const auto& bad : apiMisbehaviours()) {
      std::string where = call.name + ", " + bad.name;
      RawServer other([](RawConn& c) { c.send(rawAnswer(200, "{}")); });
      // The server's callback runs while this thread waits in call.run, hence the atomic and the
      // mutex. All three are declared before svc, so they are destroyed after it and a callback
      // still stalling finds them alive.
      std::atomic<int> asked{0};
      std::string path;
      std::mutex mu;
      RawServer svc([&](RawConn& c) {
        asked++;
        {
          std::lock_guard lk(mu);
          path = c.path();
        }
        bad.answer(c, call.good, other.port());
      });
      service::Client client{.API = svc.base(), .Product = "spiel", .Version = "1.0.0", .Token = "tok"};
      client.HTTP = apiClient();
      auto started = std::chrono::steady_clock::now();
      auto r = call.run(client);
      auto took = std::chrono::steady_clock::now() - started;
      ASSERT_FALSE(r) << where;
      expectMessage(r.error(), bad.expect, where);
      {
        std::lock_guard lk(mu);
        EXPECT_EQ(path, call.path) << where;
      }
      // Exactly one request: a retry would raise the count, and so would following the redirect
      // that points back to the same path.
      EXPECT_EQ(asked.load(), 1) << where;
      EXPECT_EQ(other.accepted(), 0) << where << ": the redirect was followed";
      // The limit is 1 s for the time-out plus 2 s of slack for a busy machine, 3 s in all. A call
      // that waits for the stalled server without a limit of its own fails here.
      EXPECT_LT(took, kAPITimeout + 2s) << where;
    }
  }
}

// These answers are valid JSON with status 200, so that just the check of their content can refuse
// them. The last case sends a code of proper length, which leaves the "../acc" id as the reason.
TEST(HostileServiceTest, ImplausibleSignInAndHandoffAnswersAreRefused) {
  struct Case {
    std::string name, path, body;
    std::function<base::Result<void>(service::Client&)> run;
    std::string message;
  } cases[] = {
      {"device code without a code", "/v1/device/code",
       R"({"user_code":"ABCD-EFGH","verification_uri":"https://velkran.example/aktivieren","expires_in":600})",
       apiCalls()[0].run, "Velkran hat keine gültige Anmeldung geschickt. Bitte versuche es noch einmal."},
      {"handoff code too short", "/v1/device/handoff",
       R"({"handoff_code":"kurz","expires_in":60,"account":{"id":"acc"}})", apiCalls()[3].run,
       "Velkran hat keinen gültigen Übergabe-Code geschickt."},
      {"handoff account id with a slash", "/v1/device/handoff",
       R"({"handoff_code":")" + std::string(43, 'a') + R"(","account":{"id":"../acc"}})", apiCalls()[3].run,
       "Velkran hat keinen gültigen Übergabe-Code geschickt."},
  };
  for (const auto& c : cases) {
    RawServer svc([&](RawConn& conn) { conn.send(rawAnswer(200, c.body)); });
    service::Client client{.API = svc.base(), .Product = "spiel", .Version = "1.0.0", .Token = "tok"};
    client.HTTP = apiClient();
    auto r = c.run(client);
    ASSERT_FALSE(r) << c.name;
    expectMessage(r.error(), {c.message}, c.name);
  }
}

// ---------------------------------------------------------------------------
// The package download of an update.

constexpr const char* kProduct = "spiel";

// The filler letter depends on the version's first character: '1' is 49, 49 % 20 = 9, giving 'j',
// and '2' gives 'k'. The two packages thus differ in 200000 bytes of one file, and a swap done by
// half shows in the comparison.
std::string gamePackage(const std::string& version) {
  return testsupport::gamePackage(kProduct, version,
                                  {{.name = "daten/karte.bin",
                                    .data = std::string(200000, static_cast<char>('a' + version[0] % 20)),
                                    .unixMode = 0100644}});
}

// Every file below dir with its content; the names of folders with "/".
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // A folder that is missing or cannot be opened sets ec and yields an empty map instead of an
  // exception. The check of the downloads folder relies on this, as that folder need not exist.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = it->path().lexically_relative(dir).string();
    if (it->is_directory()) {
      // Folders get an entry of their own, so that an empty one left behind or lost also counts as
      // a difference.
      out[rel + "/"] = "";
    } else {
      out[rel] = testsupport::readText(it->path());
    }
  }
  return out;
}

// How the service gets the update wrong.
struct DownloadCase {
  std::string name;
  // Changes the catalogue's description of the new release.
  std::function<void(service::GameRelease&)> describe;
  // Answers the download request; good is the package.
  std::function<void(RawConn&, const std::string& good, int otherPort)> answer;
  Expect expect;
  bool partialMayStay = false;  // an interrupted download is continued next time
};

// Each case spoils one side: either the catalogue is right (asIs) and the transfer wrong, or the
// description is wrong and the transfer honest. The wrong digest is set after signing, so the
// signature no longer fits either; the expected text settles that the digest is the complaint
// shown.
std::vector<DownloadCase> downloadCases() {
  auto asIs = [](service::GameRelease&) {};
  auto honest = [](RawConn& c, const std::string& good, int) { c.send(rawAnswer(200, good)); };
  // Half a package appears in two ways. With the full length declared, the transfer itself breaks
  // off. With its own length it is a complete HTTP answer, and the shortfall shows just against
  // the size in the catalogue.
  auto half = [](const std::string& s) { return s.substr(0, s.size() / 2); };
  return {
      {"longer than announced", asIs,
       [](RawConn& c, const std::string& good, int) { c.send(rawAnswer(200, good + "zu viel")); },
       {"Das Update ist größer als angekündigt."}, true},
      {"error status with a huge body", asIs,
       [](RawConn& c, const std::string&, int) {
         // 8 MiB, static so that it is built once. The head goes out first and declares that
         // length; the expected message still names the status alone.
         static const std::string huge(8 << 20, '{');
         c.send(rawAnswer(403, "", {}, huge.size()));
         c.send(huge);
       },
       {"Velkran antwortet mit HTTP 403."}},
      {"error status with invalid JSON", asIs,
       [](RawConn& c, const std::string&, int) { c.send(rawAnswer(404, R"({"error": "gone", )")); },
       {"Velkran antwortet mit HTTP 404."}},
      {"redirect to another port", asIs,
       [](RawConn& c, const std::string&, int other) {
         c.send(rawAnswer(302, "", {fmt::format("Location: http://127.0.0.1:{}/paket.zip", other)}));
       },
       {"Velkran antwortet mit HTTP 302."}},
      {"redirect to a file", asIs,
       [](RawConn& c, const std::string&, int) { c.send(rawAnswer(302, "", {"Location: file:///etc/passwd"})); },
       {"Velkran antwortet mit HTTP 302."}},
      {"stall before the head", asIs, [](RawConn& c, const std::string&, int) { c.stall(); },
       {"Download unterbrochen: timeout awaiting response headers"}},
      {"stall in the body", asIs,
       [half](RawConn& c, const std::string& good, int) {
         c.send(rawAnswer(200, half(good), {}, good.size()));
         c.stall();
       },
       {fmt::format("Download unterbrochen: seit {} s kommen keine Daten mehr",
                    std::chrono::duration<double>(kDownloadStall).count())},
       true},
      {"body ends before its length", asIs,
       [half](RawConn& c, const std::string& good, int) { c.send(rawAnswer(200, half(good), {}, good.size())); },
       {"Download unterbrochen: ", true}, true},
      {"shorter than announced", asIs,
       [half](RawConn& c, const std::string& good, int) { c.send(rawAnswer(200, half(good))); },
       {"Download unvollständig."}, true},
      {"wrong digest", [](service::GameRelease& r) { r.SHA256 = testsupport::sha256Hex("etwas anderes"); }, honest,
       {"Das Update hält der Prüfung nicht stand (SHA-256)."}},
      {"signed by another key",
       [](service::GameRelease& r) {
         // Signs the correct statement, with the true size and digest, using a different key while
         // Kid stays as it was. The key is thus the one thing wrong.
         r.Signature = testsupport::base64url(testsupport::otherRsaKey().sign(
             testsupport::releaseStatement(kProduct, r.Version, "linux", r.File, r.Size, r.SHA256)));
       },
       honest, {"Das Update hält der Prüfung nicht stand (Signatur)."}},
      {"unknown key", [](service::GameRelease& r) { r.Kid = "k9"; }, honest,
       {"Das Update hält der Prüfung nicht stand (unbekannter Schlüssel k9)."}},
      {"no signature", [](service::GameRelease& r) { r.Signature = ""; }, honest,
       {"Das Update hält der Prüfung nicht stand (Signatur fehlt)."}},
  };
}

// Each case installs 1.0.0 from an honest service, records what is on disk, turns the service
// hostile, tries 2.0.0 and compares. The good install first is what gives the failed update
// something to damage.
TEST(HostileServiceTest, AFailedUpdateDownloadGivesItsMessageAndInstallsNothing) {
  const std::string oldPkg = gamePackage("1.0.0"), newPkg = gamePackage("2.0.0");
  for (const auto& dc : downloadCases()) {
    testsupport::TempDir tmp;
    std::mutex mu;
    std::string catalogue;
    bool hostile = false;
    RawServer other([](RawConn& c) { c.send(rawAnswer(200, "x")); });
    RawServer svc([&](RawConn& c) {
      std::string body;
      bool bad;
      {
        // Copies what it needs and lets go of the lock before answering. A stalling answer that
        // held mu would block the catalogue requests and publish.
        std::lock_guard lk(mu);
        body = catalogue;
        bad = hostile;
      }
      if (c.path() == "/v1/games") return (void)c.send(rawAnswer(200, body));
      if (c.path() != "/v1/download") return (void)c.send(rawAnswer(404, ""));
      if (!bad) return (void)c.send(rawAnswer(200, oldPkg));
      dc.answer(c, newPkg, other.port());
    });
    auto publish = [&](const std::string& version, const std::string& bytes,
                       const std::function<void(service::GameRelease&)>& describe) {
      service::Game g = testsupport::signedGame(kProduct, version, bytes);
      // Runs after signedGame has filled in size, digest and signature, so a case changes a
      // finished description and nothing is signed again to match it.
      describe(*g.Latest);
      std::lock_guard lk(mu);
      catalogue = testsupport::gamesBody({g});
    };

    // Has to be there before the Manager is made: without a session Install refuses with a request
    // to sign in.
    testsupport::saveSession(tmp / "data");
    library::Config cfg = librarytest::testConfig(tmp, svc.base());
    cfg.HTTP = apiClient();
    cfg.DownloadHTTP = downloadClient();
    // Retries follow at once, without the usual pause, yet a cancelled context still ends them.
    cfg.RetrySleep = [](const base::Context& c, base::Clock::duration) { return c.check(); };
    cfg.ExtraKeys = testsupport::sharedKeysForEveryProduct();
    auto made = library::New(cfg);
    ASSERT_TRUE(made);
    auto& m = **made;
    auto view = [&]() -> library::GameView {
      for (auto& g : m.Snapshot().Games)
        if (g.Product == kProduct) return g;
      return {};
    };
    auto installVersion = [&](const std::string& version) {
      // Refreshes again and again, since one call may return with the old catalogue while the
      // Manager's own refresh is running. Installing before the new version shows would test
      // nothing.
      EXPECT_TRUE(testsupport::eventually([&] {
        (void)m.Refresh(base::Context::background());
        auto v = view();
        return v.Latest && v.Latest->Version == version;
      }));
      EXPECT_TRUE(m.Install(kProduct));
      EXPECT_TRUE(testsupport::eventually([&] { return !m.Busy(); }, 20s)) << dc.name << ": the job hangs";
    };
    m.Start();
    publish("1.0.0", oldPkg, [](service::GameRelease&) {});
    installVersion("1.0.0");
    ASSERT_EQ(view().Installed, "1.0.0") << dc.name << ": " << view().Error;

    const fs::path game = tmp / "Spiele" / kProduct;
    const fs::path state = game / ".velkran-update";
    auto gameBefore = contents(game);
    // The state folder lies inside the game folder and may rightly change, for example by a
    // partial download. It is left out here and its parts are checked one by one at the end.
    std::erase_if(gameBefore, [](const auto& kv) { return kv.first.starts_with(".velkran-update"); });
    const std::string tableBefore = testsupport::readText(tmp / "data" / "installs.json");
    const std::string recordBefore = testsupport::readText(state / "installed.json");

    {
      // Set before 2.0.0 is published, because a refresh can queue the update as soon as the
      // version shows, and its download would then still get the old package. The block ends first
      // as publish locks the same mutex, which is not recursive.
      std::lock_guard lk(mu);
      hostile = true;
    }
    publish("2.0.0", newPkg, dc.describe);
    installVersion("2.0.0");
    auto v = view();
    EXPECT_EQ(v.Installed, "1.0.0") << dc.name;
    expectText(v.Error, dc.expect, dc.name);
    EXPECT_EQ(other.accepted(), 0) << dc.name << ": the redirect was followed";

    // Closed before the disk is read, so that no job is still writing while the folders are
    // compared.
    m.Close();
    auto gameAfter = contents(game);
    std::erase_if(gameAfter, [](const auto& kv) { return kv.first.starts_with(".velkran-update"); });
    EXPECT_EQ(gameAfter, gameBefore) << dc.name;
    EXPECT_EQ(testsupport::readText(tmp / "data" / "installs.json"), tableBefore) << dc.name;
    EXPECT_EQ(testsupport::readText(state / "installed.json"), recordBefore) << dc.name;
    // The staged folder itself may remain from the first install, but no version may be left in it
    // for a later run to apply.
    EXPECT_TRUE(!fs::exists(state / "staged") || fs::is_empty(state / "staged")) << dc.name;
    EXPECT_FALSE(fs::exists(state / "apply.json")) << dc.name;
    for (const auto& [name, bytes] : contents(state / "downloads")) {
      // Even where a partial file may stay, its name must end in ".part"; a finished package or a
      // subfolder fails. In the other cases anything left in the folder fails.
      EXPECT_TRUE(dc.partialMayStay && name.ends_with(".part")) << dc.name << ": left behind: " << name;
    }
  }
}

}  // namespace
