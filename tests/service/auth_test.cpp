#include <deque>
#include <optional>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "service/client.h"
#include "support/fake_service.h"
#include "support/tempdir.h"

namespace service {
namespace {

using testsupport::FakeService;
using namespace std::chrono_literals;

base::Context bg() { return base::Context::background(); }

const char* kInvalidLogin = "Velkran hat keine gültige Anmeldung geschickt. Bitte versuche es noch einmal.";

// --- StartLogin --------------------------------------------------------------

TEST(StartLogin, SendsProductVersionAndDeviceNameCutToFortyCharacters) {
  FakeService svc;
  svc.on("POST", "device/code",
         FakeService::json(200, R"({"device_code":"dc","user_code":"ABCD-1234","verification_uri":"https://velkran.de/g",
                                   "verification_uri_complete":"https://velkran.de/g?c=ABCD-1234","expires_in":900,"interval":5})"));
  Client cl{.API = svc.base(), .Product = "velkran-app", .Version = "0.2.0"};
  std::string name;
  for (int i = 0; i < 10; i++) name += "Müßig";  // 50 characters, 70 bytes
  auto dc = cl.StartLogin(bg(), name);
  ASSERT_TRUE(dc) << dc.error().message();
  EXPECT_EQ(dc->Code, "dc");
  EXPECT_EQ(dc->UserCode, "ABCD-1234");
  EXPECT_EQ(dc->VerificationURIComplete, "https://velkran.de/g?c=ABCD-1234");

  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].has("Authorization"));
  auto body = base::parseJson(reqs[0].Body);
  ASSERT_TRUE(body);
  std::string want;
  for (int i = 0; i < 8; i++) want += "Müßig";
  EXPECT_EQ((*body)["product"], "velkran-app");
  EXPECT_EQ((*body)["client_version"], "0.2.0");
  EXPECT_EQ((*body)["device_name"], want);
}

TEST(StartLogin, EmptyDeviceNameIsLeftOut) {
  FakeService svc;
  svc.on("POST", "device/code", FakeService::json(200, R"({"device_code":"dc","user_code":"U"})"));
  Client cl{.API = svc.base(), .Product = "velkran-app", .Version = "0.2.0"};
  ASSERT_TRUE(cl.StartLogin(bg(), ""));
  auto body = base::parseJson(svc.requests().at(0).Body);
  ASSERT_TRUE(body);
  EXPECT_FALSE(body->contains("device_name"));
}

TEST(StartLogin, NormalisesIntervalAndLifetime) {
  struct Case {
    int64_t interval, expires, wantInterval, wantExpires;
  };
  const Case cases[] = {
      {0, 0, 3, 600}, {-2, 10, 1, 30}, {45, 7200, 30, 3600}, {7, -5, 7, 30}, {30, 3600, 30, 3600}, {1, 30, 1, 30},
  };
  for (const auto& c : cases) {
    FakeService svc;
    svc.on("POST", "device/code",
           FakeService::json(200, R"({"device_code":"dc","user_code":"U","interval":)" + std::to_string(c.interval) +
                                      R"(,"expires_in":)" + std::to_string(c.expires) + "}"));
    Client cl{.API = svc.base()};
    auto before = base::Clock::now();
    auto dc = cl.StartLogin(bg(), "pc");
    ASSERT_TRUE(dc) << dc.error().message();
    EXPECT_EQ(dc->Interval, c.wantInterval) << "interval " << c.interval;
    EXPECT_EQ(dc->ExpiresIn, c.wantExpires) << "expires_in " << c.expires;
    EXPECT_GE(dc->Started, before);
  }
}

TEST(StartLogin, RefusesAnAnswerWithoutUsableCodes) {
  const char* bodies[] = {
      R"({"user_code":"U"})",
      R"({"device_code":"dc","user_code":""})",
      R"({"device_code":"dc","user_code":"12345678901234567"})",  // 17 bytes
  };
  for (const char* b : bodies) {
    FakeService svc;
    svc.on("POST", "device/code", FakeService::json(200, b));
    Client cl{.API = svc.base()};
    auto r = cl.StartLogin(bg(), "");
    ASSERT_FALSE(r) << b;
    const auto* api = base::asApi(r.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Status, 200);
    EXPECT_EQ(api->Code, "unreachable");
    EXPECT_EQ(api->Message, kInvalidLogin);
  }
}

