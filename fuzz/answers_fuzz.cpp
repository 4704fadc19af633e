// Fuzzes the service's answers as the client reads them, through a small HTTP
// client in memory (no network). The first byte picks the call, the second the
// status, the third how the body is cut into pieces and whether the transfer
// breaks after it; then comes the body. A 0x1E in the rest puts a "Retry-After"
// value before it.
//
// Whatever a call accepts must keep that call's promises (the sign-in times in
// their ranges, a handoff code and account of the allowed form, a catalogue or
// update answer that writes out and decodes to the same text); whatever it
// refuses must be a service error with a text.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/text.h"
#include "fuzz_support.h"
#include "service/client.h"
#include "service/http.h"

using namespace fuzzsupport;

namespace {

// Hands out one answer for every request: the status, the optional
// "Retry-After", the body in pieces of a given size, and optionally a transport
// error after the body.
class CannedHttp : public service::HttpClient {
 public:
  int Status = 200;
  std::optional<std::string> RetryAfter;
  std::string Body;
  size_t Piece = 1;
  bool BreakAfterBody = false;
  int Requests = 0;

  base::Result<void> Send(const service::HttpRequest& req, const service::HeadFn& onHead,
                          const service::BodyFn& onBody) override {
    Requests++;
    expect(req.URL.starts_with("https://api.velkran.invalid/v1/"), "request leaves the API", req.URL);
    service::ResponseHead head;
    head.Status = Status;
    head.Header.set("Content-Type", "application/json");
    if (RetryAfter) head.Header.set("Retry-After", *RetryAfter);
    if (!onHead(head)) return {};
    for (size_t at = 0; at < Body.size(); at += Piece)
      if (!onBody(std::string_view(Body).substr(at, Piece))) return {};
    if (BreakAfterBody) return base::fail("connection reset by peer");
    return {};
  }
};

constexpr int kStatuses[] = {200, 201, 204, 206, 301, 302, 400, 401, 403, 404, 409, 410, 429, 500, 502, 503, 507, 0, 99, 999};

bool validAccount(const std::string& id) { return !id.empty() && id.size() <= 40 && base::urlSafe(id); }

// A refused answer is a service error that says something.
void checkRefusal(const base::Error& err) {
  const base::ApiError* api = base::asApi(err);
  if (!api) broken("refusal without the service's error", err.message());
  expect(!api->Code.empty(), "service error without a code", err.message());
  expect(!err.message().empty(), "service error without a text");
  expect(api->RetryAfter.count() >= 0, "negative Retry-After");
}

// The poller's clock: every wait moves it on at once.
struct FastClock {
  base::Clock::time_point now = base::Clock::time_point() + std::chrono::hours(1);
  service::PollClock clock() {
    return {[this] { return now; },
            [this](const base::Context&, base::Clock::duration d) -> base::Result<void> {
              now += d;
              return {};
            }};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  auto http = std::make_shared<CannedHttp>();
  http->Status = kStatuses[data[1] % std::size(kStatuses)];
  http->Piece = 1 + (data[2] & 0x7f);
  http->BreakAfterBody = data[2] & 0x80;
  std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  if (size_t sep = rest.find(kSep); sep != std::string_view::npos) {
    http->RetryAfter = std::string(rest.substr(0, sep));
    rest.remove_prefix(sep + 1);
  }
  http->Body = std::string(rest);

  service::Client c;
  c.API = "https://api.velkran.invalid/v1";
  c.Product = "velkran-app";
  c.Version = "1.0.0";
  c.Token = "token";
  c.HTTP = http;
  const auto ctx = base::Context::background();
  FastClock fast;

  switch (data[0] % 7) {
    case 0: {
      auto dc = c.StartLogin(ctx, "fuzz", fast.clock());
      if (!dc) return checkRefusal(dc.error()), 0;
      expect(!dc->Code.empty() && !dc->UserCode.empty() && dc->UserCode.size() <= 16, "device code");
      expect(dc->Interval >= 1 && dc->Interval <= 30, "poll interval");
      expect(dc->ExpiresIn >= 30 && dc->ExpiresIn <= 3600, "code lifetime");
      break;
    }
    case 1: {
      service::DeviceCode code;
      code.Code = "dc";
      code.UserCode = "ABCD-EFGH";
      code.ExpiresIn = 30;
      code.Interval = 1;
      code.Started = fast.now;
      c.Token.clear();
      auto s = c.WaitForLogin(ctx, code, fast.clock());
      // One poll per second for 30 s, and one more after the deadline at most.
      expect(http->Requests <= 32, "polls beyond the code's lifetime");
      if (!s) {
        expect(c.Token.empty(), "token kept from a refused sign-in");
        return checkRefusal(s.error()), 0;
      }
      expect(!s->Token.empty() && c.Token == s->Token, "token of the sign-in");
      expect(validAccount(s->Acc.ID), "account of the sign-in", s->Acc.ID);
      break;
    }
    case 2: {
      auto games = c.Games(ctx, "linux", "beta");
      if (!games) return checkRefusal(games.error()), 0;
      roundTrip(*games, "catalogue");
      break;
    }
    case 3: {
      auto info = c.CheckUpdate(ctx, "linux", "");
      if (!info) return checkRefusal(info.error()), 0;
      roundTrip(*info, "update check");
      break;
    }
    case 4: {
      auto h = c.CreateHandoff(ctx, "spiel");
      if (!h) return checkRefusal(h.error()), 0;
      expect(h->Code.size() >= 43 && h->Code.size() <= 256 && base::urlSafe(h->Code), "handoff code", h->Code);
      expect(validAccount(h->Acc.ID), "handoff account", h->Acc.ID);
      expect(h->ExpiresIn >= 10 && h->ExpiresIn <= 600, "handoff lifetime");
      expect(!h->Product.empty(), "handoff product");
      break;
    }
    case 5: {
      auto r = c.Logout(ctx);
      expect(c.Token.empty(), "token kept after signing out");
      if (!r) checkRefusal(r.error());
      break;
    }
    default: {
      service::ResponseHead head;
      head.Status = http->Status;
      if (http->RetryAfter) head.Header.set("Retry-After", *http->RetryAfter);
      base::Error e = service::errorFromResponse(head, http->Body);
      checkRefusal(e);
      expect(base::asApi(e)->Status == http->Status, "status of the error");
      break;
    }
  }
  return 0;
}
