#include <memory>

#include <curl/curl.h>

#include "base/text.h"
#include "service/client.h"

namespace service {

std::string DefaultAPI() { return std::string("https://") + VELKRAN_API_HOST + "/v1"; }
std::string WebDomain() { return VELKRAN_WEB_DOMAIN; }

namespace {

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  bool has(CURLUPart part, std::string* out = nullptr) const {
    char* v = nullptr;
    if (curl_url_get(h, part, &v, 0) != CURLUE_OK || !v) return false;
    if (out) *out = v;
    curl_free(v);
    return true;
  }
};

}  // namespace

bool BrowserURL(std::string_view address) {
  if (address.size() > 2048) return false;
  if (address.find_first_of(" \t\r\n\\@") != std::string_view::npos) return false;
  UrlHandle u;
  std::string text(address);
  if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  std::string scheme, host;
  if (!u.has(CURLUPART_SCHEME, &scheme) || base::toLowerASCII(scheme) != "https") return false;
  if (u.has(CURLUPART_USER) || u.has(CURLUPART_PASSWORD) || u.has(CURLUPART_PORT)) return false;
  if (!u.has(CURLUPART_HOST, &host)) return false;
  host = base::toLowerASCII(host);
  std::string domain = base::toLowerASCII(WebDomain());
  if (host == domain) return true;
  return host.size() > domain.size() + 1 && host.ends_with("." + domain);
}

}  // namespace service
