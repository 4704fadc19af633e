// velkran-service as the process it is, spoken to by the client's own service
// code and, for what the client never sends, by plain HTTP requests.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json_record.h"
#include "service/client.h"
#include "service/download.h"
#include "service/signature.h"
#include "support/bytes.h"
#include "support/programs.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::readText;
using testsupport::RunResult;
using testsupport::ServiceProcess;
using testsupport::writeText;

// The tests lean on the details here. Game 1 is owned and has one stable release, one required
// release held back by "hidden", and one beta. Game 2 is not owned but has a release. Game 3 is
// owned without releases. The order counts too, since the tests reach the games by index 0, 1 and
// 2.
const char* kCatalog = R"({
  "account": {"id": "tester", "name": "Test Person"},
  "library_url": "https://velkran.de/de/konto/",
  "games": [
    {"id": "1", "product": "alpha", "title": "Alpha", "owned": true, "price": 500, "cover": "/cover/alpha.svg",
     "releases": [
       {"version": "1.0.0", "channel": "stable", "published": 100},
       {"version": "1.1.0", "channel": "stable", "published": 200, "required": true, "hidden": true},
       {"version": "1.2.0", "channel": "beta", "published": 300}]},
    {"id": "2", "product": "bezahlt", "title": "Bezahlt", "owned": false, "price": 700,
     "cover": "https://velkran.de/c/bezahlt.png",
     "releases": [{"version": "3.0.0", "channel": "stable", "published": 100}]},
    {"id": "3", "product": "leer", "title": "Leer", "owned": true, "releases": []}
  ]
})";

// The cover test compares the served body with this text as a whole, so the file in the data
// folder is written from this same constant.
const char* kCoverAlpha = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 9"/>)";

// A data folder with signed packages, made once per program with velkran-release.
struct Data {
  // keyDir lies beside dir, not inside it. A service started with dir, or a copy of dir made by a
  // test, therefore never has the private key in its data folder.
  fs::path dir, keyDir;
  // Kept in memory so that a download can be compared with what was written at the start. A key
  // looks like "alpha-1.0.0-linux.tar.gz".
  std::map<std::string, std::string> bytes;  // package name to content
};

// Waits for the tool and hands back its exit status and texts. A failure shows only if the caller
// looks at Status.
RunResult release(const std::vector<std::string>& args) {
  return testsupport::run(testsupport::program("velkran-release"), args);
}

// The lambda runs on the first call and its result stays for the life of the program. Later calls
// hand out the same paths without writing again, even after TearDownTestSuite has removed both
// folders, so nothing that runs after that may count on the files.
const Data& data() {
  static const Data d = [] {
    Data out;
    // The process id keeps test programs that run at the same time out of each other's folders.
    // Ids come round again, so a folder left by an earlier run is cleared first.
    out.dir = fs::temp_directory_path() / ("velkran-service-data-" + std::to_string(::getpid()));
    fs::remove_all(out.dir);
    writeText(out.dir / "catalog.json", kCatalog);
    writeText(out.dir / "cover" / "alpha.svg", kCoverAlpha);
    // A link inside the cover folder to a file outside it. A service that followed it would send
    // the catalogue as a cover, which OwnCoversAtItsOwnOrigin looks for.
    fs::create_symlink(out.dir / "catalog.json", out.dir / "cover" / "verweis.svg");
    out.keyDir = out.dir.string() + "-keys";
    fs::remove_all(out.keyDir);
    // One key pair signs every product: key generation is the slow part.
    const fs::path priv = out.keyDir / "private.pem", pub = out.keyDir / "k1.pem";
    RunResult made = release({"keygen", "--bits", "2048", priv.string(), pub.string()});
    // EXPECT, not ASSERT: a failed ASSERT does a plain return, which does not compile in a lambda
    // that returns a Data.
    EXPECT_EQ(made.Status, 0) << made.Err;
    // The seed goes up with each package and also feeds the size argument, 150001 for the first
    // and 150004 for the last, so that a mix-up of two packages shows in a comparison.
    int seed = 1;
    for (auto [product, version] : std::vector<std::pair<std::string, std::string>>{
             {"alpha", "1.0.0"}, {"alpha", "1.1.0"}, {"alpha", "1.2.0"}, {"bezahlt", "3.0.0"}}) {
      const std::string name = product + "-" + version + "-linux.tar.gz";
      out.bytes[name] = testsupport::makeBytes(150000 + seed, seed);
      seed++;
      writeText(out.dir / "packages" / name, out.bytes[name]);
      // Writes the signed description next to the package, under the package's name plus
      // ".release.json". Every package here is for linux; the catalogue test relies on that when
      // it asks for windows and expects no release.
      RunResult r = release({"sign", "--key", priv.string(), "--kid", "k1", "--product", product, "--version",
                             version, "--platform", "linux", "--out",
                             (out.dir / "packages" / (name + ".release.json")).string(),
                             (out.dir / "packages" / name).string()});
      EXPECT_EQ(r.Status, 0) << r.Err;
    }
    return out;
  }();
  return d;
}

// The id "k1" must be the one given to --kid when the packages were signed in data(), and the file
// must hold the public half of that same pair.
service::KeySet demoKeys() {
  auto key = service::ParsePublicKey(readText(data().keyDir / "k1.pem"));
  EXPECT_TRUE(key);
  return {{"k1", *key}};
}

