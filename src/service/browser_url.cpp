#include <algorithm>
#include <optional>

#include "base/text.h"
#include "service/client.h"
#include "service/curl_url.h"

namespace service {

std::string DefaultAPI() { return std::string("https://") + VELKRAN_API_HOST + "/v1"; }
std::string WebDomain() { return VELKRAN_WEB_DOMAIN; }

namespace {

// Addresses longer than this, or with spaces, backslashes, "@" or NUL bytes, are
// refused before they are parsed: a NUL byte would end the text that the parser
// sees, so that whatever follows it would go unchecked.
bool plainAddress(std::string_view address) {
  return address.size() <= 2048 &&
         address.find_first_of(std::string_view(" \t\r\n\\@\0", 7)) == std::string_view::npos;
}

// "http://127.0.0.1:8080" for a local http address with a port, written without
// user information or %-escapes; else nothing.
std::optional<std::string> localOrigin(std::string_view address) {
  if (!plainAddress(address) || address.find('%') != std::string_view::npos) return std::nullopt;
  CurlUrl u;
  std::string text(address);
  if (!u.get() || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (base::toLowerASCII(u.part(CURLUPART_SCHEME).value_or("")) != "http") return std::nullopt;
  if (u.part(CURLUPART_USER) || u.part(CURLUPART_PASSWORD)) return std::nullopt;
  const std::string host = base::toLowerASCII(u.part(CURLUPART_HOST).value_or(""));
  const auto port = u.part(CURLUPART_PORT);
  if ((host != "127.0.0.1" && host != "localhost") || !port) return std::nullopt;
  return "http://" + host + ":" + *port;
}

}  // namespace

bool CoverURL(std::string_view address, std::string_view api, bool localService) {
  if (BrowserURL(address)) return true;
  if (!localService) return false;
  auto own = localOrigin(api);
  return own && localOrigin(address) == own;
}

bool BrowserURL(std::string_view address) {
  if (!plainAddress(address)) return false;
  // The parser decodes %-escapes in a host name, a browser may read them
  // otherwise ("evil.example%2f.<domain>"): a host written with them is refused.
  std::string_view authority = address.substr(std::min(address.find(':'), address.size()));
  if (!authority.empty()) authority.remove_prefix(1);
  authority.remove_prefix(std::min(authority.find_first_not_of('/'), authority.size()));
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('%') != std::string_view::npos) return false;
  CurlUrl u;
  std::string text(address);
  if (!u.get() || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  if (base::toLowerASCII(u.part(CURLUPART_SCHEME).value_or("")) != "https") return false;
  if (u.part(CURLUPART_USER) || u.part(CURLUPART_PASSWORD) || u.part(CURLUPART_PORT)) return false;
  std::string host = u.part(CURLUPART_HOST).value_or("");
  if (host.empty()) return false;
  host = base::toLowerASCII(host);
  std::string domain = base::toLowerASCII(WebDomain());
  if (host == domain) return true;
  return host.size() > domain.size() + 1 && host.ends_with("." + domain);
}

}  // namespace service
