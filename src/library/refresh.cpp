#include <sys/stat.h>

#include "base/state_file.h"
#include "install/installer.h"
#include "install/managed.h"
#include "library/gamefiles.h"
#include "library/manager.h"

namespace library {

namespace fs = std::filesystem;

namespace {
constexpr const char* kOfflineNotice = "Keine Verbindung zu Velkran – installierte Spiele lassen sich trotzdem starten.";
constexpr const char* kDroppedNotice =
    "Die Anmeldung gilt nicht mehr (z. B. im Konto abgemeldet). Bitte melde dich neu an.";
}  // namespace

void Manager::refreshLoop(const base::Context& life) {
  for (;;) {
    {
      auto [c, cancel] = base::withTimeout(life, std::chrono::seconds(120));
      (void)Refresh(c);
      cancel();
    }
    int64_t minutes;
    {
      base::Lock lk(mu);
      minutes = settings.CheckMinutes;
    }
    if (life.waitUntil(Clock::now() + std::chrono::minutes(minutes))) return;
  }
}

base::Result<void> Manager::Refresh(const base::Context& c) { return refresh(c, false); }

void Manager::refreshAfterChange(std::chrono::seconds limit) {
  go([this, limit](const base::Context& life) {
    auto [c, cancel] = base::withTimeout(life, limit);
    (void)refresh(c, true);
    cancel();
  });
}

base::Result<void> Manager::refresh(const base::Context& c, bool followUp) {
  std::string tok;
  bool beta;
  {
    base::Lock lk(mu);
    if (refreshing) {
      // The running refresh may have asked before the change: it runs once more.
      if (followUp) refreshAgain = true;
      return {};
    }
    refreshing = true;
    tok = saved.Token;
    beta = settings.Beta;
  }
  auto finish = [this](base::Result<void> r) {
    bool again;
    {
      base::Lock lk(mu);
      refreshing = false;
      again = std::exchange(refreshAgain, false);
    }
    changed();
    if (again) refreshAfterChange(std::chrono::seconds(60));
    return r;
  };
  std::string channel = beta ? "" : "stable";
  auto resp = appClient(tok).Games(c, cfg.Platform, channel);
  if (!resp) {
    const base::ApiError* api = base::asApi(resp.error());
    std::string code = api ? api->Code : "";
    if (code == "unauthorized" && !tok.empty()) {
      bool same;
      {
        base::Lock lk(mu);
        same = saved.Token == tok;
      }
      // Only the session that was refused is dropped; one that replaced it in
      // the meantime stays.
      if (same) {
        {
          base::Lock lk(mu);
          refreshing = false;
        }
        dropSession(kDroppedNotice);
        return refresh(c, true);
      }
      return finish(base::fail(resp.error()));
    }
    if (code == "account_banned") {
      bool same;
      {
        base::Lock lk(mu);
        same = saved.Token == tok;
        if (same) notice = userError(resp.error()).message();
      }
      return finish(base::fail(resp.error()));
    }
    {
      base::Lock lk(mu);
      online = false;
      notice = kOfflineNotice;
    }
    return finish(base::fail(resp.error()));
  }

  auto filtered = filterGames(std::move(resp->Games));
  bool saveSession = false;
  service::Saved copy;
  {
    base::Lock lk(mu);
    if (saved.Token != tok) {
      // The session changed while the request was under way (sign-out, or a
      // sign-in as someone else): this answer shows the wrong account. The
      // change itself asked for a refresh, which runs after this one.
      lk.unlock();
      return finish({});
    }
    games = filtered;
    libraryURL = resp->LibraryURL;
    online = true;
    lastCheck = std::chrono::system_clock::now();
    if (notice.starts_with("Keine Verbindung")) notice.clear();
    if (resp->Acc && !tok.empty() && !resp->Acc->Name.empty() && resp->Acc->Name != saved.Acc.Name) {
      saved.Acc.Name = resp->Acc->Name;
      saveSession = true;
    }
    copy = saved;
  }
  fs::path dir = cfg.ConfigDir;
  if (saveSession) (void)service::SaveSession(dir / "session.json", copy);
  (void)base::writeJSON(dir / "games.json", GamesCache{filtered, resp->LibraryURL}, 0600);
  syncInstalls();
  checkRequired(c, tok, channel);
  autoUpdate();
  return finish({});
}

void Manager::syncInstalls() {
  std::vector<library::Install> copies;
  {
    base::Lock lk(mu);
    for (const auto& [product, rec] : installs) copies.push_back(rec);
  }
  for (const auto& rec : copies) {
    {
      base::Lock lk(mu);
      // A game that is being removed, or whose record went or changed since the
      // copy, is left alone: its folder may be on its way out, and a marker
      // written now would be left behind in it.
      auto it = installs.find(rec.Product);
      if (it == installs.end() || !(it->second == rec) || removing.contains(rec.Product)) continue;
      reading[rec.Product]++;
    }
    std::string version;
    auto gc = FindGameConfig(rec.Dir, rec.Entries);
    if (gc && gc->Config.Product == rec.Product && std::regex_match(gc->Config.Version, versionPattern())) {
      version = gc->Config.Version;
    } else {
      std::string v = installerFor(rec.Product, rec.Dir).InstalledVersion();
      if (std::regex_match(v, versionPattern())) version = v;
    }
    struct stat st;
    if (::stat(rec.Dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      version.clear();
    } else if (!version.empty() && !install::AppManaged(rec.Dir)) {
      (void)install::WriteAppMarker(rec.Dir, rec.Product);
    }
    {
      base::Lock lk(mu);
      if (--reading[rec.Product] == 0) reading.erase(rec.Product);
      // A record that changed while the disk was read (a job applied a version,
      // the game was adopted anew) is newer than what was read.
      auto it = installs.find(rec.Product);
      if (it != installs.end() && it->second == rec) it->second.Version = version;
    }
    readDone.notifyAll();
  }
}

}  // namespace library
