#include <gtest/gtest.h>

#include "service/client.h"
#include "support/fake_service.h"

namespace service {
namespace {

using testsupport::FakeService;

base::Context bg() { return base::Context::background(); }

const char* kCatalogue = R"({
  "games": [
    {"id": "g1", "product": "sternfall", "title": "Sternfall", "code": "SF", "pitch": {"de": "Ein Spiel."},
     "colors": {"a": "#112233"}, "cover": "https://velkran.de/c.png", "price": 1499, "currency": "EUR",
     "shop_url": "https://velkran.de/s", "owns": true,
     "latest": {"version": "1.2.0", "channel": "stable", "published": 1700000000, "required": false,
                "notes": {"de": "Neu."}, "platform": "linux", "file": "sternfall-1.2.0.zip", "size": 42,
                "sha256": "ab", "kid": "k1", "signature": "c2ln", "download_url": "https://velkran.de/d",
                "files": [{"platform": "windows", "file": "sternfall-win.zip", "size": 7}]}},
    {"id": "g2", "product": null, "title": "Bald", "owns": null, "latest": null}
  ],
  "account": {"id": "acc", "name": "Ana"},
  "library_url": "https://velkran.de/lib"
})";

TEST(Games, WithoutTokenSendsNoAuthorizationAndOnlyGivenPairs) {
  FakeService svc;
  svc.on("GET", "games", FakeService::json(200, kCatalogue));
  Client cl{.API = svc.base()};
  auto r = cl.Games(bg(), "linux", "");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Games.size(), 2u);
  EXPECT_EQ(r->Games[0].Product, "sternfall");
  ASSERT_TRUE(r->Games[0].Latest);
  EXPECT_EQ(r->Games[0].Latest->Size, 42);
  EXPECT_FALSE(r->Games[1].Product);
  EXPECT_FALSE(r->Games[1].Owns);
  ASSERT_TRUE(r->Acc);
  EXPECT_EQ(r->Acc->Name, "Ana");
  EXPECT_EQ(r->LibraryURL, "https://velkran.de/lib");
  // The release to download is the top-level file, whatever "files" names.
  auto rel = ReleaseOf(r->Games[0].Latest);
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->File, "sternfall-1.2.0.zip");
  EXPECT_EQ(rel->Size, 42);
  EXPECT_EQ(rel->Signature, "c2ln");
  EXPECT_FALSE(ReleaseOf(r->Games[1].Latest));

  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].has("Authorization"));
  EXPECT_EQ(reqs[0].query(), "platform=linux");
}

TEST(Games, SendsTheTokenWhenThereIsOne) {
  FakeService svc;
  svc.on("GET", "games", FakeService::json(200, R"({"games":[]})"));
  Client cl{.API = svc.base(), .Token = "tok"};
  ASSERT_TRUE(cl.Games(bg(), "linux", "stable"));
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].query(), "channel=stable&platform=linux");
}

TEST(Games, ServiceErrorComesBackAsItsCode) {
  FakeService svc;
  svc.on("GET", "games", FakeService::json(403, R"({"error":"account_banned","message":"Das Konto ist gesperrt."})"));
  Client cl{.API = svc.base(), .Token = "tok"};
  auto r = cl.Games(bg(), "linux", "stable");
  ASSERT_FALSE(r);
  ASSERT_NE(base::asApi(r.error()), nullptr);
  EXPECT_EQ(base::asApi(r.error())->Code, "account_banned");
  EXPECT_EQ(base::asApi(r.error())->Message, "Das Konto ist gesperrt.");
}

TEST(CheckUpdate, EmptyPlatformMeansThisBuildsPlatform) {
  FakeService svc;
  svc.on("GET", "update",
         FakeService::json(200, R"({"current":"1.0.0","update":true,"required":true,"owns":true,
                                   "latest":{"version":"1.1.0","file":"f.zip","size":3},"download_page":"x"})"));
  Client cl{.API = svc.base(), .Product = "sternfall", .Version = "1.0.0"};
  auto r = cl.CheckUpdate(bg(), "", "beta");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Required);
  ASSERT_TRUE(r->Latest);
  EXPECT_EQ(r->Latest->Version, "1.1.0");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query(), "channel=beta&platform=" + DefaultPlatform() + "&product=sternfall&version=1.0.0");
  EXPECT_FALSE(reqs[0].has("Authorization"));

  ASSERT_TRUE(cl.CheckUpdate(bg(), "linux-arm64", ""));
  EXPECT_EQ(svc.requests().at(1).query(), "platform=linux-arm64&product=sternfall&version=1.0.0");
}

// --- CreateHandoff ------------------------------------------------------------

const std::string kCode43 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_9";

std::string handoffBody(const std::string& code, const std::string& account, const std::string& extra = "") {
  return R"({"handoff_code":")" + code + R"(","account":{"id":")" + account + R"(","name":"Ana"})" + extra + "}";
}

TEST(CreateHandoff, ChecksCodeAndAccount) {
  ASSERT_EQ(kCode43.size(), 43u);
  struct Case {
    std::string code, account;
    bool ok;
  };
  const Case cases[] = {
      {kCode43, "acc_1", true},
      {std::string(256, 'x'), "acc_1", true},
      {kCode43.substr(1), "acc_1", false},            // 42 characters
      {kCode43.substr(1) + "+", "acc_1", false},      // "+" is not base64url
      {kCode43.substr(1) + "=", "acc_1", false},      // nor is "="
      {std::string(257, 'x'), "acc_1", false},        // too long
      {kCode43, "", false},                           // no account
      {kCode43, "acc.1", false},                      // dot in the account id
      {kCode43, std::string(41, 'a'), false},         // account id too long
  };
  for (const auto& c : cases) {
    FakeService svc;
    svc.on("POST", "device/handoff", FakeService::json(200, handoffBody(c.code, c.account)));
    Client cl{.API = svc.base(), .Token = "tok"};
    auto r = cl.CreateHandoff(bg(), "sternfall");
    if (c.ok) {
      ASSERT_TRUE(r) << c.code << " " << c.account << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.code << " " << c.account;
    const auto* api = base::asApi(r.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Status, 200);
    EXPECT_EQ(api->Code, "unreachable");
    EXPECT_EQ(api->Message, "Velkran hat keinen gültigen Übergabe-Code geschickt.");
  }
}

TEST(CreateHandoff, NormalisesLifetimeAndFillsProduct) {
  const std::pair<int, int> cases[] = {{0, 120}, {5, 10}, {-3, 10}, {900, 600}, {60, 60}};
  for (auto [in, want] : cases) {
    FakeService svc;
    svc.on("POST", "device/handoff",
           FakeService::json(200, handoffBody(kCode43, "acc", R"(,"expires_in":)" + std::to_string(in))));
    Client cl{.API = svc.base(), .Token = "tok"};
    auto r = cl.CreateHandoff(bg(), "sternfall");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ExpiresIn, want) << in;
    EXPECT_EQ(r->Product, "sternfall");
    EXPECT_EQ(r->Env(), (std::vector<std::string>{"VELKRAN_HANDOFF=" + kCode43, "VELKRAN_HANDOFF_ACCOUNT=acc"}));
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Body, R"({"product":"sternfall"})");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
  }
  FakeService svc;
  svc.on("POST", "device/handoff", FakeService::json(200, handoffBody(kCode43, "acc", R"(,"product":"other")")));
  Client cl{.API = svc.base(), .Token = "tok"};
  auto r = cl.CreateHandoff(bg(), "sternfall");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Product, "other") << "the service's product stands";
}

}  // namespace
}  // namespace service
