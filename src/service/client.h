// The service client: one small value per use, built by the library's factories.
#pragma once

#include <memory>
#include <string>

namespace service {

class HttpClient;   // http.h
class RateLimiter;  // ratelimit.h

// The library version sent in the built-in user agent.
inline constexpr const char* kSDKVersion = "1.1.0";

struct Client {
  std::string API;        // base address; empty means DefaultAPI()
  std::string Product;    // "velkran-app" or a game's product slug
  std::string Version;    // that product's version
  std::string UserAgent;  // whole User-Agent value; empty means the built-in form
  std::string Token;      // device token; empty when signed out
  std::shared_ptr<HttpClient> HTTP;          // API requests; none means the default client
  std::shared_ptr<HttpClient> DownloadHTTP;  // package downloads; none means the default
  std::shared_ptr<RateLimiter> Limiter;      // shared download limiter, optional
};

// The default API base address: https, the build's API host, path "/v1".
std::string DefaultAPI();
// The domain of the service's web pages (a build setting).
std::string WebDomain();

// Whether an address from the service may be opened in the browser or shown as
// an image: https on the web domain or a subdomain of it, no port, no user
// information, at most 2048 bytes, no spaces, backslashes or "@".
bool BrowserURL(std::string_view address);

}  // namespace service
