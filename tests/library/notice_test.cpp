/*
 * Takes a signed-in Manager through failed and successful refreshes against a fake service and
 * checks which notice remains. The session is saved before New, which reads it at the start.
 */
#include <gtest/gtest.h>

#include "library/manager.h"
#include "library/test_config.h"
#include "support/fake_service.h"
#include "support/tempdir.h"

namespace {

using testsupport::FakeService;
using testsupport::TempDir;

// The service's answer takes away only the notice that it was not reached, even
// when another notice happens to begin with the same words.
TEST(Notice, AnAnswerClearsTheOfflineNoticeAndNoOther) {
  TempDir tmp;
  FakeService svc;
  service::Saved s;
  s.Token = "tok-1";
  s.Acc = {"acc-1", "Mara"};
  ASSERT_TRUE(service::SaveSession(tmp / "data" / "session.json", s));
  auto m = library::New(librarytest::testConfig(tmp, svc.base()));
  ASSERT_TRUE(m);
  const std::string ok = R"({"library_url":"https://velkran.de/bibliothek","games":[]})";
  const std::string banned = "Keine Verbindung zu Velkran mehr: das Konto ist gesperrt.";

  // A 503 counts as not reached: Refresh fails and leaves a notice.
  svc.on("GET", "games", FakeService::json(503, "{}"));
  EXPECT_FALSE((*m)->Refresh(base::Context::background()));
  EXPECT_FALSE((*m)->Snapshot().Notice.empty());
  // Registering the same path again replaces the earlier answer.
  svc.on("GET", "games", FakeService::json(200, ok));
  ASSERT_TRUE((*m)->Refresh(base::Context::background()));
  EXPECT_EQ((*m)->Snapshot().Notice, "");

  svc.on("GET", "games", FakeService::json(403, R"({"error":"account_banned","message":")" + banned + R"("})"));
  EXPECT_FALSE((*m)->Refresh(base::Context::background()));
  EXPECT_EQ((*m)->Snapshot().Notice, banned);
  svc.on("GET", "games", FakeService::json(200, ok));
  ASSERT_TRUE((*m)->Refresh(base::Context::background()));
  // The same 200 answer that cleared the first notice leaves this one standing, although the
  // refresh itself succeeded.
  EXPECT_EQ((*m)->Snapshot().Notice, banned);
}

}  // namespace