// --- WaitForLogin ------------------------------------------------------------

// A clock that moves only when the poller sleeps, and remembers every sleep.
struct FakeClock {
  base::Clock::time_point now = base::Clock::time_point{} + 1000h;
  std::vector<std::chrono::seconds> sleeps;
  PollClock clock() {
    return {[this] { return now; },
            [this](const base::Context& ctx, base::Clock::duration d) -> base::Result<void> {
              TRY_VOID(ctx.check());
              sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
              now += d;
              return {};
            }};
  }
};

// The service's answers to "device/token", one per poll; after the script it
// keeps answering "authorization_pending".
class TokenScript {
 public:
  explicit TokenScript(FakeService& svc) {
    svc.on("POST", "device/token", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(mu_);
      std::pair<int, std::string> a{400, R"({"error":"authorization_pending","message":"Warte."})"};
      if (!answers_.empty()) {
        a = answers_.front();
        answers_.pop_front();
      }
      res.status = a.first;
      res.set_content(a.second, "application/json");
    });
  }
  void add(int status, std::string body) {
    std::lock_guard lk(mu_);
    answers_.emplace_back(status, std::move(body));
  }
  void addCode(int status, const std::string& code) { add(status, R"({"error":")" + code + R"(","message":"m"})"); }

 private:
  std::mutex mu_;
  std::deque<std::pair<int, std::string>> answers_;
};

const std::string kGoodSession = R"({"device_token":"tok","device_id":"dev1","account":{"id":"acc_1-x","name":"Ana"}})";

class WaitForLoginTest : public ::testing::Test {
 protected:
  FakeService svc;
  TokenScript script{svc};
  FakeClock fake;
  Client cl{.API = svc.base(), .Product = "velkran-app", .Version = "0.2.0"};

  DeviceCode code(int64_t interval, int64_t expires = 600) {
    DeviceCode dc;
    dc.Code = "dc-secret";
    dc.UserCode = "U";
    dc.Interval = interval;
    dc.ExpiresIn = expires;
    dc.Started = fake.now;
    return dc;
  }
  const base::ApiError* failWith(const base::Result<Session>& r) {
    EXPECT_FALSE(r);
    return r ? nullptr : base::asApi(r.error());
  }
};

TEST_F(WaitForLoginTest, PassingTroubleKeepsPollingUntilTheToken) {
  script.addCode(400, "authorization_pending");
  script.addCode(429, "rate_limited");
  script.add(503, "<html>gateway</html>");  // unreachable
  script.add(200, "not json");              // invalid answer: unreachable too
  script.add(200, kGoodSession);
  auto s = cl.WaitForLogin(bg(), code(5), fake.clock());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Token, "tok");
  EXPECT_EQ(s->Acc.ID, "acc_1-x");
  EXPECT_EQ(cl.Token, "tok");
  EXPECT_EQ(fake.sleeps, std::vector<std::chrono::seconds>(5, 5s)) << "the first poll waits one interval too";
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].Body, R"({"product":"velkran-app","device_code":"dc-secret"})");
  EXPECT_FALSE(reqs[0].has("Authorization"));
}

TEST_F(WaitForLoginTest, SlowDownAddsFiveSecondsUpToSixty) {
  for (int i = 0; i < 3; i++) script.addCode(400, "slow_down");
  script.add(200, kGoodSession);
  ASSERT_TRUE(cl.WaitForLogin(bg(), code(3), fake.clock()));
  EXPECT_EQ(fake.sleeps, (std::vector<std::chrono::seconds>{3s, 8s, 13s, 18s}));

  FakeClock f2;
  script.addCode(400, "slow_down");
  script.addCode(400, "slow_down");
  script.add(200, kGoodSession);
  DeviceCode dc = code(58, 3600);
  dc.Started = f2.now;
  ASSERT_TRUE(cl.WaitForLogin(bg(), dc, f2.clock()));
  EXPECT_EQ(f2.sleeps, (std::vector<std::chrono::seconds>{58s, 60s, 60s}));
}