// Without a token the client asks as nobody in particular, which the tests use for the anonymous
// view. Tests that speak for a game set Product and Version themselves.
service::Client appClient(const ServiceProcess& svc, std::string token = "") {
  return service::Client{.API = svc.base(), .Product = "velkran-app", .Version = "0.2.0", .Token = std::move(token)};
}


// Signs in through the client, confirmed by the service's own command.
std::string signIn(ServiceProcess& svc, const std::string& device = "Testrechner") {
  auto ctx = base::Context::background();
  service::Client c = appClient(svc);
  auto code = c.StartLogin(ctx, device);
  EXPECT_TRUE(code) << (code ? "" : code.error().message());
  if (!code) return "";
  // A Result needs a content from the start. This error stays in place until the thread puts the
  // real outcome over it.
  base::Result<service::Session> session = base::fail("not yet");
  // WaitForLogin does not return until the login is decided, so it waits on its own thread while
  // this one confirms the code. No return may slip in before join(): destroying a thread that is
  // still joinable ends the whole program. The session may be read only after join(), as the
  // thread writes it.
  std::thread waiter([&] { session = c.WaitForLogin(ctx, *code); });
  RunResult r = svc.command("confirm", {code->UserCode});
  waiter.join();
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "Code " + code->UserCode + " bestätigt\n");
  EXPECT_TRUE(session) << (session ? "" : session.error().message());
  return session ? session->Token : "";
}

// The one-time token of a confirm form in the page, "" when there is none.
std::string formToken(const std::string& page) {
  // The attributes must stand in just this order and spacing. If the page's markup changes, the
  // search finds nothing and the tests see an empty token.
  const std::string mark = "name=\"formular\" value=\"";
  auto at = page.find(mark);
  if (at == std::string::npos) return "";
  // Skips the mark, then takes what stands before the next quote: name="formular" value="abc"
  // gives abc. A value without a closing quote counts as no token.
  at += mark.size();
  auto end = page.find('"', at);
  return end == std::string::npos ? "" : page.substr(at, end - at);
}

class StandIn : public ::testing::Test {
 protected:
  // Runs once, after the last StandIn test, because the tests share the data folder. Tests of
  // another suite must not use data().
  static void TearDownTestSuite() {
    fs::remove_all(data().dir);
    fs::remove_all(data().keyDir);
  }
  base::Context ctx = base::Context::background();
};

// The error body the client reads: "error" and "message", both texts.
void expectErrorBody(const httplib::Result& res, int status, const std::string& code) {
  // A failed ASSERT leaves this helper but not the test that called it, which goes on with its
  // next line.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, status) << res->body;
  auto j = base::parseJson(res->body);
  ASSERT_TRUE(j && j->is_object()) << res->body;
  EXPECT_EQ((*j)["error"], code) << res->body;
  ASSERT_TRUE((*j)["message"].is_string());
  EXPECT_FALSE((*j)["message"].get<std::string>().empty());
}

// The first login is there for the addresses and the interval and is never confirmed. signIn then
// starts a second one of its own, and its token is followed through use, sign-out and refusal.
TEST_F(StandIn, SignInConfirmedByItsCommandAndSignOutRevokesTheToken) {
  ServiceProcess svc(data().dir, {"--interval", "1"});
  service::Client c = appClient(svc);
  auto code = c.StartLogin(ctx, "Testrechner");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->VerificationURI, "http://127.0.0.1:" + std::to_string(svc.port()) + "/aktivieren");
  EXPECT_EQ(code->VerificationURIComplete, code->VerificationURI + "?code=" + code->UserCode);
  // The interval given on the command line reaches the client, which also keeps the waiting in
  // signIn short.
  EXPECT_EQ(code->Interval, 1);

  const std::string token = signIn(svc);
  ASSERT_FALSE(token.empty());
  auto games = appClient(svc, token).Games(ctx, "linux", "stable");
  ASSERT_TRUE(games);
  ASSERT_TRUE(games->Acc);
  EXPECT_EQ(games->Acc->ID, "tester");
  // With an account, ownership is a definite yes or no. An anonymous request gets no value at all,
  // as the catalogue test checks.
  EXPECT_EQ(games->Games.at(0).Owns, std::optional<bool>(true));
  EXPECT_EQ(games->Games.at(1).Owns, std::optional<bool>(false));

  service::Client out = appClient(svc, token);
  EXPECT_TRUE(out.Logout(ctx));
  // A new client carries the old token, so the 401 comes from the service having dropped it and
  // not from anything Logout did to the client object.
  auto after = appClient(svc, token).Games(ctx, "linux", "stable");
  ASSERT_FALSE(after);
  ASSERT_TRUE(base::asApi(after.error()));
  EXPECT_EQ(base::asApi(after.error())->Status, 401);
  EXPECT_EQ(base::asApi(after.error())->Code, "unauthorized");
}

