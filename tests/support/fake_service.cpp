/*
 * Provides two HTTP servers for tests, each running on its own thread. FakeService puts an HTTP
 * library behind one catch-all route: dispatch records the request and runs the handler registered
 * for its method and path, and the static builders make such handlers. RawServer accepts plain
 * sockets itself and sends bytes, stays silent, or hands the connection to a script, for answers
 * that a library would not produce. FakeService guards its handlers, records and release flag with
 * one mutex; RawServer is ended through a wake socket.
 */
#include "support/fake_service.h"

#include <cerrno>
#include <stdexcept>

#include "support/sockets.h"

namespace testsupport {

namespace {
// Matches each path, so the library does no routing of its own and tests can add handlers while
// the server runs.
const char* kAll = R"(/.*)";
}

FakeService::FakeService(const std::string& host) {
  auto h = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  server_.Get(kAll, h);
  server_.Post(kAll, h);
  server_.Put(kAll, h);
  server_.Delete(kAll, h);
  server_.Patch(kAll, h);
  server_.Options(kAll, h);
  // Short read time-out so that a test's stopped client does not hold a worker.
  server_.set_read_timeout(5, 0);
  // Binds on the caller's thread, so the port is known and a failure can be thrown before the
  // server thread starts.
  port_ = server_.bind_to_any_port(host);
  if (port_ <= 0) throw std::runtime_error("fake service: cannot bind " + host);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // listen_after_bind() sets the running flag only once it has started.
  for (int i = 0; !server_.is_running(); i++) {
    // Gives up after 5000 waits of at least a millisecond. The destructor does not run for a
    // constructor that throws, and a std::thread destroyed while joinable ends the program, hence
    // the join here.
    if (i == 5000) {
      server_.stop();
      thread_.join();
      throw std::runtime_error("fake service: server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Stalled handlers are released first: each occupies a worker, and the server thread cannot finish
// while they wait.
FakeService::~FakeService() {
  releaseStalled();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeService::base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

std::string FakeService::url(std::string_view path) const { return base() + "/" + std::string(path); }

// A path without a leading slash is taken relative to /v1, as in url: "GET" and "games" give "GET
// /v1/games", while "/x" stays "/x". Registration and dispatch both go through here, so their keys
// agree.
std::string FakeService::key(std::string_view method, std::string_view path) const {
  std::string p(path);
  if (!p.starts_with("/")) p = "/v1/" + p;
  return std::string(method) + " " + p;
}

// A second call for the same method and path replaces the handler, which lets a test change the
// answer midway.
void FakeService::on(std::string method, std::string path, Handler h) {
  std::lock_guard lk(mu_);
  handlers_[key(method, path)] = std::move(h);
}

// Returns a copy made under the lock, so the caller can walk it while further requests arrive.
std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

// Counts requests of any method for exactly this path, including those that found no handler.
size_t FakeService::count(std::string_view path) const {
  std::string p(path);
  if (!p.starts_with("/")) p = "/v1/" + p;
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& r : requests_)
    if (r.Path == p) n++;
  return n;
}

void FakeService::dispatch(const httplib::Request& req, httplib::Response& res) {
  Handler h;
  {
    // The lock covers only the record and the lookup. The handler is copied and called after the
    // lock is gone, because stall takes the same mutex and a slow handler would hold up the other
    // requests.
    std::lock_guard lk(mu_);
    RecordedRequest r{req.method, req.path, req.target.empty() ? req.path : req.target, req.body, req.headers};
    requests_.push_back(std::move(r));
    auto it = handlers_.find(key(req.method, req.path));
    if (it != handlers_.end()) h = it->second;
  }
  if (!h) {
    res.status = 404;
    return;
  }
  h(req, res);
}

FakeService::Handler FakeService::json(int status, std::string body) {
  return reply(status, std::move(body), {}, "application/json");
}

FakeService::Handler FakeService::reply(int status, std::string body,
                                        std::vector<std::pair<std::string, std::string>> headers,
                                        std::string contentType) {
  // Captures by value: the handler runs long after the arguments of reply are gone, and may run
  // more than once.
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    for (const auto& [k, v] : headers) res.set_header(k, v);
    res.set_content(body, contentType.c_str());
  };
}

FakeService::Handler FakeService::package(std::function<std::shared_ptr<const std::string>()> source) {
  return [source = std::move(source)](const httplib::Request& req, httplib::Response& res) {
    // Asked anew for each request, so a test can change the package between two downloads; the
    // shared pointer keeps the bytes alive while they are copied into the answer.
    auto data = source();
    auto start = takeRange(req);
    if (!data) {
      res.status = 404;
      return;
    }
    // For 100 bytes and "bytes=40-" the answer is 206 with "bytes 40-99/100" and the last 60
    // bytes.
    if (start) answerPart(res, *start, static_cast<int64_t>(data->size()));
    res.set_content(data->substr(static_cast<size_t>(start.value_or(0))), "application/octet-stream");
  };
}

std::optional<int64_t> takeRange(const httplib::Request& req) {
  // The library would otherwise apply the parsed range to the body itself, on top of the cut the
  // handler makes.
  const_cast<httplib::Request&>(req).ranges.clear();
  std::string range = req.get_header_value("Range");
  if (!range.starts_with("bytes=")) return std::nullopt;
  // Reads the first number only: stoll stops at the dash, and an end position is ignored.
  return std::stoll(range.substr(6));
}

void answerPart(httplib::Response& res, int64_t start, int64_t size) {
  res.status = 206;
  // The last position in Content-Range is inclusive, hence size - 1. The body is left to the
  // caller.
  res.set_header("Content-Range",
                 "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
}

// Announces contentLength bytes but sends only prefix. With a prefix of 10 and a length of 100 the
// client gets 10 bytes and then a closed connection.
FakeService::Handler FakeService::truncated(int status, std::string prefix, size_t contentLength) {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content_provider(contentLength, "application/octet-stream",
                             [prefix](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset < prefix.size()) sink.write(prefix.data() + offset, prefix.size() - offset);
                               return false;  // drops the connection
                             });
  };
}

FakeService::Handler FakeService::stall() {
  return [this](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lk(mu_);
    // Nothing here sets the flag back, so after releaseStalled later calls answer 503 at once.
    released_cv_.wait(lk, [this] { return released_; });
    res.status = 503;
  };
}

void FakeService::releaseStalled() {
  {
    // Changed under the lock so that a handler between testing the flag and going to sleep cannot
    // miss the notification.
    std::lock_guard lk(mu_);
    released_ = true;
  }
  released_cv_.notify_all();
}

// ---------------------------------------------------------------------------

std::string RawConn::path() const {
  // Takes the text between the first space and the next space, question mark or line end: "GET
  // /v1/games?x=1 HTTP/1.1" gives "/v1/games".
  auto sp = request_.find(' ');
  if (sp == std::string::npos) return "";
  auto end = request_.find_first_of(" ?\r\n", sp + 1);
  return request_.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
}

std::string RawConn::header(std::string_view name) const {
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // The colon is part of the comparison, so "Content" does not match "Content-Length". Letter case
  // is ignored, and a missing header gives the same empty string as an empty one.
  std::string want = lower(std::string(name)) + ":";
  size_t pos = request_.find("\r\n");
  while (pos != std::string::npos && pos + 2 < request_.size()) {
    size_t end = request_.find("\r\n", pos + 2);
    // pos stands on the line break before the current line; a second break right after it is the
    // blank line that ends the head, so the body is not searched.
    if (end == std::string::npos || end == pos + 2) break;
    std::string line = request_.substr(pos + 2, end - pos - 2);
    if (lower(line.substr(0, want.size())) == want) {
      std::string v = line.substr(want.size());
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
    pos = end;
  }
  return "";
}

bool RawConn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // A socket may take only part of the data, so the rest is offered again until all is sent or
    // the peer is gone.
    long n = sock::send(fd_, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Waits for the byte the destructor sends. Nobody reads that byte, so it stays there and wakes the
// accept loop and each stalled connection alike.
void RawConn::stall() { sock::waitReadable(wakeFd_, -1); }

std::string rawAnswer(int status, std::string_view body, const std::vector<std::string>& headers,
                      std::optional<size_t> contentLength) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
  // contentLength overrides the real size, so a test can announce more or less than it sends.
  out += "Content-Length: " + std::to_string(contentLength.value_or(body.size())) + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

RawServer::RawServer(Script script) : mode_(Mode::script), script_(std::move(script)) { start(); }

RawServer::RawServer(Mode mode, std::string bytes) : mode_(mode), bytes_(std::move(bytes)) { start(); }

void RawServer::start() {
  listenFd_ = sock::listenLoopback(port_);
  if (listenFd_ == sock::kNone) throw std::runtime_error("raw server: socket/bind/listen");
  if (!sock::pair(wakeFd_)) throw std::runtime_error("raw server: wake pair");
  // Started last, because the loop uses the listening socket and the wake pair at once.
  thread_ = std::thread([this] { loop(); });
}

RawServer::~RawServer() {
  char c = 1;
  [[maybe_unused]] auto n = sock::send(wakeFd_[1], &c, 1);
  // The accept thread ends first, since it adds to conns_ and open_. Only then are the scripts
  // joined and the sockets closed, the wake pair last because a stalled script still watches it.
  if (thread_.joinable()) thread_.join();
  for (auto& t : conns_) t.join();
  for (intptr_t fd : open_) sock::close(fd);
  sock::close(listenFd_);
  sock::close(wakeFd_[0]);
  sock::close(wakeFd_[1]);
}

std::string RawServer::base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

void RawServer::loop() {
  for (;;) {
    int ready = sock::waitEither(listenFd_, wakeFd_[0]);
    if (ready != 0) return;  // woken to end, or the wait failed
    intptr_t fd = sock::accept(listenFd_);
    if (fd == sock::kNone) continue;
    accepted_++;
    if (mode_ == Mode::stall) {
      // Kept open without an answer until the destructor closes it.
      open_.push_back(fd);
      continue;
    }
    // Read the request head (best effort, bounded wait) so that the client's
    // send completes before the answer or the close.
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      if (sock::waitReadable(fd, 1000) <= 0) break;
      long n = sock::receive(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (mode_ == Mode::script) {
      // A script's answer may stall: every connection gets a thread of its own.
      conns_.emplace_back([this, fd, got = std::move(got)]() mutable {
        // The request's body too: a close with unread bytes would reset the
        // connection under the answer.
        RawConn c(fd, wakeFd_[0], got);
        size_t head = got.find("\r\n\r\n");
        std::string cl = c.header("Content-Length");
        if (head != std::string::npos && !cl.empty()) {
          // The whole request is the head, its four-byte end mark and the body: a mark at 100 and
          // a length of 20 make 124 bytes. Part of the body may already have come in with the
          // head.
          size_t want = head + 4 + std::stoul(cl);
          char b[4096];
          while (got.size() < want) {
            if (sock::waitReadable(fd, 1000) <= 0) break;
            long n = sock::receive(fd, b, sizeof b);
            if (n <= 0) break;
            got.append(b, static_cast<size_t>(n));
          }
          // Built again because the first c was given the request before the rest of the body was
          // read.
          c = RawConn(fd, wakeFd_[0], got);
        }
        script_(c);
        sock::close(fd);
      });
      continue;
    }
    if (mode_ == Mode::bytes) {
      size_t off = 0;
      while (off < bytes_.size()) {
        long n = sock::send(fd, bytes_.data() + off, bytes_.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
    // Reached after the bytes are sent, and without any answer in the modes not handled above.
    sock::close(fd);
  }
}

}  // namespace testsupport
