// The device sign-in: codes handed out, polled and settled, the signed-in
// devices, and the bearer token that names one.
#include <algorithm>

#include "base/state_file.h"
#include "base/text.h"
#include "crypto.h"
#include "http.h"
#include "server.h"

namespace stand_in {

namespace {

using Json = base::Json;

constexpr const char* kNotSignedIn = "Dieses Gerät ist nicht angemeldet. Bitte melde dich an.";
constexpr size_t kMaxPendingCodes = 200;
constexpr int kCodesPerMinute = 60;

// "ABCD-EFGH" from letters that cannot be mistaken for one another.
std::string newUserCode() {
  static const std::string letters = "BCDFGHJKLMNPQRSTVWXZ";
  std::string raw = tools::randomToken(16), out;
  // The dash goes in before the fifth letter, so eight letters are drawn from raw[0] to raw[7] and
  // the loop ends at nine characters. The remainder picks the letter: 'A' is 65, 65 % 20 is 5,
  // which gives 'H'.
  for (size_t i = 0; out.size() < 9; i++) {
    if (out.size() == 4) out += '-';
    out += letters[static_cast<unsigned char>(raw[i]) % letters.size()];
  }
  return out;
}

std::string normalizeUserCode(std::string_view typed) {
  std::string out;
  // "bcdf-ghjk" and "BCDF GHJK" both become "BCDFGHJK". The cast to unsigned char is needed
  // because toupper is undefined for negative char values.
  for (char c : typed)
    if (c != '-' && c != ' ') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void StandIn::pruneLocked(Clock::time_point now) {
  // With a lifetime of 600 seconds a code becomes removable once 900 seconds have passed since its
  // issue. Until it is removed it still counts toward kMaxPendingCodes and keeps its user code
  // taken.
  std::erase_if(codes_, [&](const auto& kv) { return kv.second.Expires + std::chrono::minutes(5) < now; });
  std::erase_if(recentCodes_, [&](auto t) { return t + std::chrono::minutes(1) < now; });
}

void StandIn::deviceCode(const httplib::Request& req, httplib::Response& res) {
  auto body = bodyObject(req, res);
  if (!body) return;
  const std::string product = text(*body, "product");
  // Checked before the lock and the rate limit, so a request without a product uses up none of the
  // minute's codes.
  if (product.empty()) return error(res, 400, "bad_request", "Das Produkt fehlt.");
  const auto now = Clock::now();
  PendingCode c;
  {
    base::Lock lk(mu_);
    // Pruning has to come before the limits are tested, or outdated entries would keep refusing
    // new codes.
    pruneLocked(now);
    if (recentCodes_.size() >= kCodesPerMinute || codes_.size() >= kMaxPendingCodes) {
      res.set_header("Retry-After", "60");
      return error(res, 429, "rate_limited", "Zu viele Anmeldeversuche. Bitte warte eine Minute.");
    }
    recentCodes_.push_back(now);
    c.DeviceCode = tools::randomToken(32);
    // Drawn again until no stored code has the same letters, because a person's answer finds its
    // entry by the user code alone. Search and insertion share one lock, so two requests cannot
    // take the same code.
    do c.UserCode = newUserCode();
    while (findUserCodeLocked(c.UserCode));
    c.Product = product;
    c.DeviceName = std::string(base::firstRunes(text(*body, "device_name"), 40));
    c.ClientVersion = text(*body, "client_version");
    c.Issued = now;
    c.Expires = now + std::chrono::seconds(opt_.CodeSeconds);
    c.Interval = opt_.Interval;
    // The map gets a copy; the reply below reads the local c after the lock is released.
    codes_[c.DeviceCode] = c;
  }
  const std::string uri = origin() + "/aktivieren";
  reply(res, 200,
        Json{{"device_code", c.DeviceCode},
             {"user_code", c.UserCode},
             {"verification_uri", uri},
             {"verification_uri_complete", uri + "?code=" + c.UserCode},
             {"expires_in", opt_.CodeSeconds},
             {"interval", c.Interval}});
}

void StandIn::deviceToken(const httplib::Request& req, httplib::Response& res) {
  auto body = bodyObject(req, res);
  if (!body) return;
  const std::string deviceCode = text(*body, "device_code");
  const auto now = Clock::now();
  base::Lock lk(mu_);
  auto it = codes_.find(deviceCode);
  if (deviceCode.empty() || it == codes_.end())
    return error(res, 400, "expired_token", "Der Code ist abgelaufen oder unbekannt.");
  PendingCode& c = it->second;
  if (now >= c.Expires) {
    codes_.erase(it);
    return error(res, 400, "expired_token", "Der Code ist abgelaufen.");
  }
  // Polls closer together than the announced interval slow the device down.
  const bool early = c.Polled && now - c.LastPoll < std::chrono::seconds(c.Interval);
  c.Polled = true;
  // Early polls move LastPoll too, so a device that keeps asking too soon restarts its own wait
  // each time.
  c.LastPoll = now;
  if (early) {
    // The longer interval stays with the code: from 2 it goes to 7, then 12, and stops at 60. This
    // test comes before the state is looked at, so even a confirmed code answers slow_down to an
    // early poll.
    c.Interval = std::min(c.Interval + 5, 60);
    return error(res, 400, "slow_down", "Bitte frage seltener nach.");
  }
  // No timer runs for this; the code is confirmed by the first poll that is not early and comes
  // late enough. A denied code is no longer pending and stays denied.
  if (c.State == CodeState::pending && opt_.AutoConfirm >= 0 && now - c.Issued >= std::chrono::seconds(opt_.AutoConfirm))
    c.State = CodeState::confirmed;
  if (c.State == CodeState::denied) {
    codes_.erase(it);
    return error(res, 403, "access_denied", "Die Anmeldung wurde abgelehnt.");
  }
  if (c.State == CodeState::pending)
    return error(res, 400, "authorization_pending", "Die Anmeldung ist noch nicht bestätigt.");

  const std::string token = tools::randomToken(32);
  Device d{.DeviceID = "geraet-" + tools::randomToken(9),
           .AccountID = cat_.Player.ID,
           .Name = c.DeviceName,
           .Product = c.Product,
           .Since = unixNow()};
  // Only the hash is kept, so the reply below is the one time the token itself is handed out.
  devices_[tools::sha256Hex(token)] = d;
  // Erasing ends the reference c, so d must have taken its name and product before this.
  codes_.erase(it);  // a code signs in one device, once
  if (auto s = saveDevicesLocked(); !s)
    std::fprintf(stderr, "velkran-service: Geräte nicht gespeichert: %s\n", s.error().message().c_str());
  reply(res, 200,
        Json{{"device_token", token},
             {"device_id", d.DeviceID},
             {"account", Json{{"id", cat_.Player.ID}, {"name", cat_.Player.Name}}}});
}

base::Result<void> StandIn::saveDevicesLocked() {
  return base::writeJSON(opt_.StateDir / "devices.json", devices_, 0600);
}

// Takes mu_ itself, so it must be called without the lock. When the second value is false the 401
// is already written and the handler must simply return.
std::pair<std::optional<Device>, bool> StandIn::caller(const httplib::Request& req, httplib::Response& res,
                                                       bool required) {
  const std::string token = bearer(req);
  if (token.empty()) {
    if (required) error(res, 401, "unauthorized", kNotSignedIn);
    return {std::nullopt, !required};
  }
  base::Lock lk(mu_);
  auto it = devices_.find(tools::sha256Hex(token));
  if (it == devices_.end()) {
    error(res, 401, "unauthorized", kNotSignedIn);
    return {std::nullopt, false};
  }
  // The device is returned as a copy, so it stays valid after the lock is released and even if
  // another request signs it out.
  return {it->second, true};
}

void StandIn::logout(const httplib::Request& req, httplib::Response& res) {
  auto [who, ok] = caller(req, res, true);
  if (!ok) return;
  // caller() has released mu_ by now. If another logout removed the same device in between, erase
  // finds nothing and the answer is still 204.
  base::Lock lk(mu_);
  devices_.erase(tools::sha256Hex(bearer(req)));
  if (auto s = saveDevicesLocked(); !s)
    std::fprintf(stderr, "velkran-service: Geräte nicht gespeichert: %s\n", s.error().message().c_str());
  res.status = 204;
}

StandIn::PendingCode* StandIn::findUserCodeLocked(const std::string& typed) {
  const std::string want = normalizeUserCode(typed);
  // Input made only of dashes and spaces is empty after normalizing and names no code.
  if (want.empty()) return nullptr;
  for (auto& [k, c] : codes_)
    if (normalizeUserCode(c.UserCode) == want) return &c;
  return nullptr;
}

// Only records the answer; the device learns of it at its next poll in deviceToken, which then
// erases the code. A second answer to the same code returns false because the state is no longer
// pending.
bool StandIn::settleLocked(const std::string& typed, bool confirm) {
  PendingCode* c = findUserCodeLocked(typed);
  if (!c || c->State != CodeState::pending || Clock::now() >= c->Expires) return false;
  c->State = confirm ? CodeState::confirmed : CodeState::denied;
  return true;
}

}  // namespace stand_in