// The polls are plain HTTP so that the test itself decides when each one is sent, including one
// that comes too early.
TEST_F(StandIn, PollingAnswersPendingSlowDownDeniedAndExpired) {
  // The returned function keeps a reference to the HTTP client, so that client must outlive it.
  auto poller = [](httplib::Client& http) {
    return [&http](const std::string& deviceCode) {
      return http.Post("/v1/device/token",
                       base::dumpCompact(base::Json{{"product", "velkran-app"}, {"device_code", deviceCode}}),
                       "application/json");
    };
  };
  auto newCode = [](httplib::Client& http) {
    auto res = http.Post("/v1/device/code", R"({"product":"velkran-app","device_name":"X"})", "application/json");
    EXPECT_TRUE(res && res->status == 200);
    return base::parseJson(res->body).value();
  };
  {
    // Wide windows: a poll "at once" stays within 30 s, and no code expires
    // while the test runs, however slow the machine is.
    ServiceProcess svc(data().dir, {"--interval", "30"});
    httplib::Client http("127.0.0.1", svc.port());
    auto poll = poller(http);
    base::Json a = newCode(http);
    expectErrorBody(poll(a["device_code"]), 400, "authorization_pending");
    expectErrorBody(poll(a["device_code"]), 400, "slow_down");  // at once again

    base::Json b = newCode(http);
    RunResult denied = svc.command("confirm", {b["user_code"].get<std::string>(), "--deny"});
    EXPECT_EQ(denied.Status, 0) << denied.Err;
    // The first poll for this code, so the 30 seconds between polls do not come into it and the
    // refusal itself is seen.
    expectErrorBody(poll(b["device_code"]), 403, "access_denied");
    // A device code the service never gave out gets the same answer as one that ran out.
    expectErrorBody(poll("gibt-es-nicht"), 400, "expired_token");
  }
  // A code of one second expires, and not before its second: the answers until
  // then are only "pending" or "slow down".
  ServiceProcess svc(data().dir, {"--interval", "1", "--code-seconds", "1"});
  httplib::Client http("127.0.0.1", svc.port());
  auto poll = poller(http);
  // Taken before the request, so the code's second starts at this moment or later. If the code is
  // seen expired sooner than one second after it, the service let it go too early. A slow machine
  // only makes the measured time longer.
  auto asked = base::Clock::now();
  base::Json c = newCode(http);
  std::string last;
  ASSERT_TRUE(testsupport::eventually([&] {
    auto res = poll(c["device_code"]);
    // A missing or unreadable answer counts as "not yet" and is tried again. What the service last
    // said stays in last, for the message if the time runs out.
    if (!res) return false;
    auto j = base::parseJson(res->body);
    if (!j || !j->is_object() || !(*j)["error"].is_string()) return false;
    last = (*j)["error"].get<std::string>();
    if (last != "expired_token") {
      EXPECT_TRUE(last == "authorization_pending" || last == "slow_down") << res->body;
    }
    return last == "expired_token";
  }, std::chrono::seconds(20))) << last;
  EXPECT_GE(base::Clock::now() - asked, std::chrono::seconds(1));
  // The command refuses an expired code too, so a late confirmation cannot bring the login back.
  RunResult late = svc.command("confirm", {c["user_code"].get<std::string>()});
  EXPECT_EQ(late.Status, 1);
  EXPECT_THAT(late.Err, HasSubstr("gibt es nicht, oder er ist abgelaufen"));
}

// Follows one catalogue through its views: anonymous, across channels, for another platform, and
// before and after a held-back release is published while the service runs.
TEST_F(StandIn, CatalogueFollowsAccountChannelAndPublishedReleases) {
  ServiceProcess svc(data().dir, {"--interval", "1"});
  auto anon = appClient(svc).Games(ctx, "linux", "stable");
  ASSERT_TRUE(anon);
  EXPECT_FALSE(anon->Acc);
  ASSERT_EQ(anon->Games.size(), 3u);
  // No value rather than false: without an account the service does not say whether the game is
  // owned.
  EXPECT_EQ(anon->Games[0].Owns, std::nullopt);
  ASSERT_TRUE(anon->Games[0].Latest);
  EXPECT_EQ(anon->Games[0].Latest->Version, "1.0.0");  // 1.1.0 held back, 1.2.0 beta
  EXPECT_EQ(anon->Games[0].Latest->Platform, "linux");
  EXPECT_EQ(anon->Games[1].Latest->Version, "3.0.0");
  EXPECT_EQ(anon->Games[1].Price, 700);
  // Game 3 has an empty release list, so it is listed without a latest release instead of being
  // left out.
  EXPECT_FALSE(anon->Games[2].Latest);
  EXPECT_EQ(anon->LibraryURL, "https://velkran.de/de/konto/");

  // An empty channel means no filter, so the beta 1.2.0, which the stable view leaves out, is now
  // the newest.
  auto all = appClient(svc).Games(ctx, "linux", "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Games[0].Latest->Version, "1.2.0");
  EXPECT_EQ(all->Games[0].Latest->Channel, "beta");
  // No package for another platform: no latest release there.
  auto win = appClient(svc).Games(ctx, "windows", "stable");
  ASSERT_TRUE(win);
  EXPECT_FALSE(win->Games[0].Latest);

  service::Client game{.API = svc.base(), .Product = "alpha", .Version = "1.0.0"};
  auto before = game.CheckUpdate(ctx, "linux", "stable");
  ASSERT_TRUE(before);
  // 1.0.0 is the newest release that can be seen, so there is nothing to update to. The "required"
  // mark of 1.1.0 must not show through while that release is held back.
  EXPECT_FALSE(before->Update);
  EXPECT_FALSE(before->Required);

  // Changes the running service. The same client asks again afterwards and must see the release
  // without a restart.
  RunResult pub = svc.command("publish", {"alpha", "1.1.0"});
  EXPECT_EQ(pub.Status, 0) << pub.Err;
  auto after = game.CheckUpdate(ctx, "linux", "stable");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Update);
  EXPECT_TRUE(after->Required);
  EXPECT_EQ(after->Current, "1.0.0");
  ASSERT_TRUE(after->Latest);
  EXPECT_EQ(after->Latest->Version, "1.1.0");
  // Asked from 1.1.0 itself, Required is false although the release is still marked as required,
  // as the list below shows. In this answer the word means that the caller must update, not that
  // the release carries the mark.
  game.Version = "1.1.0";
  auto current = game.CheckUpdate(ctx, "linux", "stable");
  ASSERT_TRUE(current);
  EXPECT_FALSE(current->Update);
  EXPECT_FALSE(current->Required);
  auto now = appClient(svc).Games(ctx, "linux", "stable");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->Games[0].Latest->Version, "1.1.0");
  EXPECT_TRUE(now->Games[0].Latest->Required);

  RunResult unknown = svc.command("publish", {"alpha", "7.0.0"});
  EXPECT_EQ(unknown.Status, 1);
  EXPECT_THAT(unknown.Err, HasSubstr("Im Katalog gibt es alpha 7.0.0 nicht."));
}

