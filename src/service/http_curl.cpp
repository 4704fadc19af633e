// The libcurl client. Each transfer runs its own multi handle so that the
// transfer's context can interrupt the wait at once: libcurl's progress callback
// is only called about once a second while a connection is idle, far too late
// for a cancel button, so the context's end wakes curl_multi_poll instead.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/os_socket.h"
#include "base/text.h"
#include "service/http.h"

namespace service {

CurlOptions APIClientOptions() {
  CurlOptions o;
  o.Timeout = std::chrono::seconds(10);
  o.HTTP2 = true;
  return o;
}

CurlOptions DownloadClientOptions() {
  CurlOptions o;
  o.ConnectTimeout = std::chrono::seconds(15);
  o.HeaderTimeout = std::chrono::seconds(30);
  // Keep-alive only notices a peer that is gone; a server that stays connected
  // and sends nothing would hold the job worker for ever.
  o.StallTimeout = std::chrono::seconds(60);
  o.KeepAlive = std::chrono::seconds(30);
  o.HTTP2 = true;
  return o;
}

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The redirect policy of every client made here: a redirect is never followed,
// and the redirect answer itself is handed back as the final answer.
void noRedirect(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 0L);
}

struct Transfer {
  const HeadFn* onHead = nullptr;
  const BodyFn* onBody = nullptr;
  ResponseHead head;
  bool headDone = false;
  bool stoppedByCaller = false;  // a callback returned false
  bool requestSent = false;
  base::Clock::time_point sentAt{};
  // When the head or the last piece of the body was taken, after the callback
  // returned: the time a callback spends (the limiter's wait) is not idle time.
  base::Clock::time_point lastData{};
};

// Parses "HTTP/1.1 200 OK" or "HTTP/2 200"; -1 when the line is no status line.
int statusOf(std::string_view line) {
  if (!line.starts_with("HTTP/")) return -1;
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return -1;
  int code = 0, digits = 0;
  for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; i++, digits++)
    code = code * 10 + (line[i] - '0');
  return digits == 3 ? code : -1;
}

bool deliverHead(Transfer& t) {
  t.headDone = true;
  bool go = (*t.onHead)(t.head);
  t.lastData = base::Clock::now();
  if (!go) {
    t.stoppedByCaller = true;
    return false;
  }
  return true;
}

size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t.headDone) return len;  // trailers of a chunked body
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (int code = statusOf(line); code >= 0) {
    // A new head begins (after a 100 Continue, for instance): forget the old one.
    t.head = ResponseHead{code, {}};
    return len;
  }
  if (line.empty()) {
    if (t.head.Status >= 200 && !deliverHead(t)) return 0;
    return len;
  }
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t.head.Header.add(std::string(base::trimSpace(line.substr(0, colon))),
                      std::string(base::trimSpace(line.substr(colon + 1))));
  }
  return len;
}

size_t onBodyData(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t.headDone && !deliverHead(t)) return 0;
  if (len == 0) return 0;
  bool go = (*t.onBody)(std::string_view(data, len));
  t.lastData = base::Clock::now();
  if (!go) {
    t.stoppedByCaller = true;
    return 0;
  }
  return len;
}

// Called once the connection is up, right before the request goes out.
int onRequestReady(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  t.requestSent = true;
  t.sentAt = base::Clock::now();
  return CURL_PREREQFUNC_OK;
}

struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    if (h) curl_easy_cleanup(h);
    curl_slist_free_all(headers);
  }
};

// A transfer's socket is private from its first moment, so that a program
// started during a download does not hold the connection to the service.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* addr) {
  return static_cast<curl_socket_t>(base::openPrivateSocket(addr->family, addr->socktype, addr->protocol));
}

