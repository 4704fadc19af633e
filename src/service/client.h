// The service client: one small value per use, built by the library's factories.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "service/http.h"
#include "service/records.h"

namespace service {

class RateLimiter;  // ratelimit.h

// A query: each key with its values; sent form-encoded with keys in ascending order.
using Query = std::map<std::string, std::vector<std::string>>;

// The most an API answer body may hold; the rest is cut without notice.
inline constexpr size_t kMaxAPIBody = 1 << 20;

// Time source of the sign-in poller. Tests replace it so that polling does not
// wait real seconds.
struct PollClock {
  std::function<base::Clock::time_point()> Now;
  std::function<base::Result<void>(const base::Context&, base::Clock::duration)> Sleep;
  // The steady clock and base::sleepFor.
  static const PollClock& real();
};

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

  // --- request core (client.cpp) ---

  // The URL of a path below the base address; https only, plain http only on
  // localhost, 127.0.0.1 and ::1. With a query (also an empty one) the URL's query
  // is replaced by it.
  [[nodiscard]] base::Result<std::string> endpoint(std::string_view path,
                                                   const std::optional<Query>& query = std::nullopt) const;
  std::string userAgent() const;
  // A request with the fixed headers, the JSON body and, when needsToken, the
  // bearer token; without a token it fails with 401 "unauthorized".
  [[nodiscard]] base::Result<HttpRequest> newRequest(const base::Context& ctx, std::string_view method,
                                                     std::string_view path, const std::optional<Query>& query,
                                                     bool needsToken,
                                                     const std::optional<base::Json>& body) const;
  // Sends the request with HTTP (or the default API client) and checks the answer.
  [[nodiscard]] base::Result<void> call(const base::Context& ctx, std::string_view method, std::string_view path,
                                        const std::optional<Query>& query, bool needsToken,
                                        const std::optional<base::Json>& body) const;
  // The same, decoding a successful answer into result (left unchanged by 204 and
  // by an answer that does not decode).
  template <base::Record T>
  [[nodiscard]] base::Result<void> call(const base::Context& ctx, std::string_view method, std::string_view path,
                                        const std::optional<Query>& query, bool needsToken,
                                        const std::optional<base::Json>& body, T& result) const;

  // --- device sign-in (auth.cpp) ---

  // Asks for a device code; deviceName is cut to 40 characters, left out when empty.
  [[nodiscard]] base::Result<DeviceCode> StartLogin(const base::Context& ctx, std::string_view deviceName,
                                                    const PollClock& clock = PollClock::real()) const;
  // Polls until the sign-in is confirmed, refused or expired; sets Token on success.
  [[nodiscard]] base::Result<Session> WaitForLogin(const base::Context& ctx, const DeviceCode& code,
                                                   const PollClock& clock = PollClock::real());
  // Signs the device out; Token is cleared whatever the outcome.
  [[nodiscard]] base::Result<void> Logout(const base::Context& ctx);

  // --- catalogue, update check, handoff (games.cpp) ---

  [[nodiscard]] base::Result<GamesResponse> Games(const base::Context& ctx, std::string_view platform,
                                                  std::string_view channel) const;
  [[nodiscard]] base::Result<UpdateInfo> CheckUpdate(const base::Context& ctx, std::string_view platform,
                                                     std::string_view channel) const;
  [[nodiscard]] base::Result<Handoff> CreateHandoff(const base::Context& ctx, std::string_view product) const;

 private:
  using Decoder = std::function<base::Result<void>(const base::Json&)>;
  [[nodiscard]] base::Result<void> callWith(const base::Context& ctx, std::string_view method, std::string_view path,
                                            const std::optional<Query>& query, bool needsToken,
                                            const std::optional<base::Json>& body, const Decoder* decode) const;
};

template <base::Record T>
base::Result<void> Client::call(const base::Context& ctx, std::string_view method, std::string_view path,
                                const std::optional<Query>& query, bool needsToken,
                                const std::optional<base::Json>& body, T& result) const {
  Decoder decode = [&result](const base::Json& j) -> base::Result<void> {
    T decoded = result;
    TRY_VOID(base::fromJson(j, decoded));
    result = std::move(decoded);
    return {};
  };
  return callWith(ctx, method, path, query, needsToken, body, &decode);
}

// The error of an answer with an error status: always an APIError ("unreachable"
// with "Velkran antwortet mit HTTP %d." unless the body below 500, or at 507,
// names a code). Also used by the download.
base::Error errorFromResponse(const ResponseHead& resp, std::string_view body);

// The session file ("session.json" and the games' files of the same format).
// A missing or damaged file loads as an empty record.
[[nodiscard]] base::Result<Saved> LoadSession(const std::filesystem::path& path);
// Written 0600 in a 0700 folder through a temporary ".session-*" file and a rename.
[[nodiscard]] base::Result<void> SaveSession(const std::filesystem::path& path, const Saved& saved);
// A missing file counts as removed.
[[nodiscard]] base::Result<void> DeleteSession(const std::filesystem::path& path);

// The default API base address: https, the build's API host, path "/v1".
std::string DefaultAPI();
// The domain of the service's web pages (a build setting).
std::string WebDomain();
// The platform word of this build ("linux", "linux-arm64"; "windows" on Windows):
// what an empty platform stands for in update checks and downloads.
std::string DefaultPlatform();

// Whether an address from the service may be opened in the browser or shown as
// an image: https on the web domain or a subdomain of it, no port, no user
// information, at most 2048 bytes, no spaces, backslashes, "@" or NUL bytes.
bool BrowserURL(std::string_view address);
// Whether an address may be shown as a game's cover: what BrowserURL allows, and
// with localService (development builds) also an image from the service itself
// when api is a local one (http on 127.0.0.1 or localhost with a port): same
// scheme, host and port as api, nothing else in the authority.
bool CoverURL(std::string_view address, std::string_view api, bool localService);

}  // namespace service