// A cover named by its path in the catalogue is served by the service itself, at
// its own origin, which a development build of the client shows; nothing else of
// the data folder is reachable that way.
TEST_F(StandIn, OwnCoversAtItsOwnOrigin) {
  ServiceProcess svc(data().dir);
  auto list = appClient(svc).Games(ctx, "linux", "stable");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Games.size(), 3u);
  // The catalogue holds just the path "/cover/alpha.svg"; the service puts its own address in
  // front. A full address passes unchanged, and a game without a cover gets an empty text.
  const std::string own = "http://127.0.0.1:" + std::to_string(svc.port()) + "/cover/alpha.svg";
  EXPECT_EQ(list->Games[0].Cover, own);
  EXPECT_EQ(list->Games[1].Cover, "https://velkran.de/c/bezahlt.png");
  EXPECT_EQ(list->Games[2].Cover, "");
  EXPECT_TRUE(service::CoverURL(own, svc.base(), true));

  httplib::Client http("127.0.0.1", svc.port());
  auto got = http.Get("/cover/alpha.svg");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, kCoverAlpha);
  EXPECT_EQ(got->get_header_value("Content-Type"), "image/svg+xml");
  // In turn: a file that is not there, the link to the catalogue, two ways of climbing out of the
  // folder, a longer name, no name, and a name in the wrong case. Any error status will do, but
  // "tester", the account id from the catalogue, must not turn up in the body.
  for (const char* path : {"/cover/fehlt.svg", "/cover/verweis.svg", "/cover/../catalog.json", "/cover/%2e%2e/catalog.json",
                           "/cover/alpha.svg.alt", "/cover/", "/cover/Alpha.svg"}) {
    auto r = http.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_GE(r->status, 400) << path;
    EXPECT_THAT(r->body, ::testing::Not(HasSubstr("tester"))) << path;
  }
}

TEST_F(StandIn, HeldBackReleasesAppearAfterTheSetTime) {
  // The service starts after this moment, so nothing it holds back for two
  // seconds can show before two seconds from here: only bounds of that kind are
  // checked, none that a slow machine could overrun.
  auto before = base::Clock::now();
  ServiceProcess svc(data().dir, {"--publish-after", "2"});
  service::Client game{.API = svc.base(), .Product = "alpha", .Version = "1.0.0"};
  auto early = game.CheckUpdate(ctx, "linux", "stable");
  ASSERT_TRUE(early);
  // The clock is read after the answer came in. If less than two seconds have passed even now, the
  // answer was given before the release was due and must not show it. Otherwise it may say either,
  // and nothing is checked.
  if (base::Clock::now() - before < std::chrono::seconds(2)) {
    EXPECT_FALSE(early->Required);
  }
  bool required = false;
  ASSERT_TRUE(testsupport::eventually([&] {
    auto late = game.CheckUpdate(ctx, "linux", "stable");
    // A failed request counts as not yet. Required can turn true only through 1.1.0, the one
    // release of alpha marked so.
    required = late && late->Required;
    return required;
  }, std::chrono::seconds(20)));
  EXPECT_GE(base::Clock::now() - before, std::chrono::seconds(2));
}

