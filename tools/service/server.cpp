#include "server.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "base/state_file.h"
#include "base/text.h"
#include "base/version.h"
#include "crypto.h"
#include "install/managed.h"
#include "pages.h"

namespace stand_in {

namespace {

using Json = base::Json;

constexpr const char* kNotSignedIn = "Dieses Gerät ist nicht angemeldet. Bitte melde dich an.";
constexpr size_t kMaxPendingCodes = 200;
constexpr int kCodesPerMinute = 60;
constexpr size_t kMaxFormTokens = 1000;

void reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(base::dumpCompact(body), "application/json; charset=utf-8");
}

void error(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  reply(res, status, Json{{"error", code}, {"message", message}});
}

// The request body as a JSON object whose values are all texts; none (and a 400
// written) otherwise.
std::optional<Json> bodyObject(const httplib::Request& req, httplib::Response& res) {
  auto j = base::parseJson(req.body);
  bool ok = j && j->is_object();
  if (ok)
    for (const auto& [k, v] : j->items()) ok = ok && v.is_string();
  if (!ok) {
    error(res, 400, "bad_request", "Die Anfrage ist kein JSON-Objekt mit Texten.");
    return std::nullopt;
  }
  return *j;
}

std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? std::string() : it->get<std::string>();
}

std::string bearer(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  if (h.size() > 7 && base::toLowerASCII(h.substr(0, 7)) == "bearer ") return std::string(base::trimSpace(h.substr(7)));
  return {};
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// "ABCD-EFGH" from letters that cannot be mistaken for one another.
std::string newUserCode() {
  static const std::string letters = "BCDFGHJKLMNPQRSTVWXZ";
  std::string raw = tools::randomToken(16), out;
  for (size_t i = 0; out.size() < 9; i++) {
    if (out.size() == 4) out += '-';
    out += letters[static_cast<unsigned char>(raw[i]) % letters.size()];
  }
  return out;
}

std::string normalizeUserCode(std::string_view typed) {
  std::string out;
  for (char c : typed)
    if (c != '-' && c != ' ') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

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

std::string StandIn::newFormToken() {
  const auto now = Clock::now();
  std::string token = tools::randomToken(24);
  std::lock_guard lk(mu_);
  std::erase_if(formTokens_, [&](const auto& kv) { return kv.second <= now; });
  // Many open forms: the oldest go first.
  while (formTokens_.size() >= kMaxFormTokens) {
    auto oldest = std::min_element(formTokens_.begin(), formTokens_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    formTokens_.erase(oldest);
  }
  formTokens_[token] = now + std::chrono::seconds(std::max(opt_.CodeSeconds, 60));
  return token;
}

bool StandIn::takeFormToken(const std::string& token) {
  std::lock_guard lk(mu_);
  auto it = formTokens_.find(token);
  if (token.empty() || it == formTokens_.end()) return false;
  const bool fresh = Clock::now() < it->second;
  formTokens_.erase(it);
  return fresh;
}

base::Result<int> StandIn::start() {
  TRY_VOID(base::makeDirs(opt_.StateDir, 0700));
  {
    std::lock_guard lk(mu_);
    auto text = base::readFile(opt_.StateDir / "devices.json", 16 << 20);
    if (text) {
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
  if (port_ <= 0)
    return base::fail("127.0.0.1:" + std::to_string(opt_.Port) + " ist nicht frei (läuft der Dienst schon?)");
  ControlFile cf{port_, controlToken_};
  TRY_VOID(base::writeJSON(controlPath(opt_.StateDir), cf, 0600));
  return port_;
}

void StandIn::run() {
  server_.listen_after_bind();
  std::error_code ec;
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
    std::printf("%s %s %d%s\n", req.method.c_str(), req.path.c_str(), res.status, extra.c_str());
    std::fflush(stdout);
  });
}

// ----- sign-in -----

void StandIn::pruneLocked(Clock::time_point now) {
  std::erase_if(codes_, [&](const auto& kv) { return kv.second.Expires + std::chrono::minutes(5) < now; });
  std::erase_if(recentCodes_, [&](auto t) { return t + std::chrono::minutes(1) < now; });
}

void StandIn::deviceCode(const httplib::Request& req, httplib::Response& res) {
  auto body = bodyObject(req, res);
  if (!body) return;
  const std::string product = text(*body, "product");
  if (product.empty()) return error(res, 400, "bad_request", "Das Produkt fehlt.");
  const auto now = Clock::now();
  PendingCode c;
  {
    std::lock_guard lk(mu_);
    pruneLocked(now);
    if (recentCodes_.size() >= kCodesPerMinute || codes_.size() >= kMaxPendingCodes) {
      res.set_header("Retry-After", "60");
      return error(res, 429, "rate_limited", "Zu viele Anmeldeversuche. Bitte warte eine Minute.");
    }
    recentCodes_.push_back(now);
    c.DeviceCode = tools::randomToken(32);
    do c.UserCode = newUserCode();
    while (findUserCodeLocked(c.UserCode));
    c.Product = product;
    c.DeviceName = std::string(base::firstRunes(text(*body, "device_name"), 40));
    c.ClientVersion = text(*body, "client_version");
    c.Issued = now;
    c.Expires = now + std::chrono::seconds(opt_.CodeSeconds);
    c.Interval = opt_.Interval;
    codes_[c.DeviceCode] = c;
  }
  const std::string uri = origin() + "/aktivieren";
  reply(res, 200,
        Json{{"device_code", c.DeviceCode},
             {"user_code", c.UserCode},
             {"verification_uri", uri},
             {"verification_uri_complete", uri + "?code=" + c.UserCode},
             {"expires_in", opt_.CodeSeconds},
             {"interval", c.Interval}});
}

void StandIn::deviceToken(const httplib::Request& req, httplib::Response& res) {
  auto body = bodyObject(req, res);
  if (!body) return;
  const std::string deviceCode = text(*body, "device_code");
  const auto now = Clock::now();
  std::lock_guard lk(mu_);
  auto it = codes_.find(deviceCode);
  if (deviceCode.empty() || it == codes_.end())
    return error(res, 400, "expired_token", "Der Code ist abgelaufen oder unbekannt.");
  PendingCode& c = it->second;
  if (now >= c.Expires) {
    codes_.erase(it);
    return error(res, 400, "expired_token", "Der Code ist abgelaufen.");
  }
  // Polls closer together than the announced interval slow the device down.
  const bool early = c.Polled && now - c.LastPoll < std::chrono::seconds(c.Interval);
  c.Polled = true;
  c.LastPoll = now;
  if (early) {
    c.Interval = std::min(c.Interval + 5, 60);
    return error(res, 400, "slow_down", "Bitte frage seltener nach.");
  }
  if (c.State == CodeState::pending && opt_.AutoConfirm >= 0 && now - c.Issued >= std::chrono::seconds(opt_.AutoConfirm))
    c.State = CodeState::confirmed;
  if (c.State == CodeState::denied) {
    codes_.erase(it);
    return error(res, 403, "access_denied", "Die Anmeldung wurde abgelehnt.");
  }
  if (c.State == CodeState::pending)
    return error(res, 400, "authorization_pending", "Die Anmeldung ist noch nicht bestätigt.");

  const std::string token = tools::randomToken(32);
  Device d{.DeviceID = "geraet-" + tools::randomToken(9),
           .AccountID = cat_.Player.ID,
           .Name = c.DeviceName,
           .Product = c.Product,
           .Since = unixNow()};
  devices_[tools::sha256Hex(token)] = d;
  codes_.erase(it);  // a code signs in one device, once
  if (auto s = saveDevicesLocked(); !s)
    std::fprintf(stderr, "velkran-service: Geräte nicht gespeichert: %s\n", s.error().message().c_str());
  reply(res, 200,
        Json{{"device_token", token},
             {"device_id", d.DeviceID},
             {"account", Json{{"id", cat_.Player.ID}, {"name", cat_.Player.Name}}}});
}

base::Result<void> StandIn::saveDevicesLocked() {
  return base::writeJSON(opt_.StateDir / "devices.json", devices_, 0600);
}

std::pair<std::optional<Device>, bool> StandIn::caller(const httplib::Request& req, httplib::Response& res,
                                                       bool required) {
  const std::string token = bearer(req);
  if (token.empty()) {
    if (required) error(res, 401, "unauthorized", kNotSignedIn);
    return {std::nullopt, !required};
  }
  std::lock_guard lk(mu_);
  auto it = devices_.find(tools::sha256Hex(token));
  if (it == devices_.end()) {
    error(res, 401, "unauthorized", kNotSignedIn);
    return {std::nullopt, false};
  }
  return {it->second, true};
}

void StandIn::logout(const httplib::Request& req, httplib::Response& res) {
  auto [who, ok] = caller(req, res, true);
  if (!ok) return;
  std::lock_guard lk(mu_);
  devices_.erase(tools::sha256Hex(bearer(req)));
  if (auto s = saveDevicesLocked(); !s)
    std::fprintf(stderr, "velkran-service: Geräte nicht gespeichert: %s\n", s.error().message().c_str());
  res.status = 204;
}

// ----- catalogue -----

bool StandIn::offered(const GameEntry& g, const ReleaseEntry& r, const std::string& platform) const {
  if (!r.Files.contains(platform)) return false;
  if (!r.Hidden) return true;
  if (opt_.PublishAfter >= 0 && Clock::now() - started_ >= std::chrono::seconds(opt_.PublishAfter)) return true;
  std::lock_guard lk(mu_);
  return published_.contains({g.Product, r.Version});
}

const ReleaseEntry* StandIn::latest(const GameEntry& g, const std::string& platform, const std::string& channel) const {
  const ReleaseEntry* best = nullptr;
  for (const auto& r : g.Releases) {
    if (channel == "stable" && r.Channel != "stable") continue;
    if (!offered(g, r, platform)) continue;
    if (!best || base::CompareVersions(r.Version, best->Version) > 0) best = &r;
  }
  return best;
}

Json StandIn::releaseJson(const GameEntry& g, const ReleaseEntry& r, const std::string& platform,
                          bool withPlatform) const {
  const tools::ReleaseFile& f = r.Files.at(platform);
  int64_t published = r.Published;
  {
    std::lock_guard lk(mu_);
    if (auto it = publishedAt_.find(g.Product + " " + r.Version); it != publishedAt_.end()) published = it->second;
  }
  Json out{{"version", r.Version}, {"channel", r.Channel}, {"published", published}, {"required", r.Required},
           {"notes", r.Notes}};
  if (withPlatform) out["platform"] = platform;
  out["file"] = f.File;
  out["size"] = f.Size;
  out["sha256"] = f.SHA256;
  out["kid"] = f.Kid;
  out["signature"] = f.Signature;
  out["download_url"] = "";
  if (withPlatform) {
    Json files = Json::array();
    for (const auto& [p, v] : r.Files)
      files.push_back(Json{{"platform", p}, {"file", v.File}, {"size", v.Size}, {"sha256", v.SHA256},
                           {"kid", v.Kid}, {"signature", v.Signature}, {"download_url", ""}});
    out["files"] = files;
  }
  return out;
}

Json StandIn::gameJson(const GameEntry& g, const std::optional<Device>& who, const std::string& platform,
                       const std::string& channel) const {
  Json out{{"id", g.ID},         {"product", g.Product}, {"title", g.Title},   {"code", g.Code},
           {"pitch", g.Pitch},   {"colors", g.Colors},   {"cover", g.Cover},   {"price", g.Price},
           {"currency", g.Currency}, {"shop_url", g.ShopURL}};
  out["owns"] = who ? Json(g.Owned) : Json(nullptr);
  const ReleaseEntry* r = latest(g, platform, channel);
  out["latest"] = r ? releaseJson(g, *r, platform, true) : Json(nullptr);
  return out;
}

namespace {

// The channel of a request: "stable", or "" for every channel ("beta" counts as
// that too); false for anything else.
bool channelOf(const httplib::Request& req, std::string& channel) {
  channel = req.get_param_value("channel");
  if (channel == "beta") channel.clear();
  return channel.empty() || channel == "stable";
}

std::string platformOf(const httplib::Request& req) {
  std::string p = req.get_param_value("platform");
  return p.empty() ? "windows" : p;
}

}  // namespace

void StandIn::games(const httplib::Request& req, httplib::Response& res) {
  auto [who, ok] = caller(req, res, false);
  if (!ok) return;
  std::string channel;
  if (!channelOf(req, channel)) return error(res, 400, "bad_request", "Unbekannter Kanal.");
  const std::string platform = platformOf(req);
  Json list = Json::array();
  for (const auto& g : cat_.Games) list.push_back(gameJson(g, who, platform, channel));
  Json account = who ? Json{{"id", cat_.Player.ID}, {"name", cat_.Player.Name}} : Json(nullptr);
  reply(res, 200, Json{{"games", list}, {"account", account}, {"library_url", cat_.LibraryURL}});
}

void StandIn::update(const httplib::Request& req, httplib::Response& res) {
  auto [who, ok] = caller(req, res, false);
  if (!ok) return;
  std::string channel;
  if (!channelOf(req, channel)) return error(res, 400, "bad_request", "Unbekannter Kanal.");
  const std::string product = req.get_param_value("product"), version = req.get_param_value("version");
  const GameEntry* g = cat_.game(product);
  if (!g) return error(res, 404, "not_found", "Dieses Spiel kennt Velkran nicht.");
  if (!base::validVersion(version)) return error(res, 400, "bad_request", "Die Version ist ungültig.");
  const std::string platform = platformOf(req);
  const ReleaseEntry* newest = latest(*g, platform, channel);
  bool required = false;
  // Mandatory when any release between the sent version and the newest one says so.
  if (newest)
    for (const auto& r : g->Releases)
      if (r.Required && offered(*g, r, platform) && (channel.empty() || r.Channel == "stable") &&
          base::CompareVersions(r.Version, version) > 0 && base::CompareVersions(r.Version, newest->Version) <= 0)
        required = true;
  const bool newer = newest && base::CompareVersions(newest->Version, version) > 0;
  reply(res, 200,
        Json{{"current", version},
             {"update", newer},
             {"required", newer && required},
             {"owns", who ? Json(g->Owned) : Json(nullptr)},
             {"latest", newest ? releaseJson(*g, *newest, platform, false) : Json(nullptr)},
             {"download_page", g->ShopURL}});
}

void StandIn::handoff(const httplib::Request& req, httplib::Response& res) {
  auto [who, ok] = caller(req, res, true);
  if (!ok) return;
  auto body = bodyObject(req, res);
  if (!body) return;
  const GameEntry* g = cat_.game(text(*body, "product"));
  if (!g) return error(res, 404, "not_found", "Dieses Spiel kennt Velkran nicht.");
  if (!g->Owned) return error(res, 403, "not_owned", "Dieses Spiel gehört nicht zu deinem Konto.");
  reply(res, 200,
        Json{{"handoff_code", tools::randomToken(32)},
             {"expires_in", 120},
             {"product", g->Product},
             {"account", Json{{"id", cat_.Player.ID}, {"name", cat_.Player.Name}}}});
}

// ----- packages -----

void StandIn::download(const httplib::Request& req, httplib::Response& res) {
  // The server library would cut the body to a Range on its own; this handler
  // answers ranges itself, so the library must not apply them a second time.
  const_cast<httplib::Request&>(req).ranges.clear();
  auto [who, ok] = caller(req, res, true);
  if (!ok) return;
  const GameEntry* g = cat_.game(req.get_param_value("product"));
  if (!g) return error(res, 404, "not_found", "Dieses Spiel kennt Velkran nicht.");
  if (!g->Owned) return error(res, 403, "not_owned", "Dieses Spiel gehört nicht zu deinem Konto.");
  const std::string version = req.get_param_value("version"), platform = platformOf(req);
  const ReleaseEntry* rel = nullptr;
  for (const auto& r : g->Releases)
    if (r.Version == version && offered(*g, r, platform)) rel = &r;
  if (!rel) return error(res, 404, "not_found", "Diese Version gibt es für " + platform + " nicht.");
  const tools::ReleaseFile& f = rel->Files.at(platform);
  const fs::path path = cat_.PackageDir / f.File;
  const int64_t size = f.Size;

  // "bytes=N-" or "bytes=N-M"; anything else (several ranges, suffix ranges,
  // garbage) is ignored and the whole file is sent.
  int64_t from = 0, to = size - 1;
  bool ranged = false;
  if (std::string range = req.get_header_value("Range"); range.starts_with("bytes=")) {
    std::string spec = range.substr(6);
    auto dash = spec.find('-');
    if (dash != std::string::npos && dash > 0 && spec.find(',') == std::string::npos &&
        std::all_of(spec.begin(), spec.begin() + dash, ::isdigit) &&
        std::all_of(spec.begin() + dash + 1, spec.end(), ::isdigit) && dash <= 18 && spec.size() - dash - 1 <= 18) {
      from = std::stoll(spec.substr(0, dash));
      if (dash + 1 < spec.size()) to = std::min<int64_t>(to, std::stoll(spec.substr(dash + 1)));
      ranged = true;
      if (from >= size || to < from) {
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return error(res, 416, "range_not_satisfiable", "Dieser Bereich liegt außerhalb des Pakets.");
      }
    }
  }
  auto file = std::shared_ptr<std::FILE>(std::fopen(path.c_str(), "rb"), [](std::FILE* fp) {
    if (fp) std::fclose(fp);
  });
  if (!file) return error(res, 500, "internal", "Das Paket ist beim Dienst nicht lesbar.");
  res.status = ranged ? 206 : 200;
  if (ranged)
    res.set_header("Content-Range",
                   "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(size));
  res.set_header("Accept-Ranges", "bytes");
  const int64_t length = to - from + 1;
  const int64_t rate = opt_.RateKiB * 1024;
  res.set_content_provider(
      static_cast<size_t>(length), "application/octet-stream",
      [file, from, rate](size_t offset, size_t want, httplib::DataSink& sink) {
        char buf[64 * 1024];
        size_t n = std::min(want, sizeof buf);
        if (rate > 0) {
          n = std::min<size_t>(n, static_cast<size_t>(std::max<int64_t>(rate / 10, 1024)));
          std::this_thread::sleep_for(std::chrono::milliseconds(1000 * static_cast<int64_t>(n) / rate));
        }
        if (std::fseek(file.get(), static_cast<long>(from + static_cast<int64_t>(offset)), SEEK_SET) != 0) return false;
        size_t got = std::fread(buf, 1, n, file.get());
        if (got == 0) return false;
        return sink.write(buf, got);
      });
}

// ----- browser pages and control -----

StandIn::PendingCode* StandIn::findUserCodeLocked(const std::string& typed) {
  const std::string want = normalizeUserCode(typed);
  if (want.empty()) return nullptr;
  for (auto& [k, c] : codes_)
    if (normalizeUserCode(c.UserCode) == want) return &c;
  return nullptr;
}

bool StandIn::settleLocked(const std::string& typed, bool confirm) {
  PendingCode* c = findUserCodeLocked(typed);
  if (!c || c->State != CodeState::pending || Clock::now() >= c->Expires) return false;
  c->State = confirm ? CodeState::confirmed : CodeState::denied;
  return true;
}

void StandIn::confirmPage(const httplib::Request& req, httplib::Response& res) {
  const std::string code = req.get_param_value("code");
  std::string device;
  {
    std::lock_guard lk(mu_);
    if (PendingCode* c = findUserCodeLocked(code); c && c->State == CodeState::pending)
      device = c->DeviceName.empty() ? c->Product : c->DeviceName;
  }
  res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
  res.set_content(confirmForm(code, device, cat_.Player.Name, newFormToken()), "text/html; charset=utf-8");
}

void StandIn::confirmSubmit(const httplib::Request& req, httplib::Response& res) {
  const std::string code = req.get_param_value("code");
  const bool confirm = req.get_param_value("aktion") != "ablehnen";
  res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
  // Only an answer to a form this service handed out counts: a page elsewhere
  // cannot read the form, so it cannot send its token.
  if (!takeFormToken(req.get_param_value(kFormTokenField))) {
    res.status = 403;
    res.set_content(page("Formular abgelaufen",
                         "<p>Dieses Formular ist abgelaufen oder kam nicht von dieser Seite. Nichts wurde "
                         "geändert.</p><p><a href=\"/aktivieren\">Code erneut eingeben</a></p>"),
                    "text/html; charset=utf-8");
    return;
  }
  bool done;
  {
    std::lock_guard lk(mu_);
    done = settleLocked(code, confirm);
  }
  if (!done) {
    res.status = 404;
    res.set_content(page("Code unbekannt",
                         "<p>Den Code <b>" + escapeHTML(code) +
                             "</b> gibt es nicht, oder er ist abgelaufen. Starte die Anmeldung in der App neu.</p>"
                             "<p><a href=\"/aktivieren\">Anderen Code eingeben</a></p>"),
                    "text/html; charset=utf-8");
    return;
  }
  res.set_content(confirm ? page("Gerät angemeldet",
                                 "<p>Das Gerät ist jetzt mit dem Konto <b>" + escapeHTML(cat_.Player.Name) +
                                     "</b> verbunden. Du kannst dieses Fenster schließen.</p>")
                          : page("Anmeldung abgelehnt", "<p>Das Gerät wurde nicht angemeldet.</p>"),
                  "text/html; charset=utf-8");
}

namespace {
bool controlAllowed(const httplib::Request& req, const std::string& token) {
  const std::string got = bearer(req);
  return !got.empty() && tools::sha256Hex(got) == tools::sha256Hex(token);
}
}  // namespace

void StandIn::controlConfirm(const httplib::Request& req, httplib::Response& res) {
  if (!controlAllowed(req, controlToken_)) return error(res, 401, "unauthorized", "Steuerung nur mit dem Schlüssel des Dienstes.");
  auto body = bodyObject(req, res);
  if (!body) return;
  std::string code = text(*body, "user_code");
  const bool confirm = text(*body, "action") != "deny";
  std::lock_guard lk(mu_);
  if (code.empty()) {
    // Without a code: the one pending code, if there is exactly one.
    std::vector<std::string> pending;
    for (const auto& [k, c] : codes_)
      if (c.State == CodeState::pending && Clock::now() < c.Expires) pending.push_back(c.UserCode);
    if (pending.size() != 1)
      return error(res, 409, "ambiguous",
                   pending.empty() ? "Keine Anmeldung wartet." : "Mehrere Anmeldungen warten – bitte den Code angeben.");
    code = pending.front();
  }
  PendingCode* c = findUserCodeLocked(code);
  if (!c || !settleLocked(code, confirm))
    return error(res, 404, "not_found", "Den Code " + code + " gibt es nicht, oder er ist abgelaufen.");
  reply(res, 200, Json{{"user_code", c->UserCode}, {"confirmed", confirm}});
}

void StandIn::controlPublish(const httplib::Request& req, httplib::Response& res) {
  if (!controlAllowed(req, controlToken_)) return error(res, 401, "unauthorized", "Steuerung nur mit dem Schlüssel des Dienstes.");
  auto body = bodyObject(req, res);
  if (!body) return;
  const std::string product = text(*body, "product"), version = text(*body, "version");
  const GameEntry* g = cat_.game(product);
  const ReleaseEntry* rel = nullptr;
  if (g)
    for (const auto& r : g->Releases)
      if (r.Version == version) rel = &r;
  if (!rel) return error(res, 404, "not_found", "Im Katalog gibt es " + product + " " + version + " nicht.");
  std::lock_guard lk(mu_);
  if (published_.insert({product, version}).second) publishedAt_[product + " " + version] = unixNow();
  reply(res, 200, Json{{"product", product}, {"version", version}, {"published", true}});
}

}  // namespace stand_in
