// The one owner of a libcurl URL handle, for parsing and building addresses.
// It lives here and not in base: only the service client speaks libcurl, and
// base must not bring libcurl to everything that links it.
#pragma once

#include <optional>
#include <string>

#include <curl/curl.h>

namespace service {

class CurlUrl {
 public:
  CurlUrl() : h_(curl_url()) {}
  ~CurlUrl() { curl_url_cleanup(h_); }
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  CURLU* get() const { return h_; }
  // The part's text, or nothing when the address has no such part.
  std::optional<std::string> part(CURLUPart which) const {
    char* v = nullptr;
    if (curl_url_get(h_, which, &v, 0) != CURLUE_OK || !v) return std::nullopt;
    std::string out = v;
    curl_free(v);
    return out;
  }

 private:
  CURLU* h_;
};

}  // namespace service
