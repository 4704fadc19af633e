/*
 * Runs a library manager against a scripted HTTP service and checks device sign-in from the code
 * request through polling to confirmation, replacement, expiry or cancellation, and sign-out as
 * well. A fixture test sets up the service's replies and any files on disk first, then builds the
 * manager, and reads the outcome from snapshots, change events, recorded requests and the saved
 * session. Service handlers run on other threads than the test body, so what they share with it is
 * atomic or guarded by a mutex. Polling runs on a fake clock, while the sign-out test measures
 * real time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "library/manager.h"
#include "library/manager_peer.h"
#include "library/test_config.h"
#include "support/fake_service.h"
#include "support/session.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeService;
using testsupport::TempDir;
using testsupport::eventually;

// The JSON is joined from plain strings, so the arguments must not contain quotes or backslashes.
// An empty `complete` yields an empty field, not a missing one.
std::string deviceCode(const std::string& device, const std::string& user, const std::string& complete) {
  return R"({"device_code":")" + device + R"(","user_code":")" + user +
         R"(","verification_uri":"https://velkran.de/geraet","verification_uri_complete":")" + complete +
         R"(","expires_in":600,"interval":1})";
}

// Sign-in polling without real waiting: each sleep advances a fake clock and
// yields briefly, so the waiter polls quickly.
struct FastClock {
  // Added to the real time and only ever grows; atomic because a polling thread advances it while
  // others may read it.
  std::atomic<int64_t> offsetMs{0};
  service::PollClock clock() {
    // Both functions capture `this`, so the FastClock must outlive each manager that was given
    // this clock.
    return {[this] { return base::Clock::now() + std::chrono::milliseconds(offsetMs.load()); },
            [this](const base::Context& ctx, base::Clock::duration d) -> base::Result<void> {
              // A sleep of 5 s moves the fake time on by 5000 ms but takes only about 10 ms, so a
              // code valid for 30 s runs out after about six such sleeps. The offset moves before
              // the real sleep, so a sleep that is cut short still counts in full.
              offsetMs += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
              return base::sleepFor(ctx, 10ms);
            }};
  }
};

class LoginTest : public ::testing::Test {
 protected:
  // The manager keeps references to the fixture's clock and event counter, so each test holds it
  // in a local variable, which is destroyed before the fixture's members.
  std::unique_ptr<library::Manager> make(const std::string& api) {
    library::Config cfg = librarytest::testConfig(tmp, api);
    cfg.DeviceName = "Wohnzimmer";
    cfg.PollClock = fast.clock();
    auto m = library::New(cfg);
    EXPECT_TRUE(m);
    (*m)->OnChange([this] { events++; });
    return std::move(*m);
  }
  TempDir tmp;
  FakeService svc;
  FastClock fast;
  // Counts change notifications; a test sets it to 0 just before the step it measures, so earlier
  // ones don't count.
  std::atomic<int> events{0};
};

TEST_F(LoginTest, ConfirmedSignInSavesSessionAndRefetchesWithToken) {
  svc.on("POST", "device/code", FakeService::json(200, deviceCode("dc-1", "ABCD", "http://127.0.0.1/c?x=1")));
  std::atomic<int> polls{0};
  svc.on("POST", "device/token", [&](const httplib::Request&, httplib::Response& res) {
    // The counter rises before the comparison: polls 1 and 2 are told to wait, poll 3 gets the
    // token.
    if (++polls < 3) {
      res.status = 400;
      res.set_content(R"({"error":"authorization_pending","message":"Warte."})", "application/json");
      return;
    }
    res.set_content(R"({"device_token":"tok-9","device_id":"d9","account":{"id":"acc-9","name":"Ana"}})",
                    "application/json");
  });
  svc.on("GET", "games", FakeService::json(200, R"({"games":[]})"));
  auto m = make(svc.base());
  auto st = m->StartLogin();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->UserCode, "ABCD");
  EXPECT_EQ(st->URL, "http://127.0.0.1/c?x=1");  // local API: the complete address is shown
  EXPECT_FALSE(st->ExpiresAt.empty());
  EXPECT_NE(svc.requests()[0].Body.find("\"device_name\":\"Wohnzimmer\""), std::string::npos);
  // The game list is fetched after the confirmation was taken, so once this request is in, the
  // checks below need no further waiting.
  ASSERT_TRUE(eventually([&] { return svc.count("games") == 1; }));
  auto s = m->Snapshot();
  EXPECT_TRUE(s.LoggedIn);
  EXPECT_FALSE(s.Login);
  EXPECT_EQ(s.Account->Name, "Ana");
  auto games = svc.requests().back();
  EXPECT_EQ(games.header("Authorization"), "Bearer tok-9");
  auto saved = service::LoadSession(tmp / "data" / "session.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Token, "tok-9");
}

TEST_F(LoginTest, SecondSignInWinsEvenIfFirstConfirmationArrives) {
  std::atomic<int> codes{0};
  svc.on("POST", "device/code", [&](const httplib::Request&, httplib::Response& res) {
    int n = ++codes;
    res.set_content(deviceCode("dc-" + std::to_string(n), "CODE" + std::to_string(n), ""), "application/json");
  });
  std::atomic<bool> secondStarted{false}, secondMayConfirm{false};
  std::atomic<bool> firstConfirmed{false};
  std::atomic<int> secondPollsSince{0};
  svc.on("POST", "device/token", [&](const httplib::Request& req, httplib::Response& res) {
    // The device code in the request body tells the two flows apart.
    if (req.body.find("dc-1") != std::string::npos) {
      // The first flow's confirmation is sent once the second flow exists.
      for (int i = 0; i < 200 && !secondStarted; i++) std::this_thread::sleep_for(5ms);
      firstConfirmed = true;
      res.set_content(R"({"device_token":"tok-first","device_id":"d1","account":{"id":"a1","name":"Eins"}})",
                      "application/json");
      return;
    }
    // Counts only polls made after the first flow's confirmation was released, which gives the
    // test a measure of elapsed time without a fixed sleep.
    if (firstConfirmed) secondPollsSince++;
    // While this holds the second flow back, a signed-in state could only come from the first
    // flow's token.
    if (!secondMayConfirm) {
      res.status = 400;
      res.set_content(R"({"error":"authorization_pending"})", "application/json");
      return;
    }
    res.set_content(R"({"device_token":"tok-second","device_id":"d2","account":{"id":"a2","name":"Zwei"}})",
                    "application/json");
  });
  svc.on("GET", "games", FakeService::json(200, R"({"games":[]})"));
  auto m = make(svc.base());
  ASSERT_TRUE(m->StartLogin());
  // The first flow must have a poll in flight before the second sign-in starts, or its late
  // confirmation would never be put to the test.
  ASSERT_TRUE(eventually([&] { return svc.count("device/token") >= 1; }));
  auto second = m->StartLogin();
  secondStarted = true;
  ASSERT_TRUE(second);
  EXPECT_EQ(second->UserCode, "CODE2");
  // The first flow's confirmation has gone out, and the second flow has polled
  // twice since: time enough for the first to have been taken.
  ASSERT_TRUE(eventually([&] { return secondPollsSince >= 2; }));
  EXPECT_FALSE(m->Snapshot().LoggedIn);
  ASSERT_TRUE(m->Snapshot().Login);
  EXPECT_EQ(m->Snapshot().Login->UserCode, "CODE2");
  secondMayConfirm = true;
  ASSERT_TRUE(eventually([&] { return m->Snapshot().LoggedIn; }));
  EXPECT_EQ(library::ManagerTestPeer(*m).token(), "tok-second");
}

// Two sign-ins started at the same moment: the one that loses the race stops
// polling at once instead of polling until its code expires.
TEST_F(LoginTest, ReplacedSignInStopsPolling) {
  std::atomic<int> codes{0};
  svc.on("POST", "device/code", [&](const httplib::Request&, httplib::Response& res) {
    int n = ++codes;
    // Both requests are in flight before either is answered.
    for (int i = 0; i < 400 && codes < 2; i++) std::this_thread::sleep_for(5ms);
    res.set_content(deviceCode("dc-" + std::to_string(n), "CODE" + std::to_string(n), ""), "application/json");
  });
  std::mutex pollsMu;
  std::map<std::string, int> polls;
  svc.on("POST", "device/token", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lk(pollsMu);
      // A body without dc-1 counts for dc-2, the only other code handed out here.
      polls[req.body.find("dc-1") != std::string::npos ? "dc-1" : "dc-2"]++;
    }
    res.status = 400;
    res.set_content(R"({"error":"authorization_pending"})", "application/json");
  });
  auto m = make(svc.base());
  std::thread a([&] { EXPECT_TRUE(m->StartLogin()); });
  std::thread b([&] { EXPECT_TRUE(m->StartLogin()); });
  a.join();
  b.join();
  auto shown = m->Snapshot().Login;
  ASSERT_TRUE(shown);
  // Either thread may win, so the code on display decides: CODE1 shown means dc-2 lost.
  std::string loser = shown->UserCode == "CODE1" ? "dc-2" : "dc-1";
  std::string winner = loser == "dc-1" ? "dc-2" : "dc-1";
  auto count = [&](const std::string& dc) {
    std::lock_guard lk(pollsMu);
    // A flow that never polled has no entry yet; the lookup creates one with 0.
    return polls[dc];
  };
  ASSERT_TRUE(eventually([&] { return count(winner) >= 3; }));
  int before = count(loser);
  // Three more polls of the winner give the loser time for three of its own.
  ASSERT_TRUE(eventually([&] { return count(winner) >= 6; }));
  EXPECT_LE(count(loser), before + 1);  // at most a poll that was already on its way
  m->CancelLogin();
}

// The complete address is used for https on the service's own host, and for plain http on the
// loopback address only when `local` is set. In the other cases the short address is the fallback,
// as for the foreign host in the last row.
TEST(LoginURL, CompleteAddressOnlyWhenBrowserSafeOrLocal) {
  service::DeviceCode c;
  c.VerificationURI = "https://velkran.de/geraet";
  struct Case {
    std::string complete;
    bool local;
    std::string want;
  } cases[] = {
      {"https://velkran.de/geraet?code=AB", false, "https://velkran.de/geraet?code=AB"},
      {"http://127.0.0.1:8080/geraet?code=AB", false, "https://velkran.de/geraet"},
      {"http://127.0.0.1:8080/geraet?code=AB", true, "http://127.0.0.1:8080/geraet?code=AB"},
      {"https://evil.example/geraet", false, "https://velkran.de/geraet"},
  };
  for (const auto& k : cases) {
    c.VerificationURIComplete = k.complete;
    EXPECT_EQ(library::loginURL(c, k.local), k.want) << k.complete;
  }
}

TEST_F(LoginTest, CancelWithNothingPendingSendsNoEvent) {
  auto m = make(svc.base());
  // Drops whatever was counted while the manager was being built.
  events = 0;
  m->CancelLogin();
  EXPECT_EQ(events, 0);
}

TEST_F(LoginTest, ExpiredCodeLeavesOnlyAnError) {
  svc.on("POST", "device/code", FakeService::json(200, R"({"device_code":"dc","user_code":"EXP","verification_uri":"https://velkran.de/g","expires_in":30,"interval":5})"));
  svc.on("POST", "device/token", FakeService::json(400, R"({"error":"authorization_pending"})"));
  auto m = make(svc.base());
  ASSERT_TRUE(m->StartLogin());
  // The login entry stays after expiry, so the wait is for its error text, not for the entry to
  // vanish.
  ASSERT_TRUE(eventually([&] {
    auto l = m->Snapshot().Login;
    return l && !l->Error.empty();
  }));
  auto l = *m->Snapshot().Login;
  EXPECT_EQ(l.Error, "Der Code ist abgelaufen. Bitte starte die Anmeldung neu.");
  EXPECT_EQ(l.UserCode, "");
  EXPECT_EQ(l.URL, "");
  EXPECT_EQ(l.ExpiresAt, "");
  // The leftover error is still something to clear, so this cancel changes the state and sends
  // exactly one event, unlike a cancel with nothing pending.
  events = 0;
  m->CancelLogin();
  EXPECT_FALSE(m->Snapshot().Login);
  EXPECT_EQ(events, 1);
}

TEST_F(LoginTest, FailedCodeRequestSetsNothing) {
  svc.on("POST", "device/code", FakeService::json(429, R"({"error":"rate_limited","message":"Zu viele Versuche."})"));
  auto m = make(svc.base());
  auto r = m->StartLogin();
  ASSERT_FALSE(r);
  // The service's own message reaches the caller unchanged.
  EXPECT_EQ(r.error().message(), "Zu viele Versuche.");
  EXPECT_FALSE(m->Snapshot().Login);
}

TEST_F(LoginTest, SignOutWhileServiceStallsEndsAfterAboutEightSecondsKeepingInstalls) {
  // Session, game folder and install record must be on disk before the manager is built, as it
  // starts out from them.
  testsupport::saveSession(tmp / "data", testsupport::signedInSession("tok", {"a", "A"}));
  fs::create_directories(tmp / "games" / "da");
  testsupport::writeText(tmp / "games" / "da" / "velkran.json", R"({"product":"da","version":"1.0.0"})");
  testsupport::writeText(tmp / "data" / "installs.json",
                         R"([{"product":"da","dir":")" + librarytest::jsonPath(tmp / "games" / "da") +
                             R"(","version":"1.0.0","entries":["velkran.json"]}])");
  testsupport::RawServer stalled(testsupport::RawServer::Mode::stall);
  auto m = make(stalled.base());
  auto start = base::Clock::now();
  EXPECT_TRUE(m->Logout());
  auto took = base::Clock::now() - start;
  // The lower bound shows that sign-out really waited for the service, the upper one that it gave
  // up by itself. The fake clock has no part in this, as it only drives sign-in polling.
  EXPECT_GE(took, 7s);
  EXPECT_LT(took, 10s);
  auto st = m->Snapshot();
  EXPECT_FALSE(st.LoggedIn);
  // The local session goes even though the service never answered, while the installed game stays
  // ready to start.
  EXPECT_FALSE(fs::exists(tmp / "data" / "session.json"));
  ASSERT_EQ(st.Games.size(), 1u);
  EXPECT_EQ(st.Games[0].Status, "bereit");
  m->Close();
}

}  // namespace
