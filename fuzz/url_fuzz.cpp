// Fuzzes the two address rules: the browser rule for addresses the service sends
// (first byte even: the rest is the address) and the API request address built
// from a configured base (first byte odd: base, path and query pairs "key 0x1F
// value", cut at 0x1E; with fewer than three pieces there is no query).
//
// An address the browser rule accepts must read, on its plain text as a browser
// reads it, as https on the web domain or below it, without user or port. A request address must stay
// on the configured base's host with its scheme rules, and carry exactly the
// query it was given, encoded.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "base/text.h"
#include "fuzz_support.h"
#include "service/client.h"

using namespace fuzzsupport;

namespace {

struct Url {
  CURLU* h = curl_url();
  ~Url() { curl_url_cleanup(h); }
  bool set(const std::string& text) { return curl_url_set(h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK; }
  std::string part(CURLUPart which) const {
    char* v = nullptr;
    if (curl_url_get(h, which, &v, 0) != CURLUE_OK || !v) return {};
    std::string out = v;
    curl_free(v);
    return out;
  }
};

void checkBrowserURL(std::string_view address) {
  if (!service::BrowserURL(address)) return;
  const std::string domain = base::toLowerASCII(service::WebDomain());
  std::string lower = base::toLowerASCII(address);
  expect(lower.size() <= 2048, "browser address too long");
  expect(lower.starts_with("https:"), "browser address without https", address);
  // A browser skips any slashes after the scheme of a web address, as the parser does.
  std::string_view authority = std::string_view(lower).substr(6);
  authority.remove_prefix(std::min(authority.find_first_not_of('/'), authority.size()));
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // A ":" with no digits after it is no port, to a browser as to the parser.
  if (authority.ends_with(':')) authority.remove_suffix(1);
  expect(authority.find_first_of("@:") == std::string_view::npos, "browser address with user or port", address);
  expect(authority == domain || (authority.size() > domain.size() + 1 && authority.ends_with("." + domain)),
         "browser address on another host", address);
}

// Form encoding, written out here on its own as the check's reference.
std::string formReference(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += {'%', hex[c >> 4], hex[c & 15]};
  }
  return out;
}

bool localHost(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

void checkEndpoint(const std::vector<std::string>& parts) {
  service::Client c;
  c.API = parts[0];
  std::optional<service::Query> query;
  if (parts.size() >= 3) {
    query.emplace();
    for (size_t i = 2; i < parts.size(); i++) {
      std::string_view p = parts[i];
      size_t cut = p.find('\x1f');
      (*query)[std::string(p.substr(0, cut))].push_back(cut == std::string_view::npos ? "" : std::string(p.substr(cut + 1)));
    }
  }
  auto url = c.endpoint(parts.size() > 1 ? parts[1] : "", query);
  if (!url) {
    expect(!url.error().message().empty(), "refused address without a text");
    return;
  }
  Url got;
  expect(got.set(*url), "request address does not parse", *url);
  std::string scheme = base::toLowerASCII(got.part(CURLUPART_SCHEME));
  std::string host = base::toLowerASCII(got.part(CURLUPART_HOST));
  expect(scheme == "https" || (scheme == "http" && localHost(host)), "request address scheme", *url);

  std::string base = parts[0].empty() ? service::DefaultAPI() : parts[0];
  Url configured;
  if (configured.set(base)) expect(host == base::toLowerASCII(configured.part(CURLUPART_HOST)), "request leaves the API host", *url);

  if (query) {
    std::string want;
    for (const auto& [k, values] : *query)
      for (const auto& v : values) want += (want.empty() ? "" : "&") + formReference(k) + "=" + formReference(v);
    std::string_view u = *url;
    u = u.substr(0, u.find('#'));
    if (want.empty()) expect(u.find('?') == std::string_view::npos, "empty query leaves a query", *url);
    else expect(u.ends_with("?" + want) && u.find('?') == u.size() - want.size() - 1, "query of the request", *url);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) checkBrowserURL(rest);
  else checkEndpoint(pieces(rest));
  return 0;
}
