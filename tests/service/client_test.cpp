#include "service/client.h"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <iterator>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "service/http.h"
#include "support/fake_service.h"
#include "support/scoped_env.h"
#include "support/wait.h"

namespace service {
namespace {

using testsupport::FakeService;
using testsupport::RawServer;

base::Context bg() { return base::Context::background(); }

// --- endpoint --------------------------------------------------------------

struct EndpointCase {
  const char* api;
  const char* path;
  std::optional<Query> query;
  const char* want;  // the URL, or the error text
  bool ok;
};

TEST(Endpoint, JoinsChecksSchemeAndSortsQuery) {
  const EndpointCase cases[] = {
      {"https://host/v1///", "/games", std::nullopt, "https://host/v1/games", true},
      {"https://host/v1", "device/code", std::nullopt, "https://host/v1/device/code", true},
      {"HTTPS://host/v1", "games", std::nullopt, "https://host/v1/games", true},
      {"http://localhost:8080/v1", "games", std::nullopt, "http://localhost:8080/v1/games", true},
      {"http://127.0.0.1/v1/", "games", std::nullopt, "http://127.0.0.1/v1/games", true},
      {"http://[::1]:9000/v1", "games", std::nullopt, "http://[::1]:9000/v1/games", true},
      {"http://192.168.0.5/v1", "games", std::nullopt,
       "velkran: API-Adresse muss mit https:// beginnen: http://192.168.0.5/v1", false},
      {"ftp://host/v1/", "games", std::nullopt, "velkran: API-Adresse muss mit https:// beginnen: ftp://host/v1/",
       false},
      {"http://localhost.example.com/v1", "games", std::nullopt,
       "velkran: API-Adresse muss mit https:// beginnen: http://localhost.example.com/v1", false},
      // Keys ascending, each key once per value, form encoding.
      {"https://host/v1", "games", Query{{"platform", {"linux"}}, {"channel", {"stable"}}},
       "https://host/v1/games?channel=stable&platform=linux", true},
      {"https://host/v1", "games", Query{{"q", {"a b", "ä&="}}}, "https://host/v1/games?q=a+b&q=%C3%A4%26%3D", true},
      // A map, even an empty one, replaces the query; without one it stays.
      {"https://host/v1", "games?x=1", Query{}, "https://host/v1/games", true},
      {"https://host/v1", "games?x=1", std::nullopt, "https://host/v1/games?x=1", true},
  };
  for (const auto& c : cases) {
    Client cl{.API = c.api};
    auto r = cl.endpoint(c.path, c.query);
    if (c.ok) {
      ASSERT_TRUE(r) << c.api << " " << c.path << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.api << " " << c.path;
    } else {
      ASSERT_FALSE(r) << c.api << " gave " << *r;
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_EQ(base::asApi(r.error()), nullptr) << "an address error is no service error";
    }
  }
}

TEST(Endpoint, EmptyBaseIsTheDefault) {
  Client cl;
  auto r = cl.endpoint("games");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, DefaultAPI() + "/games");
  EXPECT_TRUE(r->starts_with("https://"));
}

TEST(Endpoint, UnparsableBaseIsAnError) {
  Client cl{.API = "https://ho st/v1"};
  EXPECT_FALSE(cl.endpoint("games"));
}

// --- newRequest ------------------------------------------------------------

TEST(NewRequest, FixedHeadersBodyAndToken) {
  Client cl{.API = "https://host/v1", .Product = "velkran-app", .Version = "0.2.0", .Token = "tok"};
  EXPECT_EQ(cl.userAgent(), "velkran-app/0.2.0 velkran-sdk/1.1.0");

  auto r = cl.newRequest(bg(), "POST", "device/handoff", std::nullopt, true, base::Json{{"product", "x"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Method, "POST");
  EXPECT_EQ(r->URL, "https://host/v1/device/handoff");
  EXPECT_EQ(r->Body, R"({"product":"x"})");
  EXPECT_EQ(r->Header.get("accept"), "application/json");
  EXPECT_EQ(r->Header.get("Content-Type"), "application/json");
  EXPECT_EQ(r->Header.get("User-Agent"), "velkran-app/0.2.0 velkran-sdk/1.1.0");
  EXPECT_EQ(r->Header.get("Authorization"), "Bearer tok");

  cl.UserAgent = "Velkran/0.2.0 (linux)";
  auto g = cl.newRequest(bg(), "GET", "games", std::nullopt, false, std::nullopt);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Header.get("User-Agent"), "Velkran/0.2.0 (linux)");
  EXPECT_FALSE(g->Header.get("Content-Type"));
  EXPECT_FALSE(g->Header.get("Authorization")) << "sent only when the call needs it";
  EXPECT_TRUE(g->Body.empty());
}

// Without a token, what needs one is refused as unauthorized before anything is sent,
// even where the service would answer.
TEST(Client, WithoutTokenNothingIsSent) {
  FakeService svc;
  svc.on("POST", "logout", FakeService::json(204, ""));
  svc.on("POST", "device/handoff", FakeService::json(200, "{}"));
  struct Case {
    const char* name;
    std::function<base::Result<void>(Client&)> run;
  } cases[] = {
      {"request", [](Client& cl) -> base::Result<void> {
         auto r = cl.newRequest(bg(), "POST", "logout", std::nullopt, true, std::nullopt);
         if (!r) return base::fail(r.error());
         return {};
       }},
      {"call", [](Client& cl) { return cl.call(bg(), "POST", "logout", std::nullopt, true, std::nullopt); }},
      {"handoff", [](Client& cl) -> base::Result<void> {
         auto r = cl.CreateHandoff(bg(), "sternfall");
         if (!r) return base::fail(r.error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl{.API = svc.base()};
    auto r = c.run(cl);
    ASSERT_FALSE(r);
    const auto* api = base::asApi(r.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Status, 401);
    EXPECT_EQ(api->Code, "unauthorized");
    EXPECT_EQ(api->Message, "Dieses Gerät ist nicht angemeldet. Bitte melde dich an.");
  }
  EXPECT_TRUE(svc.requests().empty());
}

// --- call against the fake service ----------------------------------------

// A record that a test can see being left alone.
struct Probe {
  std::string Current = "unverändert";
  int64_t N = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(base::field("current", &Probe::Current), base::field("n", &Probe::N));
  }
};

struct AnswerCase {
  const char* name;
  int status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Expected outcome: ok with the record's Current, or the error's payload.
  bool ok;
  std::string current;
  int wantStatus = 0;
  std::string code, message;
  int retryAfter = 0;
};

std::string bigJSON() {
  // A valid object of well over 1 MiB: cut at 1 MiB it no longer parses.
  return R"({"current":"x","pad":")" + std::string(kMaxAPIBody + 100, 'a') + R"("})";
}

TEST(Call, AnswersTurnIntoResultsOrErrors) {
  const std::string invalid = "Velkran hat keine gültige Antwort geschickt.";
  const AnswerCase cases[] = {
      {"200 object", 200, R"({"current":"1.2.3","n":4})", {}, true, "1.2.3"},
      {"200 with white space", 200, " \n {\"current\":\"a\"} \t\n", {}, true, "a"},
      {"204 keeps the record", 204, "", {}, true, "unverändert"},
      {"200 []", 200, "[]", {}, false, "", 200, "unreachable", invalid},
      {"200 empty", 200, "", {}, false, "", 200, "unreachable", invalid},
      {"200 white space", 200, " \r\n\t ", {}, false, "", 200, "unreachable", invalid},
      {"200 broken JSON", 200, R"({"current":)", {}, false, "", 200, "unreachable", invalid},
      {"200 wrong type", 200, R"({"current":5})", {}, false, "", 200, "unreachable", invalid},
      {"200 over 1 MiB is cut", 200, bigJSON(), {}, false, "", 200, "unreachable", invalid},
      {"302 not followed", 302, "", {{"Location", "/v1/elsewhere"}}, false, "", 302, "unreachable",
       "Velkran antwortet mit HTTP 302."},
      {"503 body ignored", 503, R"({"error":"x","message":"y"})", {}, false, "", 503, "unreachable",
       "Velkran antwortet mit HTTP 503."},
      {"507 body decoded", 507, R"({"error":"x","message":"y"})", {}, false, "", 507, "x", "y"},
      {"400 without message", 400, R"({"error":"x"})", {}, false, "", 400, "x", ""},
      {"403 service error", 403, R"({"error":"account_banned","message":"Gesperrt.","extra":1})", {}, false, "", 403,
       "account_banned", "Gesperrt."},
      {"404 page", 404, "<html>nope</html>", {}, false, "", 404, "unreachable", "Velkran antwortet mit HTTP 404."},
      {"409 empty error code", 409, R"({"error":"","message":"m"})", {}, false, "", 409, "unreachable",
       "Velkran antwortet mit HTTP 409."},
      {"429 Retry-After", 429, R"({"error":"rate_limited","message":"Langsam."})", {{"Retry-After", "120"}}, false,
       "", 429, "rate_limited", "Langsam.", 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    svc.on("GET", "probe", FakeService::reply(c.status, c.body, c.headers, "application/json"));
    Client cl{.API = svc.base()};
    Probe p;
    auto r = cl.call(bg(), "GET", "probe", std::nullopt, false, std::nullopt, p);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(p.Current, c.current);
      continue;
    }
    ASSERT_FALSE(r);
    const auto* api = base::asApi(r.error());
    ASSERT_NE(api, nullptr) << r.error().message();
    EXPECT_EQ(api->Status, c.wantStatus);
    EXPECT_EQ(api->Code, c.code);
    EXPECT_EQ(api->Message, c.message);
    EXPECT_EQ(api->RetryAfter, std::chrono::seconds(c.retryAfter));
    EXPECT_EQ(p.Current, "unverändert") << "a failed answer leaves the record alone";
    EXPECT_EQ(svc.requests().size(), 1u) << "one request, no redirect followed";
  }
}

TEST(Call, ErrorTextNamesStatusCodeAndMessage) {
  FakeService svc;
  svc.on("GET", "probe", FakeService::json(400, R"({"error":"x"})"));
  Client cl{.API = svc.base()};
  auto r = cl.call(bg(), "GET", "probe", std::nullopt, false, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "velkran: 400 x: ");
}

TEST(Call, WithoutResultAnySuccessIsEnough) {
  FakeService svc;
  svc.on("POST", "logout", FakeService::json(200, "not json at all"));
  Client cl{.API = svc.base(), .Token = "t"};
  EXPECT_TRUE(cl.call(bg(), "POST", "logout", std::nullopt, true, std::nullopt));
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer t");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_FALSE(reqs[0].has("Content-Type")) << "no body, no content type";
}

TEST(Call, SendsSortedQueryAndJSONBody) {
  FakeService svc;
  svc.on("POST", "probe", FakeService::json(200, R"({"current":"ok"})"));
  Client cl{.API = svc.base(), .Product = "p", .Version = "1.0.0"};
  Probe p;
  ASSERT_TRUE(cl.call(bg(), "POST", "probe", Query{{"platform", {"linux"}}, {"channel", {"stable"}}}, false,
                      base::Json{{"product", "p"}, {"device_code", "d"}}, p));
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query(), "channel=stable&platform=linux");
  EXPECT_EQ(reqs[0].Body, R"({"product":"p","device_code":"d"})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("User-Agent"), "p/1.0.0 velkran-sdk/1.1.0");
}

TEST(Call, BodyCutShortIsAnIncompleteAnswer) {
  FakeService svc;
  svc.on("GET", "probe", FakeService::truncated(200, R"({"current":)", 1000));
  Client cl{.API = svc.base()};
  Probe p;
  auto r = cl.call(bg(), "GET", "probe", std::nullopt, false, std::nullopt, p);
  ASSERT_FALSE(r);
  const auto* api = base::asApi(r.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 200);
  EXPECT_EQ(api->Code, "unreachable");
  EXPECT_TRUE(api->Message.starts_with("Antwort unvollständig: ")) << api->Message;
}

struct NoAnswerCase {
  const char* name;
  RawServer::Mode mode;
  std::string bytes;
};

TEST(Call, NoAnswerIsUnreachable) {
  const NoAnswerCase cases[] = {
      {"closed without a byte", RawServer::Mode::close, ""},
      {"not HTTP", RawServer::Mode::bytes, "SSH-2.0-nope\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer raw(c.mode, c.bytes);
    Client cl{.API = raw.base()};
    auto r = cl.call(bg(), "GET", "games", std::nullopt, false, std::nullopt);
    ASSERT_FALSE(r);
    const auto* api = base::asApi(r.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Status, 0);
    EXPECT_EQ(api->Code, "unreachable");
    EXPECT_TRUE(api->Message.starts_with("Velkran ist nicht erreichbar: ")) << api->Message;
    EXPECT_GT(api->Message.size(), std::string("Velkran ist nicht erreichbar: ").size()) << "names the cause";
  }
}

TEST(Call, RefusedConnectionIsUnreachable) {
  int port;
  {
    RawServer gone(RawServer::Mode::close);
    port = gone.port();
  }  // nobody listens there any more
  Client cl{.API = "http://127.0.0.1:" + std::to_string(port) + "/v1"};
  auto r = cl.call(bg(), "GET", "games", std::nullopt, false, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(base::asApi(r.error())->Code, "unreachable");
  EXPECT_TRUE(base::asApi(r.error())->Message.starts_with("Velkran ist nicht erreichbar: "));
}

TEST(Call, ProxyComesFromTheEnvironment) {
  // A "proxy" that answers every request itself: the client reaches it only if
  // it honours http_proxy. The service address itself has nobody listening.
  RawServer proxy(RawServer::Mode::bytes,
                  "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 19\r\n"
                  "Connection: close\r\n\r\n{\"current\":\"proxy\"}");
  int deadPort;
  {
    RawServer gone(RawServer::Mode::close);
    deadPort = gone.port();
  }
  testsupport::ScopedEnv viaProxy("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port())),
      noProxy("no_proxy", nullptr), noProxyUpper("NO_PROXY", nullptr);
  Client cl{.API = "http://localhost:" + std::to_string(deadPort) + "/v1"};
  Probe p;
  auto r = cl.call(bg(), "GET", "probe", std::nullopt, false, std::nullopt, p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(p.Current, "proxy");
  EXPECT_EQ(proxy.accepted(), 1);
}

// --- time-outs and cancellation ---------------------------------------------

// A server that takes the request and never answers: the call ends as unreachable
// whichever way its wait ends.
TEST(Call, StalledCallEndsAsUnreachable) {
  using std::chrono::milliseconds;
  EXPECT_EQ(APIClientOptions().Timeout, std::chrono::seconds(10));
  enum class End { clientTimeOut, contextDeadline, cancel };
  struct Case {
    const char* name;
    End end;
    milliseconds atLeast;  // from the start of the call
    milliseconds within;   // from the start, or for a cancel from the cancel
  } cases[] = {
      // The default's 10 s, shortened for the test.
      {"client time-out", End::clientTimeOut, milliseconds(290), milliseconds(5000)},
      {"context deadline", End::contextDeadline, milliseconds(0), milliseconds(2000)},
      // Without the wake-up the call sits out the rest of the poll's period (about
      // 800 ms here); through it the call ends within a millisecond or so. Half a
      // second tells the two apart and leaves room for a loaded machine.
      {"cancel", End::cancel, milliseconds(0), milliseconds(500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer raw(RawServer::Mode::stall);
    Client cl{.API = raw.base()};  // the default client: 10 s overall
    if (c.end == End::clientTimeOut) {
      CurlOptions o = APIClientOptions();
      o.Timeout = milliseconds(300);
      cl.HTTP = NewCurlClient(o);
    }
    auto [ctx, cancel] = c.end == End::contextDeadline ? base::withTimeout(bg(), milliseconds(150))
                                                       : base::withCancel(bg());
    auto start = base::Clock::now();
    std::atomic<base::Clock::time_point> cancelledAt{start};
    std::jthread canceller;
    if (c.end == End::cancel)
      canceller = std::jthread([&, cancel = cancel] {
        // Cancel only once the request is with the server, so the wait is really a
        // wait for the answer, and late enough that the transfer's own early timer
        // has passed: from then on only the wake-up or the poll's period of a
        // second can end the wait.
        while (raw.accepted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        cancelledAt = base::Clock::now();
        cancel();
      });
    auto r = cl.call(ctx, "GET", "games", std::nullopt, false, std::nullopt);
    auto returned = base::Clock::now();
    if (canceller.joinable()) canceller.join();
    cancel();
    ASSERT_FALSE(r);
    const auto* api = base::asApi(r.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Code, "unreachable");
    EXPECT_TRUE(api->Message.starts_with("Velkran ist nicht erreichbar: ")) << api->Message;
    EXPECT_GE(returned - start, c.atLeast);
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(returned - cancelledAt.load());
    if (c.end == End::cancel) std::printf("cancel latency: %.3f ms\n", took.count() / 1000.0);
    EXPECT_LT(took, c.within);
    EXPECT_EQ(raw.accepted(), 1);
  }
}

#ifndef _WIN32
// The descriptors of this process above the standard streams that a program
// started now would inherit.
std::set<int> inheritable() {
  std::set<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd <= 2 || fd == ::dirfd(d)) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) out.insert(static_cast<int>(fd));
  }
  ::closedir(d);
  return out;
}

// The descriptors with what each one is, while they are open.
std::string describe(const std::set<int>& fds) {
  std::string out;
  for (int fd : fds) {
    char target[256] = {};
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    out += " " + std::to_string(fd) + "=" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  }
  return out;
}

// While a transfer waits for its answer, its connection would not pass to a
// program started meanwhile (the program would hold the connection to the
// service after the transfer ended). The local pair that wakes the wait is
// libcurl's own; the programs we start close it with everything above 2.
#endif

TEST(Call, TransferDescriptorsAreCloseOnExec) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows starts programs with an explicit list of handles to inherit (the null device "
                  "alone), and the transfer's sockets are made not inheritable; no descriptor table to read";
#else
  RawServer raw(RawServer::Mode::stall);  // its own sockets are close-on-exec
  const std::set<int> before = inheritable();
  auto http = NewCurlClient(APIClientOptions());
  auto [ctx, cancel] = base::withCancel(bg());
  std::optional<std::set<int>> fresh;
  std::string fds;
  std::jthread watcher([&, cancel = cancel] {
    if (testsupport::eventually([&] { return raw.accepted() == 1; })) {
      std::set<int> during = inheritable(), out;
      std::set_difference(during.begin(), during.end(), before.begin(), before.end(), std::inserter(out, out.end()));
      std::erase_if(out, [](int fd) {
        int domain = 0;
        socklen_t len = sizeof domain;
        return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || (domain != AF_INET && domain != AF_INET6);
      });
      fds = describe(out);
      fresh = std::move(out);
    }
    cancel();
  });
  HttpRequest req{.Ctx = ctx, .Method = "GET", .URL = raw.base() + "/games"};
  auto r = http->Send(req, [](const ResponseHead&) { return true; }, [](std::string_view) { return true; });
  watcher.join();
  EXPECT_FALSE(r);
  ASSERT_TRUE(fresh) << "the transfer never reached the server";
  EXPECT_TRUE(fresh->empty()) << "inheritable during the transfer:" << fds;
#endif
}

TEST(Call, EndedContextSendsNothing) {
  FakeService svc;
  auto [ctx, cancel] = base::withCancel(bg());
  cancel();
  Client cl{.API = svc.base()};
  auto r = cl.call(ctx, "GET", "games", std::nullopt, false, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(base::asApi(r.error())->Code, "unreachable");
  EXPECT_TRUE(svc.requests().empty());
}

// --- errorFromResponse -----------------------------------------------------

TEST(ErrorFromResponse, RetryAfterOnlyAsPositiveSeconds) {
  const std::pair<const char*, int> cases[] = {
      {"120", 120}, {" 7 ", 7}, {"Wed, 21 Oct 2015 07:28:00 GMT", 0}, {"0", 0}, {"-5", 0}, {"soon", 0}, {"1.5", 0},
  };
  for (const auto& [value, want] : cases) {
    ResponseHead h{429, {}};
    h.Header.set("Retry-After", value);
    auto e = errorFromResponse(h, "");
    ASSERT_NE(base::asApi(e), nullptr);
    EXPECT_EQ(base::asApi(e)->RetryAfter, std::chrono::seconds(want)) << value;
    EXPECT_EQ(base::asApi(e)->Message, "Velkran antwortet mit HTTP 429.");
  }
}

// --- BrowserURL --------------------------------------------------------------

TEST(BrowserURL, OnlyHttpsPagesOfTheWebDomain) {
  const std::string d = WebDomain();
  using namespace std::string_literals;
  const std::pair<std::string, bool> cases[] = {
      {"https://" + d + "/de/spiel", true},
      {"https://cdn." + d + "/c.png", true},
      {"http://" + d + "/", false},
      {"https://" + d + ".example.com/", false},
      {"https://x" + d + "/", false},
      {"https://user@" + d + "/", false},
      {"https://" + d + ":443/", false},
      // The part after a NUL byte was never looked at.
      {"https://" + d + "\0:443/"s, false},
      {"https://" + d + "/\0@example.com"s, false},
      // %-escapes in the host: the parser decodes them, a browser may not.
      {"https://velk%2e" + d + "/", false},
      {"https://evil.example%2f." + d + "/", false},
      {"https:/x%2e" + d + "/", false},
      {"https://" + d + "/pfad%20mit%2fescapes?q=%41", true},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(BrowserURL(address), want) << address;
}

// --- CoverURL ----------------------------------------------------------------

// Covers: the web domain in every build; the local service's own origin only in a
// development build and only while the API is that service.
TEST(CoverURL, LocalServiceOnlyInDevelopmentBuildsAndOnlyItsOwnOrigin) {
  const std::string d = WebDomain();
  const std::string api = "http://127.0.0.1:8123/v1";
  using namespace std::string_literals;
  struct Case {
    std::string address, api;
    bool release, development;
  };
  const Case cases[] = {
      {"https://" + d + "/c/stf.svg", api, true, true},
      {"https://" + d + "/c/stf.svg", DefaultAPI(), true, true},
      {"http://127.0.0.1:8123/cover/stf.svg", api, false, true},
      {"HTTP://127.0.0.1:8123/cover/stf.svg", api, false, true},
      {"http://localhost:8123/cover/stf.svg", "http://localhost:8123/v1", false, true},
      // Another port, another loopback name or scheme: another origin.
      {"http://127.0.0.1:8124/cover/stf.svg", api, false, false},
      {"http://localhost:8123/cover/stf.svg", api, false, false},
      {"https://127.0.0.1:8123/cover/stf.svg", api, false, false},
      {"http://127.0.0.1/cover/stf.svg", "http://127.0.0.1/v1", false, false},
      // The API is not local: nothing local is shown.
      {"http://127.0.0.1:8123/cover/stf.svg", DefaultAPI(), false, false},
      {"http://127.0.0.1:8123/cover/stf.svg", "", false, false},
      {"http://127.0.0.1:8123/cover/stf.svg", "http://192.168.1.2:8123/v1", false, false},
      {"http://192.168.1.2:8123/cover/stf.svg", "http://192.168.1.2:8123/v1", false, false},
      // Tricks in the cover's authority.
      {"http://user@127.0.0.1:8123/cover/stf.svg", api, false, false},
      {"http://127.0.0.1:8123@evil.example/c.svg", api, false, false},
      {"http://127.0.0.1%3a8123/c.svg", api, false, false},
      {"http://127.0.0.1:8123\\@evil.example/c.svg", api, false, false},
      {"http://127.0.0.1:8123/c.svg\0http://evil.example/"s, api, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CoverURL(c.address, c.api, false), c.release) << "release: " << c.address << " with " << c.api;
    EXPECT_EQ(CoverURL(c.address, c.api, true), c.development) << "development: " << c.address << " with " << c.api;
  }
}

// --- the HTTP layer itself -------------------------------------------------

TEST(CurlClient, StreamsHeadThenBodyAndStopsWhenAsked) {
  FakeService svc;
  std::string big(300000, 'z');
  svc.on("GET", "file", FakeService::reply(200, big, {{"X-Probe", "1"}}));
  auto http = NewCurlClient(DownloadClientOptions());
  HttpRequest req{bg(), "GET", svc.url("file"), {}, {}};
  int status = 0;
  std::string xprobe;
  size_t got = 0;
  bool bodyBeforeHead = false;
  auto r = http->Send(
      req,
      [&](const ResponseHead& h) {
        status = h.Status;
        xprobe = h.Header.get("x-probe").value_or("");
        return true;
      },
      [&](std::string_view piece) {
        if (status == 0) bodyBeforeHead = true;
        got += piece.size();
        return got < 100000;  // stop after about a third
      });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(xprobe, "1");
  EXPECT_FALSE(bodyBeforeHead);
  EXPECT_GE(got, 100000u);
  EXPECT_LT(got, big.size());
}

TEST(CurlClient, StoppingAtTheHeadReadsNoBody) {
  FakeService svc;
  svc.on("GET", "file", FakeService::reply(416, "x"));
  auto http = NewCurlClient(APIClientOptions());
  size_t bodyCalls = 0;
  auto r = http->Send(
      HttpRequest{bg(), "GET", svc.url("file"), {}, {}}, [](const ResponseHead& h) { return h.Status != 416; },
      [&](std::string_view) {
        bodyCalls++;
        return true;
      });
  EXPECT_TRUE(r);
  EXPECT_EQ(bodyCalls, 0u);
}

TEST(CurlClient, HeaderTimeOutEndsAWaitForTheHead) {
  RawServer raw(RawServer::Mode::stall);
  CurlOptions o = DownloadClientOptions();
  o.HeaderTimeout = std::chrono::milliseconds(200);
  auto http = NewCurlClient(o);
  auto start = base::Clock::now();
  auto r = http->Send(
      HttpRequest{bg(), "GET", raw.base() + "/download", {}, {}}, [](const ResponseHead&) { return true; },
      [](std::string_view) { return true; });
  auto took = base::Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_FALSE(base::is(r.error(), base::Kind::canceled));
  EXPECT_GE(took, std::chrono::milliseconds(190));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(CurlClient, CancelledTransferReturnsTheContextsError) {
  RawServer raw(RawServer::Mode::stall);
  auto http = NewCurlClient(DownloadClientOptions());
  auto [ctx, cancel] = base::withCancel(bg());
  std::jthread t([&, cancel = cancel] {
    while (raw.accepted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel();
  });
  auto r = http->Send(
      HttpRequest{ctx, "GET", raw.base() + "/download", {}, {}}, [](const ResponseHead&) { return true; },
      [](std::string_view) { return true; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), base::Kind::canceled));
}

}  // namespace
}  // namespace service
