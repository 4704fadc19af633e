#include "service/api_code.h"

namespace service {

namespace {
constexpr ApiCode kCodes[] = {ApiCode::unreachable,   ApiCode::unauthorized,  ApiCode::account_banned,
                              ApiCode::authorization_pending, ApiCode::slow_down, ApiCode::rate_limited,
                              ApiCode::expired_token, ApiCode::access_denied, ApiCode::bad_signature,
                              ApiCode::not_newer};
}  // namespace

std::string_view toWire(ApiCode code) {
  switch (code) {
    case ApiCode::other: return "";
    case ApiCode::unreachable: return "unreachable";
    case ApiCode::unauthorized: return "unauthorized";
    case ApiCode::account_banned: return "account_banned";
    case ApiCode::authorization_pending: return "authorization_pending";
    case ApiCode::slow_down: return "slow_down";
    case ApiCode::rate_limited: return "rate_limited";
    case ApiCode::expired_token: return "expired_token";
    case ApiCode::access_denied: return "access_denied";
    case ApiCode::bad_signature: return "bad_signature";
    case ApiCode::not_newer: return "not_newer";
  }
  return "";
}

ApiCode apiCodeOf(std::string_view word) {
  for (ApiCode c : kCodes)
    if (toWire(c) == word) return c;
  return ApiCode::other;
}

ApiCode codeOf(const base::Error& err) {
  const base::ApiError* api = base::asApi(err);
  return api ? apiCodeOf(api->Code) : ApiCode::other;
}

base::Error apiError(int status, ApiCode code, std::string message) {
  return base::Error::api({.Status = status, .Code = std::string(toWire(code)), .Message = std::move(message)});
}

}  // namespace service
