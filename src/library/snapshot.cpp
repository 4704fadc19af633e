#include <algorithm>

#include "base/text.h"
#include "base/timefmt.h"
#include "base/version.h"
#include "install/managed.h"
#include "library/manager.h"

namespace library {

namespace {
constexpr size_t kNotesLimit = 4000;
// Development builds (the ones with the demo keys) also show covers that the
// local stand-in service serves itself.
constexpr bool kLocalServiceCovers = VELKRAN_LOCAL_SERVICE_COVERS;

// Release notes are cut at the last whole character within the limit, so that
// the page never receives a broken UTF-8 sequence.
std::string cutNotes(const std::string& notes) {
  if (notes.size() <= kNotesLimit) return notes;
  return std::string(base::cutUTF8(notes, kNotesLimit)) + " \u2026";
}
}  // namespace

State Manager::Snapshot() {
  base::Lock lk(mu);
  State st;
  st.InWindow = inWindowLocked(cfg.WallNow());
  st.AppVersion = cfg.AppVersion;
  st.Platform = cfg.Platform;
  st.LoggedIn = !saved.Token.empty();
  st.Online = online;
  st.Notice = notice;
  st.Settings = settings;
  st.PauseReason = holdReasonLocked();
  st.Paused = !st.PauseReason.empty();
  st.LibraryURL = service::BrowserURL(libraryURL) ? libraryURL : "";
  if (st.LoggedIn) st.Account = Account{saved.Acc.ID, saved.Acc.Name};
  if (login) st.Login = *login;
  if (lastCheck) st.LastCheck = base::rfc3339Local(*lastCheck);
  for (const auto& g : games) st.Games.push_back(viewLocked(&g, g.Product.value_or("")));
  std::set<std::string> inCatalogue;
  for (const auto& g : games)
    if (g.Product) inCatalogue.insert(*g.Product);
  for (const auto& [product, rec] : installs)  // std::map: ascending byte order
    if (!inCatalogue.contains(product)) st.Games.push_back(viewLocked(nullptr, product));
  st.Busy = !jobs.empty();
  st.Updates = std::count_if(st.Games.begin(), st.Games.end(),
                             [](const GameView& v) { return v.Status == "update" || v.Status == "pflicht"; });
  return st;
}

GameView Manager::viewLocked(const service::Game* game, const std::string& product) {
  GameView v;
  v.Product = product;
  auto inst = installs.find(product);
  const library::Install* rec = inst == installs.end() ? nullptr : &inst->second;
  if (game) {
    v.ID = game->ID;
    v.Title = game->Title;
    v.Code = game->Code;
    if (auto p = game->Pitch.find("de"); p != game->Pitch.end()) v.Pitch = p->second;
    for (const char* key : {"a", "b", "bg1", "bg2"})
      if (auto c = game->Colors.find(key); c != game->Colors.end() && validColor(c->second)) v.Colors[key] = c->second;
    if (service::CoverURL(game->Cover, cfg.API, kLocalServiceCovers)) v.Cover = game->Cover;
    if (service::BrowserURL(game->ShopURL)) v.ShopURL = game->ShopURL;
    v.PriceText = priceText(game->Price, game->Currency);
    v.Owns = game->Owns.value_or(false);
    if (game->Latest && !game->Latest->File.empty()) {
      const auto& r = *game->Latest;
      Release rel{r.Version, r.Channel, r.Published, r.Required, "", r.Size};
      if (auto n = r.Notes.find("de"); n != r.Notes.end()) rel.Notes = cutNotes(n->second);
      v.Latest = rel;
    }
  } else if (rec) {
    v.Title = rec->Title;
    v.Owns = true;
  }
  if (v.Title.empty()) v.Title = product;
  if (rec) {
    v.Installed = rec->Version;
    v.InstallDir = rec->Dir;
    v.Managed = rec->Managed;
    v.UpdateMode = rec->UpdateMode;
  }
  std::string mode = rec && (rec->UpdateMode == "auto" || rec->UpdateMode == "ask") ? rec->UpdateMode : settings.UpdateMode;
  v.AutoUpdate = mode == "auto";
  if (auto j = jobs.find(product); j != jobs.end()) v.Job = j->second.pub;
  if (auto f = failed.find(product); f != failed.end()) v.Error = f->second;

  bool newer = rec && v.Latest && base::CompareVersions(v.Latest->Version, rec->Version) > 0;
  bool req = required.contains(product) && required.at(product);
  if (running.contains(product)) v.Status = "laeuft";
  else if (jobs.contains(product)) v.Status = "arbeitet";
  else if (rec && rec->Version.empty()) v.Status = "fehlt";
  else if (newer && (req || v.Latest->Required)) v.Status = "pflicht";
  else if (newer) v.Status = "update";
  else if (rec) v.Status = "bereit";
  else if (saved.Token.empty()) v.Status = "anmelden";
  else if (v.Owns && v.Latest) v.Status = "installieren";
  else if (v.Owns) v.Status = "kein_release";
  else if (game && game->Price > 0) v.Status = "kaufen";
  else v.Status = "bald";
  return v;
}

}  // namespace library
