#include <algorithm>

#include "base/text.h"
#include "service/client.h"
#include "service/curl_url.h"

namespace service {

std::string DefaultAPI() { return std::string("https://") + VELKRAN_API_HOST + "/v1"; }
std::string WebDomain() { return VELKRAN_WEB_DOMAIN; }

bool BrowserURL(std::string_view address) {
  if (address.size() > 2048) return false;
  // A NUL byte would end the text that the parser below sees, so that whatever
  // follows it would go unchecked.
  if (address.find_first_of(std::string_view(" \t\r\n\\@\0", 7)) != std::string_view::npos) return false;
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