TEST_F(WaitForLoginTest, FinalAnswersEndThePolling) {
  struct Case {
    int status;
    std::string code;
    int wantStatus;
    std::string wantCode, wantMessage;
  };
  const Case cases[] = {
      {400, "expired_token", 400, "expired_token", "Der Code ist abgelaufen. Bitte starte die Anmeldung neu."},
      {410, "expired_token", 410, "expired_token", "Der Code ist abgelaufen. Bitte starte die Anmeldung neu."},
      {403, "access_denied", 403, "access_denied", "Die Anmeldung wurde auf Velkran abgelehnt."},
      {403, "account_banned", 403, "account_banned", "m"},  // any other code comes back unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    script.addCode(400, "authorization_pending");
    script.addCode(c.status, c.code);
    size_t before = svc.count("device/token");
    auto r = cl.WaitForLogin(bg(), code(2), fake.clock());
    const auto* api = failWith(r);
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Status, c.wantStatus);
    EXPECT_EQ(api->Code, c.wantCode);
    EXPECT_EQ(api->Message, c.wantMessage);
    EXPECT_EQ(svc.count("device/token") - before, 2u);
    EXPECT_TRUE(cl.Token.empty());
  }
}

TEST_F(WaitForLoginTest, InvalidSessionEndsThePolling) {
  const std::string bodies[] = {
      R"({"device_token":"tok","account":{"id":"acc.1"}})",
      R"({"device_token":"tok","account":{"id":")" + std::string(41, 'a') + R"("}})",
      R"({"device_token":"tok","account":{"id":""}})",
      R"({"device_token":"","account":{"id":"acc"}})",
  };
  for (const auto& b : bodies) {
    script.add(200, b);
    size_t before = svc.count("device/token");
    auto r = cl.WaitForLogin(bg(), code(2), fake.clock());
    const auto* api = failWith(r);
    ASSERT_NE(api, nullptr) << b;
    EXPECT_EQ(api->Status, 200);
    EXPECT_EQ(api->Code, "unreachable");
    EXPECT_EQ(api->Message, kInvalidLogin);
    EXPECT_EQ(svc.count("device/token") - before, 1u) << b;
    EXPECT_TRUE(cl.Token.empty());
  }
  // Forty characters are still fine.
  script.add(200, R"({"device_token":"tok","account":{"id":")" + std::string(40, 'a') + R"("}})");
  EXPECT_TRUE(cl.WaitForLogin(bg(), code(2), fake.clock()));
}

TEST_F(WaitForLoginTest, LocalDeadlineEndsWithExpired) {
  // 30 s lifetime, 10 s interval: polls at 10, 20, 30; at 30 the deadline is not
  // yet passed, so one more poll goes out at 40; then the test before the next
  // wait finds it passed.
  auto r = cl.WaitForLogin(bg(), code(10, 30), fake.clock());
  const auto* api = failWith(r);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 400);
  EXPECT_EQ(api->Code, "expired_token");
  EXPECT_EQ(api->Message, "Der Code ist abgelaufen. Bitte starte die Anmeldung neu.");
  EXPECT_EQ(svc.count("device/token"), 4u);
}

TEST_F(WaitForLoginTest, CancelEndsTheWaitWithTheContextsError) {
  auto [ctx, cancel] = base::withCancel(bg());
  std::jthread t([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = base::Clock::now();
  auto r = cl.WaitForLogin(ctx, code(30));  // the real clock
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), base::Kind::canceled)) << r.error().message();
  EXPECT_LT(base::Clock::now() - start, 5s);
  EXPECT_EQ(svc.count("device/token"), 0u);
}

// --- Logout ------------------------------------------------------------------

