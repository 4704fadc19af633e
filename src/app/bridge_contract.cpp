// Writes the bridge contract as JSON: the names of the operations the page may call
// (from the dispatch table itself), one example of each event the page receives,
// and the shape of every record inside the "state" event. The build runs this and
// the page tests read the file, so a call or a field the program does not have
// fails there.
//
//   velkran-bridge-contract OUT.json
//
// Every field of every example is filled (no null, no empty text or list): a field
// added to a record without a value here stops the build.
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/dispatch.h"
#include "base/json_record.h"
#include "library/types.h"

namespace {

using base::Json;

library::Settings exampleSettings() {
  library::Settings s;
  s.LibraryDir = "/home/mara/.local/share/Velkran/Spiele";
  s.UpdateMode = library::toWire(library::UpdateMode::automatic);
  s.AutoUpdate = true;
  s.Beta = false;
  s.CheckMinutes = 30;
  s.ShareLogin = true;
  s.LimitKBps = 2048;
  s.PauseWhilePlaying = true;
  s.WindowOn = true;
  s.WindowFrom = 2;
  s.WindowTo = 8;
  return s;
}

library::Release exampleRelease() {
  library::Release r;
  r.Version = "1.3.0";
  r.Channel = "stable";
  r.Published = 1740960000;
  r.Required = true;
  r.Notes = "Neue Karte.";
  r.Size = 300 * 1024 * 1024;
  return r;
}

library::Job exampleJob() {
  library::Job j;
  j.Kind = library::toWire(library::JobKind::install);
  j.Phase = library::toWire(library::Phase::downloading);
  j.Done = 120 * 1024 * 1024;
  j.Total = 300 * 1024 * 1024;
  j.Speed = 5.5 * 1024 * 1024;
  j.LaunchAfter = true;
  return j;
}

library::FileCheck exampleFileCheck() {
  library::FileCheck c;
  c.Phase = "fertig";
  c.Done = 300 * 1024 * 1024;
  c.Total = 300 * 1024 * 1024;
  c.Bad = 3;
  c.NoDigests = false;
  c.Error = "Der Spielordner lässt sich nicht lesen.";
  return c;
}

library::Account exampleAccount() { return {.ID = "acc-1", .Name = "Mara"}; }

library::LoginState exampleLogin() {
  library::LoginState l;
  l.UserCode = "WXYZ-1234";
  l.URL = "https://velkran.de/geraet?code=WXYZ-1234";
  l.ExpiresAt = "2026-12-16T14:20:00+01:00";
  l.Error = "Die Anmeldung ist abgelaufen.";
  return l;
}

library::GameView exampleGame() {
  library::GameView g;
  g.ID = "id-sternenhafen";
  g.Product = "sternenhafen";
  g.Title = "Sternenhafen";
  g.Code = "SH";
  g.Pitch = "Ein Hafen zwischen den Sternen.";
  g.Colors = {{"bg", "#102030"}, {"fg", "#f0e0d0"}};
  g.Cover = "https://velkran.de/cover/sternenhafen.webp";
  g.ShopURL = "https://velkran.de/de/spiele/sternenhafen/";
  g.PriceText = "12,99 €";
  g.Owns = true;
  g.Latest = exampleRelease();
  g.Installed = "1.2.0";
  g.InstallDir = "/home/mara/.local/share/Velkran/Spiele/sternenhafen";
  g.Managed = true;
  g.UpdateMode = library::toWire(library::UpdateMode::ask);
  g.AutoUpdate = true;
  g.PlayedSeconds = 12 * 3600;
  g.LastPlayed = "2026-12-15T21:30:00+01:00";
  g.Status = library::toWire(library::Status::update);
  g.Job = exampleJob();
  g.Error = "Download fehlgeschlagen.";
  g.SizeOnDisk = 1288490189;
  g.Check = exampleFileCheck();
  return g;
}

library::State exampleState() {
  library::State s;
  s.AppVersion = "0.2.0";
  s.Platform = "linux";
  s.LoggedIn = true;
  s.Account = exampleAccount();
  s.Login = exampleLogin();
  s.Online = true;
  s.LastCheck = "2026-12-16T14:05:00+01:00";
  s.Notice = "Keine Verbindung zum Server.";
  s.LibraryURL = "https://velkran.de/de/bibliothek/";
  s.Settings = exampleSettings();
  s.Games = {exampleGame()};
  s.Busy = true;
  s.Paused = true;
  s.PauseReason = library::toWire(library::Hold::user);
  s.Updates = 1;
  s.InWindow = true;
  s.LibraryFree = 52613349376;
  return s;
}

// Every key a record declares, and the ones it leaves out when empty.
template <class T>
std::pair<std::vector<std::string>, std::vector<std::string>> declaredKeys() {
  std::vector<std::string> all, omitted;
  std::apply(
      [&](const auto&... f) {
        ((all.push_back(f.key), (f.opts & base::kOmitEmpty) ? omitted.push_back(f.key) : void()), ...);
      },
      T::jsonFields());
  return {all, omitted};
}

// Finds the first place in an example that carries no value.
std::string firstHole(const Json& j, const std::string& where) {
  if (j.is_null()) return where;
  if (j.is_string() && j.get<std::string>().empty()) return where;
  if ((j.is_array() || j.is_object()) && j.empty()) return where;
  if (j.is_array()) {
    for (size_t i = 0; i < j.size(); ++i)
      if (auto h = firstHole(j[i], fmt::format("{}[{}]", where, i)); !h.empty()) return h;
  } else if (j.is_object()) {
    for (const auto& [k, v] : j.items())
      if (auto h = firstHole(v, where + "." + k); !h.empty()) return h;
  }
  return {};
}

struct Problem {
  std::string text;
};

template <class T>
Json record(const char* name, const T& example, std::vector<Problem>& problems) {
  auto [keys, omitted] = declaredKeys<T>();
  Json ex = base::toJson(example);
  for (const auto& k : keys)
    if (!ex.contains(k)) problems.push_back({fmt::format("{}.{} is missing from the example", name, k)});
  if (auto h = firstHole(ex, name); !h.empty()) problems.push_back({fmt::format("{} has no value in the example", h)});
  return Json{{"example", ex}, {"empty", base::toJson(T{})}, {"omitted_when_empty", omitted}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.json\n", argv[0]);
    return 2;
  }
  std::vector<Problem> problems;
  const library::State state = exampleState();
  Json records = Json::object();
  records["State"] = record("State", state, problems);
  records["Settings"] = record("Settings", exampleSettings(), problems);
  records["GameView"] = record("GameView", exampleGame(), problems);
  records["Release"] = record("Release", exampleRelease(), problems);
  records["Job"] = record("Job", exampleJob(), problems);
  records["FileCheck"] = record("FileCheck", exampleFileCheck(), problems);
  records["Account"] = record("Account", exampleAccount(), problems);
  records["LoginState"] = record("LoginState", exampleLogin(), problems);
  if (!problems.empty()) {
    for (const auto& p : problems) std::fprintf(stderr, "bridge contract: %s\n", p.text.c_str());
    return 1;
  }
  Json contract = {
      {"operations", app::operationNames()},
      // show_game: a desktop notice of the game was activated; its one argument is the product slug.
      {"events", {{"state", base::toJson(state)}, {"show_game", state.Games.front().Product}}},
      {"records", records},
  };
  std::string text = base::dumpIndented(contract) + "\n";
  std::string tmp = std::string(argv[1]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::fprintf(stderr, "bridge contract: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[1]) != 0) {
    std::fprintf(stderr, "bridge contract: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
