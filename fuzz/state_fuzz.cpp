// Fuzzes the program's state files: "settings.json", "installs.json", "games.json",
// "session.json" and "playtime.json", in that order, cut from one input at 0x1E (a missing piece
// is a missing file). "@ROOT@" in a piece stands for this run's folder, where a
// game folder with its "velkran.json" waits, so that install records can point at it.
//
// Each file goes through the decoding the Manager uses; whatever decodes must write
// out and decode again to the same text, and settings must come out of normalize
// inside their ranges. Then the Manager itself loads the folder and its snapshot
// (what the page receives) must write out as JSON and hold only addresses that
// pass the browser rule. A play-time file that does not decode is set aside by
// the Manager, never read in part.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/paths.h"
#include "base/state_file.h"
#include "base/timefmt.h"
#include "fuzz_support.h"
#include "library/manager.h"
#include "library/playtime.h"
#include "library/types.h"
#include "service/client.h"

using namespace fuzzsupport;

namespace {

void checkSettings(const fs::path& file, const std::string& library) {
  library::Settings s = library::defaultSettings(library);
  if (base::readJSON(file, s)) roundTrip(s, "settings");
  s.normalize(library);
  expect(s.UpdateMode == "auto" || s.UpdateMode == "ask", "update mode", s.UpdateMode);
  expect(s.AutoUpdate == (s.UpdateMode == "auto"), "automatic updates follow the mode");
  expect(s.CheckMinutes >= 5 && s.CheckMinutes <= 1440, "check interval");
  expect(s.LimitKBps >= 0 && s.LimitKBps <= 1048576, "bandwidth limit");
  expect(s.WindowFrom >= 0 && s.WindowFrom <= 23 && s.WindowTo >= 0 && s.WindowTo <= 23, "update window");
  expect(base::hostIsAbs(s.LibraryDir), "games folder is absolute", s.LibraryDir);
  library::Settings again = s;
  again.normalize(library);
  expect(again == s, "normalize twice changes the settings");
}

// The install records as the Manager loads them; false when one of them names a
// folder outside this run's folder (the Manager would look into it and mark it).
bool checkInstalls(const fs::path& file, const fs::path& work) {
  std::vector<std::optional<library::Install>> stored;
  if (!base::readJSON(file, stored)) return true;
  roundTrip(stored, "installs");
  for (const auto& rec : stored)
    if (rec && library::validProduct(rec->Product) && base::hostIsAbs(rec->Dir) && !below(rec->Dir, work))
      return false;
  return true;
}

void checkCatalogue(const fs::path& file) {
  library::GamesCache cache;
  if (base::readJSON(file, cache)) roundTrip(cache, "games");
}

// Whether the play-time file decodes (its round trip checked when it does).
bool checkPlayTime(const fs::path& file) {
  library::PlayFile f;
  if (!base::readJSON(file, f)) return false;
  roundTrip(f, "playtime");
  return true;
}

void checkSession(const fs::path& file, const fs::path& work) {
  auto loaded = service::LoadSession(file);
  if (!loaded) return;  // only a read error, never the content
  fs::path copy = work / "copy" / "session.json";
  if (auto w = service::SaveSession(copy, *loaded); !w) broken("session does not save", w.error().message());
  auto again = service::LoadSession(copy);
  expect(again.has_value(), "saved session does not load");
  expect(base::toJson(*loaded) == base::toJson(*again), "session changes on a second round");
}

void checkSnapshot(library::Manager& m) {
  library::State st = m.Snapshot();
  std::string text = base::dumpIndented(base::toJson(st));
  auto parsed = base::parseJson(text);
  if (!parsed) broken("snapshot is no JSON", parsed.error().message());
  expect(st.LibraryURL.empty() || service::BrowserURL(st.LibraryURL), "library address", st.LibraryURL);
  static const std::set<std::string> statuses = {"laeuft", "arbeitet", "fehlt",        "pflicht", "update", "bereit",
                                                 "anmelden", "installieren", "kein_release", "kaufen", "bald"};
  for (const auto& g : st.Games) {
    expect(statuses.contains(g.Status), "status word", g.Status);
    expect(g.Cover.empty() || service::BrowserURL(g.Cover), "cover address", g.Cover);
    expect(g.ShopURL.empty() || service::BrowserURL(g.ShopURL), "shop address", g.ShopURL);
    for (const auto& [key, colour] : g.Colors) expect(library::validColor(colour), "colour", colour);
    expect(g.PlayedSeconds >= 0, "play time", std::to_string(g.PlayedSeconds));
    expect(g.LastPlayed.empty() || base::parseRFC3339(g.LastPlayed).has_value(), "last played", g.LastPlayed);
    std::string shop = m.ShopURL(g.Product);
    expect(shop.empty() || service::BrowserURL(shop), "shop address of the game", shop);
  }
}

// The reader builds the same value as the JSON library's own builder, keys in
// the same order and a repeated key settled the same way, and refuses what it
// refuses. Text nested past the reader's limit is left out: the library's value
// of it would run the stack out when it is destroyed.
void checkReader(std::string_view text) {
  auto ours = base::parseJson(text);
  if (!ours && ours.error().message().starts_with("json: zu tief")) return;
  std::optional<base::Json> theirs;
  try {
    theirs = base::Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception&) {
  }
  expect(ours.has_value() == theirs.has_value(), "reader and library disagree on whether this is JSON",
         ours ? "ours reads it" : ours.error().message());
  if (ours)
    expect(base::dumpCompact(*ours) == base::dumpCompact(*theirs), "reader builds another value",
           base::dumpCompact(*ours) + "\n" + base::dumpCompact(*theirs));
}

std::string withRoot(std::string text, const std::string& work) {
  static constexpr std::string_view kRoot = "@ROOT@";
  for (size_t at = 0; (at = text.find(kRoot, at)) != std::string::npos; at += work.size())
    text.replace(at, kRoot.size(), work);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path work = freshDir("state");
  const fs::path dir = work / "data";
  const std::string library = (work / "Spiele").string();
  fs::create_directories(dir);
  // A game folder that install records can name.
  fs::create_directories(work / "spiel" / "bin");
  writeText(work / "spiel" / "velkran.json",
            R"({"product":"spiel","version":"1.2.3","launch":{"linux":"bin/spiel"}})");
  writeText(work / "spiel" / "bin" / "spiel", "#!/bin/sh\n");

  static const char* const kFiles[] = {"settings.json", "installs.json", "games.json", "session.json", "playtime.json"};
  auto parts = pieces(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& part : parts) checkReader(part);
  for (size_t i = 0; i < parts.size() && i < std::size(kFiles); i++) writeText(dir / kFiles[i], withRoot(parts[i], work.string()));

  checkSettings(dir / "settings.json", library);
  bool confined = checkInstalls(dir / "installs.json", work);
  checkCatalogue(dir / "games.json");
  checkSession(dir / "session.json", work);
  const bool playFile = fs::exists(dir / "playtime.json");
  const bool playDecodes = checkPlayTime(dir / "playtime.json");
  if (!confined) return 0;

  library::Config cfg;
  cfg.API = "https://api.velkran.invalid/v1";
  cfg.AppVersion = "1.0.0";
  cfg.ConfigDir = dir.string();
  cfg.DefaultLibrary = library;
  cfg.Platform = "linux";
  cfg.OS = "linux";
  cfg.DeviceName = "fuzz";
  auto m = library::New(cfg);
  if (!m) return 0;  // only a read error of the session file stops the start
  if (playFile && !playDecodes)
    expect(!fs::exists(dir / "playtime.json") && fs::exists(dir / "playtime.json.defekt"),
           "a damaged play-time file is set aside");
  checkSnapshot(**m);
  return 0;
}
