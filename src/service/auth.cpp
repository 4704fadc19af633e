// Device sign-in: the code, the poller that waits for the user's confirmation,
// signing out, and the session file that keeps the device token between runs.
#include <cerrno>


#include "base/os_file.h"
#include "base/state_file.h"
#include "base/text.h"
#include "service/api_code.h"
#include "service/client.h"

namespace service {

namespace {

constexpr const char* kInvalidLogin = "Velkran hat keine gültige Anmeldung geschickt. Bitte versuche es noch einmal.";
constexpr const char* kExpired = "Der Code ist abgelaufen. Bitte starte die Anmeldung neu.";
constexpr const char* kDenied = "Die Anmeldung wurde auf Velkran abgelehnt.";

// 1 to 40 characters, each an ASCII letter, a digit, "-" or "_".
bool validAccountID(std::string_view id) { return !id.empty() && id.size() <= 40 && base::urlSafe(id); }

}  // namespace

const PollClock& PollClock::real() {
  static const PollClock c{[] { return base::Clock::now(); },
                           [](const base::Context& ctx, base::Clock::duration d) { return base::sleepFor(ctx, d); }};
  return c;
}

base::Result<DeviceCode> Client::StartLogin(const base::Context& ctx, std::string_view deviceName,
                                            const PollClock& clock) const {
  base::Json body = base::Json::object();
  body["product"] = Product;
  body["client_version"] = Version;
  if (!deviceName.empty()) body["device_name"] = std::string(base::firstRunes(deviceName, 40));

  DeviceCode dc;
  TRY_VOID(call(ctx, "POST", "device/code", std::nullopt, false, body, dc));
  if (dc.Code.empty() || dc.UserCode.empty() || dc.UserCode.size() > 16)
    return base::fail(apiError(200, ApiCode::unreachable, kInvalidLogin));

  if (dc.Interval == 0) dc.Interval = 3;
  else if (dc.Interval < 0) dc.Interval = 1;
  else if (dc.Interval > 30) dc.Interval = 30;

  if (dc.ExpiresIn == 0) dc.ExpiresIn = 600;
  else if (dc.ExpiresIn < 30) dc.ExpiresIn = 30;
  else if (dc.ExpiresIn > 3600) dc.ExpiresIn = 3600;

  dc.Started = clock.Now();
  return dc;
}

base::Result<Session> Client::WaitForLogin(const base::Context& ctx, const DeviceCode& code,
                                           const PollClock& clock) {
  const auto deadline = code.Started + std::chrono::seconds(code.ExpiresIn);
  auto interval = std::chrono::seconds(code.Interval);
  base::Json body = base::Json::object();
  body["product"] = Product;
  body["device_code"] = code.Code;

  for (;;) {
    // Tested only before the wait: the last poll may go out up to one interval
    // after the deadline, which gives a user who confirmed at the last moment
    // their sign-in.
    if (clock.Now() > deadline) return base::fail(apiError(400, ApiCode::expired_token, kExpired));
    TRY_VOID(clock.Sleep(ctx, interval));

    Session s;
    auto r = call(ctx, "POST", "device/token", std::nullopt, false, body, s);
    if (r) {
      if (s.Token.empty() || !validAccountID(s.Acc.ID))
        return base::fail(apiError(200, ApiCode::unreachable, kInvalidLogin));
      Token = s.Token;
      return s;
    }
    // A cancel during the request shows as "unreachable"; it still ends the wait.
    if (auto e = ctx.err()) return base::fail(*e);
    const base::ApiError* api = base::asApi(r.error());
    if (!api) return base::fail(r.error());
    switch (apiCodeOf(api->Code)) {
      case ApiCode::authorization_pending:
      case ApiCode::rate_limited:
      case ApiCode::unreachable:
        continue;
      case ApiCode::slow_down:
        interval = std::min(interval + std::chrono::seconds(5), std::chrono::seconds(60));
        continue;
      case ApiCode::expired_token:
        return base::fail(apiError(api->Status, ApiCode::expired_token, kExpired));
      case ApiCode::access_denied:
        return base::fail(apiError(api->Status, ApiCode::access_denied, kDenied));
      default:
        return base::fail(r.error());
    }
  }
}

base::Result<void> Client::Logout(const base::Context& ctx) {
  if (Token.empty()) return {};
  auto r = call(ctx, "POST", "logout", std::nullopt, true, std::nullopt);
  Token.clear();
  return r;
}

base::Result<Saved> LoadSession(const std::filesystem::path& path) {
  auto data = base::readFile(path);
  if (!data) {
    if (base::is(data.error(), base::Kind::not_found)) return Saved{};
    return base::fail(data.error());
  }
  Saved s;
  // A damaged file counts as signed out rather than keeping the program from starting.
  if (!base::decodeText(*data, s)) return Saved{};
  return s;
}

base::Result<void> SaveSession(const std::filesystem::path& path, const Saved& saved) {
  TRY_VOID(base::makeDirs(path.parent_path(), 0700));
  std::string text = base::dumpIndented(base::toJson(saved));
  return base::writeFileAtomic(path, text, 0600, ".session-");
}

base::Result<void> DeleteSession(const std::filesystem::path& path) {
  if (auto r = base::removeFile(path); !r && !base::is(r.error(), base::Kind::not_found)) return r;
  return {};
}

}  // namespace service
