// The catalogue as the service offers it: the game list, the update check and
// the handoff.
#include "base/files.h"
#include "base/version.h"
#include "crypto.h"
#include "http.h"
#include "server.h"

namespace stand_in {

namespace {

using Json = base::Json;

// The channel of a request: "stable", or "" for every channel ("beta" counts as
// that too); false for anything else.
bool channelOf(const httplib::Request& req, std::string& channel) {
  channel = req.get_param_value("channel");
  if (channel == "beta") channel.clear();
  return channel.empty() || channel == "stable";
}

}  // namespace

bool StandIn::offered(const GameEntry& g, const ReleaseEntry& r, const std::string& platform) const {
  if (!r.Files.contains(platform)) return false;
  if (!r.Hidden) return true;
  if (opt_.PublishAfter >= 0 && Clock::now() - started_ >= std::chrono::seconds(opt_.PublishAfter)) return true;
  base::Lock lk(mu_);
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
    base::Lock lk(mu_);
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
  // A cover named by its path alone is one of this service's own.
  const std::string cover = g.Cover.starts_with("/") ? origin() + g.Cover : g.Cover;
  Json out{{"id", g.ID},         {"product", g.Product}, {"title", g.Title},   {"code", g.Code},
           {"pitch", g.Pitch},   {"colors", g.Colors},   {"cover", cover},     {"price", g.Price},
           {"currency", g.Currency}, {"shop_url", g.ShopURL}};
  out["owns"] = who ? Json(g.Owned) : Json(nullptr);
  const ReleaseEntry* r = latest(g, platform, channel);
  out["latest"] = r ? releaseJson(g, *r, platform, true) : Json(nullptr);
  return out;
}

void StandIn::cover(const httplib::Request& req, httplib::Response& res) {
  // The route admits only plain names: nothing here leaves the folder.
  const std::string name = req.path.substr(req.path.rfind('/') + 1);
  auto bytes = base::readPlainFile(opt_.DataDir / "cover" / name, 1 << 20);
  if (!bytes) {
    res.status = 404;
    return;
  }
  res.set_header("Cache-Control", "max-age=3600");
  res.set_content(*bytes, name.ends_with(".svg") ? "image/svg+xml" : "image/png");
}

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

}  // namespace stand_in
