/*
 * Runs the HTTP side of the service on 127.0.0.1. Constructing StandIn registers the handlers;
 * start() then loads the devices, binds the port and writes the control file, and run() serves on
 * that bound port until stop(). A request first passes the Host check, then reaches its route's
 * method, and an answer from 400 up without a body gets one before the logger prints it. Handlers
 * read port_ without a lock, so start() must have finished before run() begins.
 */
#include "server.h"

#include <cstdio>

#include "base/state_file.h"
#include "base/text.h"
#include "crypto.h"
#include "http.h"
#include "pages.h"

namespace stand_in {

fs::path controlPath(const fs::path& stateDir) { return stateDir / "service.json"; }

StandIn::StandIn(Catalog catalog, Options opts) : cat_(std::move(catalog)), opt_(std::move(opts)) {
  if (opt_.StateDir.empty()) opt_.StateDir = opt_.DataDir / ".state";
  controlToken_ = tools::randomToken(32);
  routes();
}

StandIn::~StandIn() { stop(); }

std::string StandIn::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool StandIn::ownHost(std::string_view host) const {
  const std::string h = base::toLowerASCII(host);
  const std::string port = std::to_string(port_);
  for (std::string_view name : {"127.0.0.1", "localhost"}) {
    if (h == std::string(name) + ":" + port) return true;
    // Without a port a client means the default one.
    if (port_ == 80 && h == name) return true;
  }
  return false;
}

base::Result<int> StandIn::start() {
  TRY_VOID(base::makeDirs(opt_.StateDir, 0700));
  {
    base::Lock lk(mu_);
    auto text = base::readFile(opt_.StateDir / "devices.json", 16 << 20);
    if (text) {
      // A damaged file ends the start instead of counting as empty, since the next save writes the
      // whole of devices_ over it.
      if (auto d = base::decodeText(*text, devices_); !d)
        return base::fail("Gerätedatei " + (opt_.StateDir / "devices.json").string() +
                          " ist beschädigt: " + d.error().message());
    } else if (!base::is(text.error(), base::Kind::not_found)) {
      return base::fail(text.error());
    }
  }
  if (opt_.Port == 0) {
    port_ = server_.bind_to_any_port("127.0.0.1");
  } else if (server_.bind_to_port("127.0.0.1", opt_.Port)) {
    port_ = opt_.Port;
  }
  // port_ is still 0 when the fixed port could not be bound, and bind_to_any_port returns a
  // negative value on failure, so one test covers both.
  if (port_ <= 0)
    return base::fail("127.0.0.1:" + std::to_string(opt_.Port) + " ist nicht frei (läuft der Dienst schon?)");
  // Written only after binding: a free port has its number by then, and a second service that
  // fails to bind leaves the running one's control file alone.
  ControlFile cf{port_, controlToken_};
  TRY_VOID(base::writeJSON(controlPath(opt_.StateDir), cf, 0600));
  return port_;
}

void StandIn::run() {
  server_.listen_after_bind();
  std::error_code ec;
  // The error_code overload reports through ec instead of throwing, so a file that cannot be
  // removed does not disturb the shutdown.
  fs::remove(controlPath(opt_.StateDir), ec);
}

void StandIn::stop() { server_.stop(); }

void StandIn::routes() {
  server_.set_payload_max_length(64 * 1024);
  server_.set_read_timeout(10, 0);
  // Only requests meant for this service: a page elsewhere that points its own
  // name at 127.0.0.1 (DNS rebinding) sends that name as Host and is refused.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (ownHost(req.get_header_value("Host"))) return httplib::Server::HandlerResponse::Unhandled;
    if (req.path.starts_with("/v1/") || req.path == "/v1")
      error(res, 421, "wrong_host", "Dieser Dienst antwortet nur unter 127.0.0.1 oder localhost.");
    else {
      res.status = 421;
      res.set_content(page("Falsche Adresse", "<p>Dieser Dienst antwortet nur unter 127.0.0.1 oder localhost.</p>"),
                      "text/html; charset=utf-8");
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  auto bind = [this](auto method) {
    return [this, method](const httplib::Request& req, httplib::Response& res) { (this->*method)(req, res); };
  };
  server_.Post("/v1/device/code", bind(&StandIn::deviceCode));
  server_.Post("/v1/device/token", bind(&StandIn::deviceToken));
  server_.Post("/v1/logout", bind(&StandIn::logout));
  server_.Get("/v1/games", bind(&StandIn::games));
  server_.Get("/v1/update", bind(&StandIn::update));
  server_.Post("/v1/device/handoff", bind(&StandIn::handoff));
  server_.Get("/v1/download", bind(&StandIn::download));
  // The pattern admits no slash in the name and only the one dot before the extension, so a path
  // such as "/cover/../x.svg" finds no route.
  server_.Get(R"(/cover/[a-z0-9-]+\.(svg|png))", bind(&StandIn::cover));
  server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/aktivieren");
  });
  server_.Get("/aktivieren", bind(&StandIn::confirmPage));
  server_.Post("/aktivieren", bind(&StandIn::confirmSubmit));
  server_.Post("/steuerung/bestaetigen", bind(&StandIn::controlConfirm));
  server_.Post("/steuerung/freigeben", bind(&StandIn::controlPublish));

  // Every answer from 400 up gets a body: the API's error body below /v1, a short
  // page elsewhere. Answers that already carry one keep it.
  server_.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    if (req.path.starts_with("/v1/") || req.path == "/v1") {
      if (res.status == 404) error(res, 404, "not_found", "Diese Adresse gibt es bei Velkran nicht.");
      else if (res.status == 413) error(res, 413, "too_large", "Die Anfrage ist zu groß.");
      else error(res, res.status, "bad_request", "Die Anfrage ist ungültig.");
    } else {
      res.set_content(page("Nicht gefunden", "<p>Diese Seite gibt es nicht.</p>"), "text/html; charset=utf-8");
    }
  });
  server_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    error(res, 500, "internal", "Beim Dienst ist etwas schiefgegangen.");
  });
  server_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    if (opt_.Quiet) return;
    std::string extra;
    if (res.status >= 400 && res.get_header_value("Content-Type").starts_with("application/json")) {
      if (auto j = base::parseJson(res.body); j && j->is_object() && j->contains("error"))
        extra = " " + text(*j, "error");
    }
    // req.path leaves out the query, so a user code sent as "?code=" is not printed.
    std::printf("%s %s %d%s\n", req.method.c_str(), req.path.c_str(), res.status, extra.c_str());
    std::fflush(stdout);
  });
}

}  // namespace stand_in
