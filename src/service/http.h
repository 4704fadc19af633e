// The HTTP layer under the service client: a request, the head of an answer, and
// a small client interface that the API calls and the package download share.
// The default implementation is libcurl (http_curl.cpp); tests may supply their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace service {

// Header fields in the order given; names compare case-insensitively.
class Headers {
 public:
  // Replaces every field of that name by one with this value.
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  // The value of the first field of that name.
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A prepared request. The context ends the transfer when it ends.
struct HttpRequest {
  base::Context Ctx;
  std::string Method;  // "GET", "POST", ...
  std::string URL;
  Headers Header;
  std::string Body;  // sent when not empty (or when the method is POST)
};

// Status line and header fields of an answer (of the last answer: redirects are
// never followed, so that is the only one).
struct ResponseHead {
  int Status = 0;
  Headers Header;
};

// Called once when the answer's head has arrived; false aborts the transfer.
using HeadFn = std::function<bool(const ResponseHead&)>;
// Called with each piece of the body as it arrives; false aborts the transfer.
using BodyFn = std::function<bool(std::string_view)>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends the request and streams the answer: onHead first, then onBody for every
  // piece of the body. Returns success when the body ended normally, or when a
  // callback returned false (the caller knows why it stopped). Otherwise the
  // transport's error: the context's own error (Kind canceled or deadline) when
  // the context ended, else a plain error with the transport's text. Whether the
  // failure came before or after the head is known from whether onHead was called.
  [[nodiscard]] virtual base::Result<void> Send(const HttpRequest& req, const HeadFn& onHead,
                                                const BodyFn& onBody) = 0;
};

// An answer read into memory.
struct HttpResponse : ResponseHead {
  std::string Body;
  // Set when the head arrived but reading the body failed; Body holds what came.
  std::optional<base::Error> ReadError;
};

// Sends the request and reads at most maxBody bytes of the body; a longer body is
// cut there without notice (the rest is not read). Fails only when no answer
// arrived at all (the transport's error, see Send).
[[nodiscard]] base::Result<HttpResponse> fetch(HttpClient& http, const HttpRequest& req, size_t maxBody);

// Settings of the libcurl client. A zero duration means "no limit of this kind".
// Every client made here never follows redirects (the redirect answer is the
// answer), verifies certificates and takes its proxy from the environment
// (http_proxy, https_proxy, no_proxy as libcurl reads them).
struct CurlOptions {
  std::chrono::milliseconds Timeout{0};         // whole transfer, head and body
  std::chrono::milliseconds ConnectTimeout{0};  // TCP connect and TLS handshake
  std::chrono::milliseconds HeaderTimeout{0};   // from the request going out to the answer's head
  // After the head: nothing received for this long ends the transfer with an
  // error. Time spent in the body callback (the download limiter holding the
  // transfer back) does not count.
  std::chrono::milliseconds StallTimeout{0};
  std::chrono::seconds KeepAlive{0};            // TCP keep-alive probe interval; 0 leaves it off
  bool HTTP2 = false;                           // use HTTP/2 when the server offers it (TLS)
  size_t BufferSize = 0;                        // libcurl receive buffer; 0 keeps libcurl's default
};

// The API client: 10 seconds for the whole request.
CurlOptions APIClientOptions();
// The download client: 15 s connect and TLS, 30 s for the head, 60 s without data
// after it, keep-alive every 30 s, HTTP/2 when offered, no overall limit.
CurlOptions DownloadClientOptions();

// A libcurl client with these settings. It may be shared between tasks: every
// transfer has its own handles. A transfer ends within a few milliseconds of its
// context ending.
std::shared_ptr<HttpClient> NewCurlClient(CurlOptions opts);

}  // namespace service
