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
  st.LoggedIn = !signIn.saved.Token.empty();
  st.Online = catalogue.online;
  st.Notice = page.notice;
  st.Settings = settings;
  Hold hold = holdLocked();
  st.PauseReason = toWire(hold);
  st.Paused = hold != Hold::none;
  st.LibraryURL = service::BrowserURL(catalogue.libraryURL) ? catalogue.libraryURL : "";
  if (st.LoggedIn) st.Account = Account{signIn.saved.Acc.ID, signIn.saved.Acc.Name};
  if (signIn.login) st.Login = *signIn.login;
  if (catalogue.lastCheck) st.LastCheck = base::rfc3339Local(*catalogue.lastCheck);
  auto add = [&](const service::Game* g, const std::string& product) VK_REQUIRES(mu) {
    Status status;
    st.Games.push_back(viewLocked(g, product, status));
    if (status == Status::update || status == Status::required) st.Updates++;
  };
  for (const auto& g : catalogue.games) add(&g, g.Product.value_or(""));
  std::set<std::string> inCatalogue;
  for (const auto& g : catalogue.games)
    if (g.Product) inCatalogue.insert(*g.Product);
  for (const auto& [product, rec] : installs.records)  // std::map: ascending byte order
    if (!inCatalogue.contains(product)) add(nullptr, product);
  st.Busy = !jobs.table.empty();
  if (sizes.freeFor == settings.LibraryDir)
    st.LibraryFree = static_cast<int64_t>(std::min<uint64_t>(sizes.libraryFree, INT64_MAX));
  return st;
}

GameView Manager::viewLocked(const service::Game* game, const std::string& product, Status& status) {
  GameView v;
  v.Product = product;
  const library::Install* rec = installs.find(product);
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
    v.SizeOnDisk = sizes.of(rec);
  }
  v.AutoUpdate = updateModeOf(rec, settings) == UpdateMode::automatic;
  if (auto play = playLog.Figures(product)) {
    v.PlayedSeconds = play->Seconds;
    if (play->LastEnd) v.LastPlayed = base::rfc3339Local(*play->LastEnd);
  }
  if (auto j = jobs.table.find(product); j != jobs.table.end()) v.Job = j->second.pub.wire();
  if (auto f = jobs.failed.find(product); f != jobs.failed.end()) v.Error = f->second;
  if (auto c = fileChecks.runs.find(product); c != fileChecks.runs.end() && rec) v.Check = c->second.pub;

  bool newer = rec && v.Latest && base::CompareVersions(v.Latest->Version, rec->Version) > 0;
  bool req = catalogue.required.contains(product) && catalogue.required.at(product);
  if (play.running.contains(product)) status = Status::running;
  else if (jobs.table.contains(product)) status = Status::working;
  else if (rec && rec->Version.empty()) status = Status::missing;
  else if (newer && (req || v.Latest->Required)) status = Status::required;
  else if (newer) status = Status::update;
  else if (rec) status = Status::ready;
  else if (signIn.saved.Token.empty()) status = Status::signIn;
  else if (v.Owns && v.Latest) status = Status::install;
  else if (v.Owns) status = Status::noRelease;
  else if (game && game->Price > 0) status = Status::buy;
  else status = Status::soon;
  v.Status = toWire(status);
  return v;
}

}  // namespace library
