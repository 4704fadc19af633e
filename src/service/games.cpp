// The catalogue, the per-game update check and the sign-in handoff for a game.
#include "base/text.h"
#include "service/api_code.h"
#include "service/client.h"

namespace service {

std::string DefaultPlatform() {
#if defined(_WIN32)
  return "windows";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-arm64";
#else
  return "linux";
#endif
}

base::Result<GamesResponse> Client::Games(const base::Context& ctx, std::string_view platform,
                                          std::string_view channel) const {
  Query q;
  if (!platform.empty()) q["platform"] = {std::string(platform)};
  if (!channel.empty()) q["channel"] = {std::string(channel)};
  GamesResponse out;
  // The catalogue is public: the token goes along when there is one, for ownership.
  TRY_VOID(call(ctx, "GET", "games", q, !Token.empty(), std::nullopt, out));
  return out;
}

base::Result<UpdateInfo> Client::CheckUpdate(const base::Context& ctx, std::string_view platform,
                                             std::string_view channel) const {
  Query q;
  q["product"] = {Product};
  q["platform"] = {platform.empty() ? DefaultPlatform() : std::string(platform)};
  q["version"] = {Version};
  if (!channel.empty()) q["channel"] = {std::string(channel)};
  UpdateInfo out;
  TRY_VOID(call(ctx, "GET", "update", q, !Token.empty(), std::nullopt, out));
  return out;
}

base::Result<Handoff> Client::CreateHandoff(const base::Context& ctx, std::string_view product) const {
  base::Json body = base::Json::object();
  body["product"] = std::string(product);
  Handoff h;
  TRY_VOID(call(ctx, "POST", "device/handoff", std::nullopt, true, body, h));
  bool codeOK = h.Code.size() >= 43 && h.Code.size() <= 256 && base::urlSafe(h.Code);
  bool accountOK = !h.Acc.ID.empty() && h.Acc.ID.size() <= 40 && base::urlSafe(h.Acc.ID);
  if (!codeOK || !accountOK)
    return base::fail(apiError(200, ApiCode::unreachable, "Velkran hat keinen gültigen Übergabe-Code geschickt."));
  if (h.ExpiresIn == 0) h.ExpiresIn = 120;
  else if (h.ExpiresIn < 10) h.ExpiresIn = 10;
  else if (h.ExpiresIn > 600) h.ExpiresIn = 600;
  if (h.Product.empty()) h.Product = std::string(product);
  return h;
}

}  // namespace service
