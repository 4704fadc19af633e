// The request core every service call shares: URL, headers and token, sending
// with the API client, the size-bounded answer and the errors made of it.
#include <algorithm>
#include <charconv>
#include <limits>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/text.h"
#include "service/api_code.h"
#include "service/client.h"
#include "service/curl_url.h"

namespace service {

namespace {

// Form encoding of one key or value: letters, digits and "-_.~" stay, a space
// becomes "+", every other byte "%XX".
std::string formEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string formEncode(const Query& q) {
  std::string out;
  for (const auto& [k, values] : q) {  // std::map: keys ascending
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += formEscape(k) + "=" + formEscape(v);
    }
  }
  return out;
}

bool localHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

base::Error unreachable(int status, std::string message) {
  return apiError(status, ApiCode::unreachable, std::move(message));
}

// The error body of the service.
struct ErrorBody {
  std::string Error;
  std::string Message;
  static constexpr auto jsonFields() {
    return std::make_tuple(base::field("error", &ErrorBody::Error), base::field("message", &ErrorBody::Message));
  }
};

// Whole seconds from a "Retry-After" that is a positive decimal number; every
// other form (an HTTP date, 0, negative, text) gives zero.
std::chrono::seconds retryAfter(std::string_view v) {
  v = base::trimSpace(v);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return {};
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n <= 0) return {};
  return std::chrono::seconds(n);
}

std::shared_ptr<HttpClient> defaultAPIClient() {
  // One shared client: it holds only its settings, every transfer has its own handles.
  static const std::shared_ptr<HttpClient> c = NewCurlClient(APIClientOptions());
  return c;
}

}  // namespace

base::Result<std::string> Client::endpoint(std::string_view path, const std::optional<Query>& query) const {
  std::string configured = API.empty() ? DefaultAPI() : API;
  std::string_view b = configured;
  while (b.ends_with('/')) b.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string joined = fmt::format("{}/{}", b, path);

  CurlUrl u;
  if (!u.get()) return base::fail("velkran: URL kann nicht gebildet werden");
  // Unknown schemes must parse too, so that the refusal below names them.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, joined.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return base::fail(fmt::format("parse {}: {}", base::quote(joined), curl_url_strerror(rc)));
  std::string scheme = base::toLowerASCII(u.part(CURLUPART_SCHEME).value_or(""));
  std::string host = u.part(CURLUPART_HOST).value_or("");
  if (!(scheme == "https" || (scheme == "http" && localHost(host))))
    return base::fail(fmt::format("velkran: API-Adresse muss mit https:// beginnen: {}", configured));
  if (query) curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  auto out = u.part(CURLUPART_URL);
  if (!out) return base::fail(fmt::format("velkran: URL kann nicht gebildet werden: {}", base::quote(joined)));
  if (query) {
    // Added after libcurl's normalisation, which would lower-case the escapes.
    std::string q = formEncode(*query);
    if (!q.empty()) out->insert(std::min(out->find('#'), out->size()), "?" + q);
  }
  return *out;
}

std::string Client::userAgent() const {
  if (!UserAgent.empty()) return UserAgent;
  return fmt::format("{}/{} velkran-sdk/{}", Product, Version, kSDKVersion);
}

base::Result<HttpRequest> Client::newRequest(const base::Context& ctx, std::string_view method,
                                             std::string_view path, const std::optional<Query>& query,
                                             bool needsToken, const std::optional<base::Json>& body) const {
  TRY(url, endpoint(path, query));
  HttpRequest req{ctx, std::string(method), std::move(url), {}, {}};
  if (body) req.Body = base::dumpCompact(*body);
  req.Header.set("Accept", "application/json");
  req.Header.set("User-Agent", userAgent());
  if (body) req.Header.set("Content-Type", "application/json");
  if (needsToken) {
    if (Token.empty())
      return base::fail(apiError(401, ApiCode::unauthorized, "Dieses Gerät ist nicht angemeldet. Bitte melde dich an."));
    req.Header.set("Authorization", "Bearer " + Token);
  }
  return req;
}

base::Result<void> Client::call(const base::Context& ctx, std::string_view method, std::string_view path,
                                const std::optional<Query>& query, bool needsToken,
                                const std::optional<base::Json>& body) const {
  return callWith(ctx, method, path, query, needsToken, body, nullptr);
}

base::Result<void> Client::callWith(const base::Context& ctx, std::string_view method, std::string_view path,
                                    const std::optional<Query>& query, bool needsToken,
                                    const std::optional<base::Json>& body, const Decoder* decode) const {
  TRY(req, newRequest(ctx, method, path, query, needsToken, body));
  std::shared_ptr<HttpClient> http = HTTP ? HTTP : defaultAPIClient();
  auto resp = fetch(*http, req, kMaxAPIBody);
  if (!resp) return base::fail(unreachable(0, "Velkran ist nicht erreichbar: " + resp.error().message()));
  if (resp->ReadError)
    return base::fail(unreachable(resp->Status, "Antwort unvollständig: " + resp->ReadError->message()));
  if (resp->Status == 204) return {};
  if (resp->Status < 200 || resp->Status >= 300) return base::fail(errorFromResponse(*resp, resp->Body));
  if (!decode) return {};

  auto invalid = [&] { return base::fail(unreachable(resp->Status, "Velkran hat keine gültige Antwort geschickt.")); };
  std::string_view text = base::trimSpace(resp->Body);
  if (text.empty() || text.front() != '{') return invalid();
  auto json = base::parseJson(text);
  if (!json) return invalid();
  if (!(*decode)(*json)) return invalid();
  return {};
}

base::Error errorFromResponse(const ResponseHead& resp, std::string_view body) {
  base::ApiError e{resp.Status, std::string(toWire(ApiCode::unreachable)), fmt::format("Velkran antwortet mit HTTP {}.", resp.Status), {}};
  if (auto ra = resp.Header.get("Retry-After")) e.RetryAfter = retryAfter(*ra);
  // Server errors carry proxy and gateway pages more often than service errors;
  // only 507 is known to come from the service itself.
  if (resp.Status < 500 || resp.Status == 507) {
    ErrorBody eb;
    if (base::decodeText(body, eb) && !eb.Error.empty()) {
      e.Code = eb.Error;
      e.Message = eb.Message;
    }
  }
  return base::Error::api(std::move(e));
}

}  // namespace service