// First the client's own download, with its checks against the signing key, then plain requests
// for the ranges and refusals the client would not show.
TEST_F(StandIn, DownloadsPassTheClientsChecksAndRangesAreExact) {
  ServiceProcess svc(data().dir, {"--interval", "1"});
  const std::string token = signIn(svc);
  service::Client c = appClient(svc, token);
  // From here the client speaks for the game, at a version below every release in the catalogue.
  c.Product = "alpha";
  c.Version = "0.0.0";
  auto games = c.Games(ctx, "linux", "stable");
  ASSERT_TRUE(games);
  testsupport::TempDir tmp;
  auto path = service::Download(c, ctx, games->Games[0].Latest->toRelease(), "linux", tmp / "dl", demoKeys(),
                                nullptr);
  ASSERT_TRUE(path) << path.error().message();
  const std::string& bytes = data().bytes.at("alpha-1.0.0-linux.tar.gz");
  EXPECT_EQ(readText(*path), bytes);

  httplib::Client http("127.0.0.1", svc.port());
  const std::string size = std::to_string(bytes.size());
  const char* target = "/v1/download?platform=linux&product=alpha&version=1.0.0";
  httplib::Headers auth{{"Authorization", "Bearer " + token}};
  // Works on a copy of the headers, since emplace adds a header and does not replace one. With a
  // shared set, the second call would send two Range lines.
  auto withRange = [&](std::string range) {
    httplib::Headers h = auth;
    h.emplace("Range", range);
    return http.Get(target, h);
  };
  auto part = withRange("bytes=1000-");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  // The last position is counted from zero and included: with 150001 bytes the header reads "bytes
  // 1000-150000/150001", and the body holds the 149001 bytes from position 1000 on.
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 1000-" + std::to_string(bytes.size() - 1) + "/" + size);
  EXPECT_EQ(part->body, bytes.substr(1000));
  auto whole = http.Get(target, auth);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, bytes);
  // Positions end at size - 1, so a range starting at size is the first one with nothing in it.
  // The 416 answer names the full size, from which a client can tell that it already has
  // everything.
  auto beyond = withRange("bytes=" + size + "-");
  expectErrorBody(beyond, 416, "range_not_satisfiable");
  EXPECT_EQ(beyond->get_header_value("Content-Range"), "bytes */" + size);

  // A missing token and an unknown one look alike. With a valid token the answers differ: 403 for
  // a game the account does not own, 404 for a release that does not exist.
  expectErrorBody(http.Get(target), 401, "unauthorized");
  expectErrorBody(http.Get(target, {{"Authorization", "Bearer falsch"}}), 401, "unauthorized");
  expectErrorBody(http.Get("/v1/download?platform=linux&product=bezahlt&version=3.0.0", auth), 403, "not_owned");
  expectErrorBody(http.Get("/v1/download?platform=linux&product=alpha&version=9.9.9", auth), 404, "not_found");
  // Held back: not there until published.
  expectErrorBody(http.Get("/v1/download?platform=linux&product=alpha&version=1.1.0", auth), 404, "not_found");
}

// A second request for the same game must give a new code. Being signed in is not enough: a game
// the account does not own is refused with 403.
TEST_F(StandIn, HandoffCodesForOwnedGames) {
  ServiceProcess svc(data().dir, {"--interval", "1"});
  const std::string token = signIn(svc);
  auto h = appClient(svc, token).CreateHandoff(ctx, "alpha");
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_GE(h->Code.size(), 43u);
  EXPECT_EQ(h->Product, "alpha");
  EXPECT_EQ(h->Acc.ID, "tester");
  auto other = appClient(svc, token).CreateHandoff(ctx, "alpha");
  ASSERT_TRUE(other);
  EXPECT_NE(other->Code, h->Code);
  auto notOwned = appClient(svc, token).CreateHandoff(ctx, "bezahlt");
  ASSERT_FALSE(notOwned);
  ASSERT_TRUE(base::asApi(notOwned.error()));
  EXPECT_EQ(base::asApi(notOwned.error())->Code, "not_owned");
  EXPECT_EQ(base::asApi(notOwned.error())->Status, 403);
}

