// An in-process stand-in for the service, one per test, on 127.0.0.1 with an
// ephemeral port. Each test registers its own handlers per method and path; the
// service records every request it receives, so tests can also assert that
// nothing was sent.
//
//   testsupport::FakeService svc;
//   svc.on("GET", "games", testsupport::FakeService::json(200, R"({"games":[]})"));
//   service::Client c{.API = svc.base()};
//
// RawServer covers what an HTTP server will not do on request: accept a
// connection and close it, accept and never answer, or send arbitrary bytes;
// with a script, each connection's request is answered byte by byte by a test's
// own function (a lying Content-Length, a stall in the middle of a body).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

namespace testsupport {

struct RecordedRequest {
  std::string Method;
  std::string Path;    // "/v1/games"
  std::string Target;  // path and query exactly as sent: "/v1/games?channel=stable&platform=linux"
  std::string Body;
  httplib::Headers Header;  // names compare case-insensitively
  bool has(const std::string& name) const { return Header.find(name) != Header.end(); }
  std::string header(const std::string& name) const {
    auto it = Header.find(name);
    return it == Header.end() ? std::string() : it->second;
  }
  // The raw query text after "?", empty when none.
  std::string query() const {
    auto q = Target.find('?');
    return q == std::string::npos ? std::string() : Target.substr(q + 1);
  }
};

class FakeService {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Starts listening on host (a loopback address) at a free port at once; the
  // constructor returns when the server is ready.
  explicit FakeService(const std::string& host = "127.0.0.1");
  // Releases stalled handlers, then stops the server and joins its threads.
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/v1", the API base address to give a Client.
  std::string base() const;
  // "http://127.0.0.1:<port>/v1/<path>".
  std::string url(std::string_view path) const;

  // Registers the handler for a method and a path below /v1 ("games",
  // "device/token"); a path beginning with "/" is taken as it stands. A later
  // registration for the same method and path replaces the earlier one. Requests
  // without a handler get 404 and an empty body.
  void on(std::string method, std::string path, Handler h);

  // Every request received so far, in order of arrival (recorded before its
  // handler runs, so stalled requests are included).
  std::vector<RecordedRequest> requests() const;
  // How many requests for this path (below /v1, as for on()) have arrived.
  size_t count(std::string_view path) const;

  // --- ready-made handlers ---

  // Answers with the status and the body as "application/json" (any bytes).
  static Handler json(int status, std::string body);
  // Answers with the status, header fields and body as given.
  static Handler reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {},
                       std::string contentType = "application/octet-stream");
  // Announces contentLength bytes, sends only prefix, then drops the connection.
  static Handler truncated(int status, std::string prefix, size_t contentLength);
  // Serves the bytes that source gives at the time of the request (404 when it gives
  // none), the part from N on where a "Range: bytes=N-" asks for it.
  static Handler package(std::function<std::shared_ptr<const std::string>()> source);
  // Never answers: blocks until releaseStalled() or the end of the service.
  Handler stall();
  void releaseStalled();

 private:
  std::string key(std::string_view method, std::string_view path) const;
  void dispatch(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::map<std::string, Handler> handlers_;
  std::vector<RecordedRequest> requests_;
};

// For handlers that answer a download themselves: the N of the request's
// "Range: bytes=N-", or nothing without one. The server library would apply the range
// on its own; after this call it leaves the request's range to the handler.
std::optional<int64_t> takeRange(const httplib::Request& req);
// Marks the answer as the part of a size-byte whole from start on: 206 and its
// Content-Range.
void answerPart(httplib::Response& res, int64_t start, int64_t size);

// One connection of a scripted RawServer: the request as it came, and the means
// to answer it.
class RawConn {
 public:
  RawConn(intptr_t fd, intptr_t wakeFd, std::string request) : fd_(fd), wakeFd_(wakeFd), request_(std::move(request)) {}
  // The request's head and whatever of its body came with it.
  const std::string& request() const { return request_; }
  // "/v1/games" from the request line, without the query.
  std::string path() const;
  // The value of the first header field of that name (any letter case); empty when none.
  std::string header(std::string_view name) const;
  // Sends the bytes; false once the peer is gone.
  bool send(std::string_view bytes);
  // Holds the connection open without a byte until the server ends.
  void stall();

 private:
  intptr_t fd_, wakeFd_;  // sockets (support/sockets.h)
  std::string request_;
};

// An HTTP/1.1 answer with "Connection: close": the status, the extra header lines
// ("Name: value"), and a Content-Length of the body's size unless one is given.
std::string rawAnswer(int status, std::string_view body, const std::vector<std::string>& headers = {},
                      std::optional<size_t> contentLength = std::nullopt);

// A bare TCP listener on 127.0.0.1 with an ephemeral port.
class RawServer {
 public:
  using Script = std::function<void(RawConn&)>;
  enum class Mode {
    close,  // accept, read the request, close without a byte
    stall,  // accept and never answer until the server ends
    bytes,  // accept, read the request, send the given bytes, close
    script,  // accept, read the request, run the script on a thread of its own, close
  };
  explicit RawServer(Mode mode, std::string bytes = {});
  // Every connection is handed to the script; stalled scripts end with the server.
  explicit RawServer(Script script);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/v1".
  std::string base() const;
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void start();
  void loop();

  Mode mode_;
  std::string bytes_;
  intptr_t listenFd_ = -1;
  intptr_t wakeFd_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> accepted_{0};
  Script script_;
  std::vector<intptr_t> open_;  // stalled connections, closed at the end
  std::vector<std::thread> conns_;  // the scripts' threads
  std::thread thread_;
};

}  // namespace testsupport