// libcurl opens the pair of sockets that wakes curl_multi_poll without
// close-on-exec, and no option reaches it. It is left so: setting the flag on
// descriptors found in the process would race with the threads that own them.
// Every program we start closes all descriptors above the standard streams, and
// the pair leads nowhere but to this transfer's wait.
struct Multi {
  CURLM* h = curl_multi_init();
  CURL* added = nullptr;
  ~Multi() {
    if (added) curl_multi_remove_handle(h, added);
    curl_multi_cleanup(h);
  }
};

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(CurlOptions o) : opts_(o) { globalInit(); }

  base::Result<void> Send(const HttpRequest& req, const HeadFn& onHead, const BodyFn& onBody) override {
    if (auto e = req.Ctx.err()) return base::fail(*e);
    Easy easy;
    Multi multi;
    if (!easy.h || !multi.h) return base::fail("curl: cannot create a transfer");
    char errbuf[CURL_ERROR_SIZE] = {};
    Transfer t{&onHead, &onBody};
    if (auto r = setup(easy, req, t, errbuf); !r) return r;

    // The context may end on another thread at any time; from then on the poll
    // below returns at once.
    std::atomic<bool> ended{false};
    if (curl_multi_add_handle(multi.h, easy.h) != CURLM_OK) return base::fail("curl: cannot start the transfer");
    multi.added = easy.h;
    base::Registration reg = req.Ctx.onDone([&] {
      ended = true;
      curl_multi_wakeup(multi.h);
    });

    CURLcode done = CURLE_OK;
    bool finished = false;
    std::optional<base::Error> local;
    for (;;) {
      if (ended.load()) break;
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi.h, &running); mc != CURLM_OK) {
        local = base::Error::plain(fmt::format("curl: {}", curl_multi_strerror(mc)));
        break;
      }
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi.h, &queued)) {
        if (m->msg == CURLMSG_DONE) {
          done = m->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      int waitMs = 1000;
      if (opts_.HeaderTimeout.count() > 0 && t.requestSent && !t.headDone) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.sentAt + opts_.HeaderTimeout -
                                                                          base::Clock::now());
        if (left.count() <= 0) {
          local = base::Error::plain("timeout awaiting response headers");
          break;
        }
        waitMs = static_cast<int>(std::min<int64_t>(waitMs, left.count() + 1));
      }
      if (opts_.StallTimeout.count() > 0 && t.headDone) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.lastData + opts_.StallTimeout -
                                                                          base::Clock::now());
        if (left.count() <= 0) {
          local = base::Error::plain(fmt::format("seit {} s kommen keine Daten mehr",
                                                 std::chrono::duration<double>(opts_.StallTimeout).count()));
          break;
        }
        waitMs = static_cast<int>(std::min<int64_t>(waitMs, left.count() + 1));
      }
      if (CURLMcode mc = curl_multi_poll(multi.h, nullptr, 0, waitMs, nullptr); mc != CURLM_OK) {
        local = base::Error::plain(fmt::format("curl: {}", curl_multi_strerror(mc)));
        break;
      }
    }
    // From here on no callback of the context touches the multi handle.
    reg.reset();

    if (t.stoppedByCaller) return {};
    if (auto e = req.Ctx.err()) return base::fail(*e);
    if (local) return base::fail(*local);
    if (!finished) return base::fail("curl: transfer ended without a result");
    if (done != CURLE_OK) {
      std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(done));
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      return base::fail(text);
    }
    if (!t.headDone) {
      // An answer without a body: the head is all there is.
      if (t.head.Status < 200) {
        long code = 0;
        curl_easy_getinfo(easy.h, CURLINFO_RESPONSE_CODE, &code);
        t.head.Status = static_cast<int>(code);
      }
      deliverHead(t);
    }
    return {};
  }

 private:
  base::Result<void> setup(Easy& easy, const HttpRequest& req, Transfer& t, char* errbuf) {
    CURL* h = easy.h;
    curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    noRedirect(h);
    // Bodies are handed over as they come; no transparent decompression, so the
    // bytes counted are the bytes of the file.
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                     opts_.HTTP2 ? long(CURL_HTTP_VERSION_2TLS) : long(CURL_HTTP_VERSION_1_1));
    if (opts_.Timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(opts_.Timeout.count()));
    if (opts_.ConnectTimeout.count() > 0)
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(opts_.ConnectTimeout.count()));
    if (opts_.KeepAlive.count() > 0) {
      curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, long(opts_.KeepAlive.count()));
      curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, long(opts_.KeepAlive.count()));
    }
    if (opts_.BufferSize > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, long(opts_.BufferSize));

    if (req.Method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.Method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (req.Method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
      if (req.Method == "POST" || !req.Body.empty()) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.Body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
      }
    }

    for (const auto& [k, v] : req.Header.all()) {
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      if (line.find_first_of("\r\n") != std::string::npos)
        return base::fail(fmt::format("velkran: ungültiges Kopffeld {}", base::quote(k)));
      easy.headers = curl_slist_append(easy.headers, line.c_str());
    }
    // libcurl would add a form content type to a POST and an "Expect: 100-continue"
    // to large bodies; neither belongs to a request that did not ask for it.
    if (!req.Header.get("Content-Type")) easy.headers = curl_slist_append(easy.headers, "Content-Type:");
    if (!req.Header.get("Expect")) easy.headers = curl_slist_append(easy.headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBodyData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onRequestReady);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    return {};
  }

  CurlOptions opts_;
};

}  // namespace

std::shared_ptr<HttpClient> NewCurlClient(CurlOptions opts) { return std::make_shared<CurlClient>(opts); }

}  // namespace service