// Logout ends the session on this device whatever the service says: the token is
// gone afterwards, and without one there is nothing to send.
TEST(Logout, ClearsTheTokenAndSendsItOnlyWhenThereIsOne) {
  struct Case {
    const char* name;
    std::string token;
    bool reachable;
    std::string wantCode;  // empty: success
    size_t wantSent;
  } cases[] = {
      {"no token", "", true, "", 0},
      {"service answers", "tok", true, "", 1},
      {"service unreachable", "tok", false, "unreachable", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    svc.on("POST", "logout", FakeService::json(204, ""));
    std::optional<testsupport::RawServer> gone;
    if (!c.reachable) gone.emplace(testsupport::RawServer::Mode::close);
    Client cl{.API = c.reachable ? svc.base() : gone->base(), .Token = c.token};
    auto r = cl.Logout(bg());
    if (c.wantCode.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(base::asApi(r.error())->Code, c.wantCode);
    }
    EXPECT_TRUE(cl.Token.empty());
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), c.wantSent);
    if (c.wantSent) {
      EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + c.token);
    }
  }
}

// --- session file --------------------------------------------------------------

TEST(SessionFile, WrittenInItsFormatPrivateAndComplete) {
  testsupport::TempDir dir;
  auto path = dir / "data/Velkran/session.json";
  Saved s{"tok", "dev", {"acc", "Ana"}, "", "", ""};
  ASSERT_TRUE(SaveSession(path, s));
  EXPECT_EQ(testsupport::readText(path),
            "{\n  \"device_token\": \"tok\",\n  \"device_id\": \"dev\",\n  \"account\": {\n    \"id\": \"acc\",\n"
            "    \"name\": \"Ana\"\n  }\n}");
#ifndef _WIN32  // permission bits: where the system has them
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path()))
    EXPECT_EQ(e.path().filename(), "session.json") << "no temporary file left behind";
}

TEST(SessionFile, KeepsFieldsItDoesNotUse) {
  testsupport::TempDir dir;
  auto path = dir / "session.json";
  testsupport::writeText(path, R"({"device_token":"t","device_id":"d","account":{"id":"a","name":"Old"},
    "shop_url":"https://velkran.de/s","download_url":"https://velkran.de/d","latest_version":"1.0.0","other":1})");
  auto s = LoadSession(path);
  ASSERT_TRUE(s) << s.error().message();
  s->Acc.Name = "New";
  ASSERT_TRUE(SaveSession(path, *s));
  auto again = LoadSession(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Acc.Name, "New");
  EXPECT_EQ(again->ShopURL, "https://velkran.de/s");
  EXPECT_EQ(again->DownloadURL, "https://velkran.de/d");
  EXPECT_EQ(again->LatestVersion, "1.0.0");

  // A new sign-in builds a record without them.
  ASSERT_TRUE(SaveSession(path, Saved{"t2", "d2", {"a", "N"}, "", "", ""}));
  std::string text = testsupport::readText(path);
  EXPECT_EQ(text.find("shop_url"), std::string::npos);
  EXPECT_EQ(text.find("download_url"), std::string::npos);
}

TEST(SessionFile, MissingOrDamagedLoadsEmpty) {
  testsupport::TempDir dir;
  const char* damaged[] = {"{not json", "[]", R"({"device_token":5})", ""};
  auto missing = LoadSession(dir / "none.json");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->Token.empty());
  for (const char* text : damaged) {
    testsupport::writeText(dir / "session.json", text);
    auto s = LoadSession(dir / "session.json");
    ASSERT_TRUE(s) << text;
    EXPECT_TRUE(s->Token.empty()) << text;
  }
}

TEST(SessionFile, UnreadableIsAnError) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "session.json");  // a folder where the file should be
  EXPECT_FALSE(LoadSession(dir / "session.json"));
}

TEST(SessionFile, DeleteToleratesAMissingFile) {
  testsupport::TempDir dir;
  auto path = dir / "session.json";
  ASSERT_TRUE(SaveSession(path, Saved{"t", "d", {"a", "b"}, "", "", ""}));
  EXPECT_TRUE(DeleteSession(path));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(DeleteSession(path));
}

}  // namespace
}  // namespace service