TEST_F(StandIn, BadRequestsGetErrorBodiesAndTheServiceLivesOn) {
  ServiceProcess svc(data().dir);
  httplib::Client http("127.0.0.1", svc.port());
  expectErrorBody(http.Post("/v1/device/code", "kein json", "application/json"), 400, "bad_request");
  expectErrorBody(http.Post("/v1/device/code", "[1,2]", "application/json"), 400, "bad_request");
  expectErrorBody(http.Post("/v1/device/code", R"({"product": 5})", "application/json"), 400, "bad_request");
  expectErrorBody(http.Post("/v1/device/code", "{}", "application/json"), 400, "bad_request");
  // The text is broken JSON as well, so 413 instead of 400 shows that the size is judged before
  // the content.
  expectErrorBody(http.Post("/v1/device/token", std::string(100000, '{'), "application/json"), 413, "too_large");
  expectErrorBody(http.Get("/v1/gibtsnicht"), 404, "not_found");
  expectErrorBody(http.Get("/v1/games?channel=nightly"), 400, "bad_request");
  expectErrorBody(http.Get("/v1/update?product=unbekannt&version=1.0.0"), 404, "not_found");
  expectErrorBody(http.Get("/v1/update?product=alpha&version=eins"), 400, "bad_request");
  expectErrorBody(http.Post("/v1/logout", "", "application/json"), 401, "unauthorized");
  // The body is well formed and names a release that is really held back, so the missing
  // authorization is what the refusal is about.
  expectErrorBody(http.Post("/steuerung/freigeben", R"({"product":"alpha","version":"1.1.0"})", "application/json"),
                  401, "unauthorized");
  // Bytes that are no HTTP at all.
  {
    httplib::Client raw("127.0.0.1", svc.port());
    // A proper request with values that mean nothing. Any answer passes; what fails is a
    // connection without one.
    auto res = raw.Get("/v1/games", {{"Range", "bytes=zzz"}, {"Authorization", "Bearer"}});
    ASSERT_TRUE(res);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(svc.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The blank line in the middle looks like the end of a request head, so the service has
  // something to judge and does not just wait for more.
  const std::string junk = "\x01\x02 GARBAGE \r\n\r\n\xff\xfe";
  EXPECT_GT(::write(fd, junk.data(), junk.size()), 0);
  ::close(fd);

  // The point of the whole test: after everything above, the same process still answers an
  // ordinary request.
  auto games = http.Get("/v1/games?platform=linux");
  ASSERT_TRUE(games);
  EXPECT_EQ(games->status, 200);
}

// The answer only counts with the token of a form this service handed out, and
// each token counts once: a page elsewhere can send the form, but not read it.
TEST_F(StandIn, ConfirmFormNeedsItsOwnOneTimeToken) {
  ServiceProcess svc(data().dir, {"--interval", "1"});
  httplib::Client http("127.0.0.1", svc.port());
  auto res = http.Post("/v1/device/code", R"({"product":"velkran-app","device_name":"X"})", "application/json");
  ASSERT_TRUE(res);
  auto code = base::parseJson(res->body).value();
  const std::string user = code["user_code"];
  auto formOf = [&] {
    auto page = http.Get("/aktivieren?code=" + user);
    EXPECT_TRUE(page && page->status == 200);
    return page ? formToken(page->body) : std::string();
  };
  // Two forms for the same code are open at once. One is used up below, the other must stay valid
  // until the end.
  const std::string used = formOf(), other = formOf();
  ASSERT_FALSE(used.empty());
  EXPECT_NE(used, other) << "every form gets its own token";
  // A token handed out and then used once.
  auto deny = http.Post("/aktivieren", "formular=" + used + "&code=GIBT-NICHT&aktion=ablehnen",
                        "application/x-www-form-urlencoded");
  ASSERT_TRUE(deny);
  // The form's token was accepted, or the answer would be 403; the 404 is about the code, which
  // does not exist. The token is spent all the same, while the real login stays untouched.
  EXPECT_EQ(deny->status, 404);

  // Each fields text goes in front of "code=...", so it brings its own "&". The made-up token is
  // as long as a real one, so its length cannot be what gives it away.
  struct Case {
    const char* name;
    std::string fields;
  } cases[] = {
      {"no token", ""},
      {"empty token", "formular=&"},
      {"made-up token", "formular=" + std::string(used.size(), 'A') + "&"},
      {"token used before", "formular=" + used + "&"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = http.Post("/aktivieren", c.fields + "code=" + user + "&aktion=bestaetigen",
                          "application/x-www-form-urlencoded");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 403);
    EXPECT_THAT(sent->body, HasSubstr("Nichts wurde geändert"));
  }
  // Nothing was confirmed: the device still waits.
  auto poll = http.Post("/v1/device/token",
                        base::dumpCompact(base::Json{{"product", "velkran-app"}, {"device_code", code["device_code"]}}),
                        "application/json");
  // This is the device's first poll, so it cannot get "slow_down", and the answer speaks for the
  // state of the login alone.
  expectErrorBody(poll, 400, "authorization_pending");
  // The other form still works, once.
  auto ok = http.Post("/aktivieren", "formular=" + other + "&code=" + user + "&aktion=bestaetigen",
                      "application/x-www-form-urlencoded");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  EXPECT_THAT(ok->body, HasSubstr("Gerät angemeldet"));
}

// The status of one raw request with exactly this Host line ("" for none).
int statusWithHost(int port, const std::string& method, const std::string& path, const std::string& host) {
  // Written straight to a socket so that a request can go out with no Host line at all.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Carries no form token, so a POST that gets past the host check is still refused, but with a
  // status other than 421.
  std::string body = method == "POST" ? "code=X&aktion=bestaetigen" : "";
  std::string req = method + " " + path + " HTTP/1.1\r\n";
  if (!host.empty()) req += "Host: " + host + "\r\n";
  if (method == "POST")
    req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // Asks the service to close the connection after its answer. The read loop below ends at that
  // close; on a connection kept open it would go on waiting.
  req += "Connection: close\r\n\r\n" + body;
  // A request sent only in part is given up as -1, since its answer would say nothing about the
  // Host line.
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // "HTTP/1.1 200 OK"
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.1 ")) return -1;
  // "HTTP/1.1 " is nine characters long, so the three digits stand at positions 9 to 11, and the
  // check above asks for at least twelve.
  return std::stoi(answer.substr(9, 3));
}

// A web page elsewhere may point its own name at 127.0.0.1 (DNS rebinding): the
// browser then sends that name as Host, and the service refuses it.
TEST_F(StandIn, AnswersOnlyToItsOwnHostNames) {
  ServiceProcess svc(data().dir);
  const std::string port = std::to_string(svc.port());
  // Served are the two local names with exactly the right port, in any case of letters. The
  // refused ones include near misses: no port, the right name with something before or after it,
  // another loopback address, and a longer port, such as 140123 where the port is 40123.
  struct Case {
    std::string host;
    bool served;
  } cases[] = {
      {"127.0.0.1:" + port, true},
      {"localhost:" + port, true},
      {"LocalHost:" + port, true},
      {"", false},
      {"evil.example", false},
      {"evil.example:" + port, false},
      {"127.0.0.1", false},
      {"localhost", false},
      {"127.0.0.1:" + port + ".evil.example", false},
      {"evil.example.127.0.0.1:" + port, false},
      {"127.0.0.1:1" + port, false},
      {"127.0.0.2:" + port, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Host: " + c.host);
    // The API, the page and its form are each asked, so that none of them can be left out of the
    // host check.
    for (auto [method, path] : {std::pair<std::string, std::string>{"GET", "/v1/games?platform=linux"},
                                {"GET", "/aktivieren"},
                                {"POST", "/aktivieren"}}) {
      SCOPED_TRACE(method + " " + path);
      int status = statusWithHost(svc.port(), method, path, c.host);
      if (c.served) {
        // Served means past the host check, not successful. The second check rules out the -1 for
        // a request that got no usable answer.
        EXPECT_NE(status, 421);
        EXPECT_GT(status, 0);
      } else {
        EXPECT_EQ(status, 421);
      }
    }
  }
  // The refusal of an API request has the API's error body.
  httplib::Client http("127.0.0.1", svc.port());
  expectErrorBody(http.Get("/v1/games?platform=linux", {{"Host", "evil.example:" + port}}), 421, "wrong_host");
}

TEST_F(StandIn, ConfirmPageInTheBrowser) {
  ServiceProcess svc(data().dir, {"--interval", "1"});
  httplib::Client http("127.0.0.1", svc.port());
  // The device name comes from whoever asks for a code and is shown on the page, so markup in it
  // must arrive there as text.
  auto res = http.Post("/v1/device/code", R"({"product":"velkran-app","device_name":"<b>Rechner</b>"})",
                       "application/json");
  ASSERT_TRUE(res);
  auto code = base::parseJson(res->body).value();
  const std::string user = code["user_code"];
  auto page = http.Get("/aktivieren?code=" + user);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr("&lt;b&gt;Rechner&lt;/b&gt;"));
  EXPECT_THAT(page->body, ::testing::Not(HasSubstr("<b>Rechner</b>")));
  // The code from the address is already filled in, so the person does not have to type it.
  EXPECT_THAT(page->body, HasSubstr("value=\"" + user + "\""));
  EXPECT_THAT(page->body, HasSubstr("Bestätigen"));
  const std::string form = formToken(page->body);
  ASSERT_FALSE(form.empty()) << page->body;

  // Typed in lower case and without the dash.
  std::string typed;
  for (char ch : user)
    if (ch != '-') typed += static_cast<char>(std::tolower(ch));
  auto done = http.Post("/aktivieren", "formular=" + form + "&code=" + typed + "&aktion=bestaetigen",
                        "application/x-www-form-urlencoded");
  ASSERT_TRUE(done);
  // The service must match codes without regard to case or dash: for "AB-CD" the form sends "abcd"
  // and still confirms that login.
  EXPECT_EQ(done->status, 200);
  EXPECT_THAT(done->body, HasSubstr("Gerät angemeldet"));
  auto token = http.Post("/v1/device/token",
                         base::dumpCompact(base::Json{{"product", "velkran-app"}, {"device_code", code["device_code"]}}),
                         "application/json");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->status, 200);
  // A fresh form is fetched because the first token is spent. With the old one the answer would be
  // 403, and the 404 for a code that has already been used would stay hidden.
  auto blank = http.Get("/aktivieren");
  ASSERT_TRUE(blank);
  auto again = http.Post("/aktivieren", "formular=" + formToken(blank->body) + "&code=" + typed + "&aktion=bestaetigen",
                         "application/x-www-form-urlencoded");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
  EXPECT_THAT(again->body, HasSubstr("gibt es nicht, oder er ist abgelaufen"));
}

TEST_F(StandIn, SignedInDevicesSurviveARestartWithoutTheTokenOnDisk) {
  testsupport::TempDir state;
  std::string token;
  {
    // With --auto-confirm the login goes through without the confirm command, so WaitForLogin can
    // run right here without a second thread. The block ends this process before the next one
    // starts on the same state folder.
    ServiceProcess svc(data().dir, {"--auto-confirm", "0", "--interval", "1"}, state.path());
    service::Client c = appClient(svc);
    auto code = c.StartLogin(ctx, "Auto");
    ASSERT_TRUE(code);
    auto session = c.WaitForLogin(ctx, *code);
    ASSERT_TRUE(session);
    token = session->Token;
    EXPECT_EQ(svc.stop(), 0);
  }
  // The file must not hold the token as text, yet the second service has to know it again from
  // that folder alone.
  EXPECT_THAT(readText(state / "devices.json"), ::testing::Not(HasSubstr(token)));
  ServiceProcess again(data().dir, {}, state.path());
  auto games = appClient(again, token).Games(ctx, "linux", "stable");
  ASSERT_TRUE(games) << games.error().message();
  EXPECT_TRUE(games->Acc);
}

// Every case damages a copy in one way and expects the service to stop with a message that names
// the trouble.
TEST_F(StandIn, RefusesABrokenDataFolder) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"kein Katalog", [](const fs::path& d) { fs::remove(d / "catalog.json"); }, "fehlt oder ist nicht lesbar"},
      {"kaputter Katalog", [](const fs::path& d) { writeText(d / "catalog.json", "{\"games\": [}"); }, "ist beschädigt"},
      {"falscher Produktname",
       [](const fs::path& d) { writeText(d / "catalog.json", R"({"account":{"id":"a","name":"A"},"games":[{"id":"1","product":"A B","title":"x"}]})"); },
       "ungültiger Produktname"},
      {"Paket zu kurz",
       [](const fs::path& d) { writeText(d / "packages" / "alpha-1.0.0-linux.tar.gz", "kurz"); }, "hat 4 statt"},
      {"Paket fehlt", [](const fs::path& d) { fs::remove(d / "packages" / "bezahlt-3.0.0-linux.tar.gz"); },
       "fehlt im Paketordner"},
      {"Release unbekannt",
       [](const fs::path& d) {
         // The product is still there but has no releases, while the signed packages stay in the
         // folder, so a package turns up that the catalogue does not know.
         writeText(d / "catalog.json", R"({"account":{"id":"a","name":"A"},"games":[{"id":"1","product":"alpha","title":"x"}]})");
       },
       "der Katalog kennt alpha 1.0.0 nicht"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir copy;
    // A new copy for each case keeps the damage away from the shared folder and from the next
    // case.
    fs::copy(data().dir, copy.path(), fs::copy_options::recursive);
    c.spoil(copy.path());
    RunResult r = testsupport::run(testsupport::program("velkran-service"),
                                   {"--data", copy.path().string(), "--port", "0"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_THAT(r.Err, StartsWith("velkran-service: "));
    EXPECT_THAT(r.Err, HasSubstr(c.message));
  }
  RunResult r = testsupport::run(testsupport::program("velkran-service"), {"--data", data().dir.string(), "--port", "x"});
  // A wrong command line ends with 2, a broken data folder with 1, so a caller can tell them
  // apart.
  EXPECT_EQ(r.Status, 2);
  EXPECT_THAT(r.Err, HasSubstr("--port muss eine ganze Zahl von 0 bis 65535 sein"));
  r = testsupport::run(testsupport::program("velkran-service"), {"--help"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_THAT(r.Out, StartsWith("Aufruf: velkran-service"));
}

// The demo's covers are drawn from the catalogue alone: for the games whose cover
// is "/cover/<product>.svg", with the title as text that XML cannot misread and
// only colours that are colours; the same catalogue gives the same images.
TEST(DemoCovers, DrawnFromTheCatalogue) {
  testsupport::TempDir tmp;
  // Only the first two games should get an image. The others have no cover, one at another
  // address, or a file name that is not their product. The first title holds all five characters
  // XML needs escaped, and "bunt" has a colour that tries to break out of the image.
  writeText(tmp / "catalog.json", R"({"games": [
    {"product": "klammer", "title": "Tom & \"<Jerry>\" l'Ami", "code": "T&J", "cover": "/cover/klammer.svg",
     "colors": {"a": "#112233", "b": "#445566", "bg1": "#778899", "bg2": "#aabbcc"}},
    {"product": "bunt", "title": "Bunt", "cover": "/cover/bunt.svg", "colors": {"a": "red;}</svg><script>"}},
    {"product": "ohne", "title": "Ohne", "cover": ""},
    {"product": "fremd", "title": "Fremd", "cover": "https://velkran.de/c/fremd.png"},
    {"product": "anders", "title": "Anders", "cover": "/cover/falsch.svg"}
  ]})");
  auto draw = [&](const fs::path& out) {
    fs::create_directories(out);
    // CMake reads the definitions before it runs the script, so the -D arguments must come before
    // -P.
    RunResult r = testsupport::run(VELKRAN_CMAKE, {"-DCATALOG=" + (tmp / "catalog.json").string(),
                                                   "-DOUT=" + out.string(), "-P", VELKRAN_COVER_SCRIPT});
    EXPECT_EQ(r.Status, 0) << r.Err;
  };
  draw(tmp / "eins");
  draw(tmp / "zwei");
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(tmp / "eins")) made.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"bunt.svg", "klammer.svg"}));

  const std::string klammer = readText(tmp / "eins" / "klammer.svg");
  EXPECT_THAT(klammer, StartsWith("<svg xmlns=\"http://www.w3.org/2000/svg\""));
  // The brackets on both sides make sure that the text is the whole content of its element and
  // nothing is cut off.
  EXPECT_THAT(klammer, HasSubstr(">Tom &amp; &quot;&lt;Jerry&gt;&quot; l&apos;Ami</text>"));
  EXPECT_THAT(klammer, HasSubstr(">T&amp;J</text>"));
  for (const char* colour : {"#112233", "#445566", "#778899", "#aabbcc"}) EXPECT_THAT(klammer, HasSubstr(colour));
  const std::string bunt = readText(tmp / "eins" / "bunt.svg");
  EXPECT_THAT(bunt, ::testing::Not(HasSubstr("red")));
  EXPECT_THAT(bunt, ::testing::Not(HasSubstr("<script")));
  for (const std::string& svg : {klammer, bunt}) {
    // First and last find at the same place: the image has no second root that could have come in
    // through a title or a colour.
    EXPECT_EQ(svg.find("<svg"), svg.rfind("<svg"));
    EXPECT_TRUE(svg.ends_with("</svg>\n"));
  }
  // The two games must not look alike, while the second run, into another folder, has to give the
  // same bytes again.
  EXPECT_NE(klammer, bunt);
  EXPECT_EQ(readText(tmp / "zwei" / "klammer.svg"), klammer);
  EXPECT_EQ(readText(tmp / "zwei" / "bunt.svg"), bunt);
}

}  // namespace
