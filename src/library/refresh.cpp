// The catalogue: asking the service for the games, now and every few minutes,
// and looking games up in the answer.
#include <filesystem>

#include "base/state_file.h"
#include "base/utf8_path.h"
#include "base/version.h"
#include "library/manager.h"
#include "library/messages.h"
#include "service/api_code.h"

namespace library {

namespace fs = std::filesystem;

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
  if (cfg.RefreshBegins) cfg.RefreshBegins();
  std::string tok;
  bool beta;
  {
    base::Lock lk(mu);
    if (catalogue.refreshing) {
      // The running refresh may have asked before the change: it runs once more.
      if (followUp) catalogue.refreshAgain = true;
      return {};
    }
    catalogue.refreshing = true;
    tok = signIn.saved.Token;
    beta = settings.Beta;
  }
  auto finish = [this](base::Result<void> r) {
    bool again;
    {
      base::Lock lk(mu);
      catalogue.refreshing = false;
      again = std::exchange(catalogue.refreshAgain, false);
    }
    changed();
    if (again) refreshAfterChange(std::chrono::seconds(60));
    if (cfg.RefreshEnds) cfg.RefreshEnds();
    return r;
  };
  std::string channel = beta ? "" : "stable";
  auto resp = appClient(tok).Games(c, cfg.Platform, channel);
  if (!resp) {
    service::ApiCode code = service::codeOf(resp.error());
    if (code == service::ApiCode::unauthorized && !tok.empty()) {
      bool same;
      {
        base::Lock lk(mu);
        same = signIn.saved.Token == tok;
      }
      // Only the session that was refused is dropped; one that replaced it in
      // the meantime stays.
      if (same) {
        {
          base::Lock lk(mu);
          catalogue.refreshing = false;
        }
        dropSession(msg::kSessionDropped);
        return refresh(c, true);
      }
      return finish(base::fail(resp.error()));
    }
    if (code == service::ApiCode::account_banned) {
      bool same;
      {
        base::Lock lk(mu);
        same = signIn.saved.Token == tok;
        if (same) page.tell(userError(resp.error()).message());
      }
      return finish(base::fail(resp.error()));
    }
    {
      base::Lock lk(mu);
      catalogue.online = false;
      page.tell(msg::kOffline, NoticeKind::offline);
    }
    return finish(base::fail(resp.error()));
  }

  auto filtered = filterGames(std::move(resp->Games));
  bool saveSession = false;
  service::Saved copy;
  {
    base::Lock lk(mu);
    if (signIn.saved.Token != tok) {
      // The session changed while the request was under way (sign-out, or a
      // sign-in as someone else): this answer shows the wrong account. The
      // change itself asked for a refresh, which runs after this one.
      lk.unlock();
      return finish({});
    }
    catalogue.games = filtered;
    catalogue.libraryURL = resp->LibraryURL;
    catalogue.online = true;
    catalogue.lastCheck = std::chrono::system_clock::now();
    if (page.noticeKind == NoticeKind::offline) page.tell("");
    if (resp->Acc && !tok.empty() && !resp->Acc->Name.empty() && resp->Acc->Name != signIn.saved.Acc.Name) {
      signIn.saved.Acc.Name = resp->Acc->Name;
      saveSession = true;
    }
    copy = signIn.saved;
  }
  fs::path dir = base::pathFromUtf8(cfg.ConfigDir);
  if (saveSession) (void)service::SaveSession(dir / "session.json", copy);
  (void)base::writeJSON(dir / "games.json", GamesCache{filtered, resp->LibraryURL}, 0600);
  syncInstalls();
  checkRequired(c, tok, channel);
  autoUpdate();
  return finish({});
}

std::vector<service::Game> filterGames(std::vector<service::Game> in) {
  std::vector<service::Game> out;
  for (auto& g : in)
    if (g.Product && validProduct(*g.Product) && !g.Title.empty()) out.push_back(std::move(g));
  return out;
}

const service::Game* findGame(const std::vector<service::Game>& games, const std::string& product) {
  for (const auto& g : games)
    if (g.Product && *g.Product == product) return &g;
  return nullptr;
}

const service::Game* Catalogue::find(const std::string& product) const { return findGame(games, product); }

const service::Game* Manager::gameLocked(const std::string& product) { return catalogue.find(product); }

bool Manager::hasNewer(const service::Game* g, const library::Install* rec) {
  return g && rec && !rec->Version.empty() && g->Latest && !g->Latest->File.empty() &&
         base::CompareVersions(g->Latest->Version, rec->Version) > 0;
}

std::string Manager::ShopURL(const std::string& product) {
  base::Lock lk(mu);
  const service::Game* g = gameLocked(product);
  if (!g || !service::BrowserURL(g->ShopURL)) return "";
  return g->ShopURL;
}

}  // namespace library
