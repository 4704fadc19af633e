// The records of the library: what the page receives, what is stored, and how the
// Manager is built.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "library/keys.h"
#include "library/vocab.h"
#include "service/client.h"
#include "service/download.h"
#include "service/records.h"
#include "service/signature.h"

namespace service {
class HttpClient;
}

namespace library {

using base::field;
using base::kOmitEmpty;

// The three validation patterns, compiled once; each must match the whole text.
const std::regex& productPattern();
const std::regex& versionPattern();
const std::regex& colorPattern();
bool validProduct(std::string_view s);
bool validColor(std::string_view s);

struct Settings {
  std::string LibraryDir;
  std::string UpdateMode = "auto";
  bool AutoUpdate = true;
  bool Beta = true;
  int64_t CheckMinutes = 30;
  bool ShareLogin = true;
  int64_t LimitKBps = 0;
  bool PauseWhilePlaying = true;
  bool WindowOn = false;
  int64_t WindowFrom = 2;
  int64_t WindowTo = 8;

  static constexpr auto jsonFields() {
    return std::make_tuple(
        field("library_dir", &Settings::LibraryDir), field("update_mode", &Settings::UpdateMode),
        field("auto_update", &Settings::AutoUpdate), field("beta", &Settings::Beta),
        field("check_minutes", &Settings::CheckMinutes), field("share_login", &Settings::ShareLogin),
        field("limit_kbps", &Settings::LimitKBps), field("pause_while_playing", &Settings::PauseWhilePlaying),
        field("window_on", &Settings::WindowOn), field("window_from", &Settings::WindowFrom),
        field("window_to", &Settings::WindowTo));
  }
  // Brings the record into its allowed ranges; defaultLibrary replaces an empty or
  // relative games folder.
  void normalize(const std::string& defaultLibrary);
  bool operator==(const Settings&) const = default;
};

// The defaults, with the given games folder.
Settings defaultSettings(const std::string& libraryDir);

struct Install {
  std::string Product;
  std::string Title;
  std::string Dir;
  bool Managed = false;
  std::vector<std::string> Entries;
  std::string Version;
  std::string Platform;
  base::UtcTime InstalledAt;
  std::string UpdateMode;

  static constexpr auto jsonFields() {
    return std::make_tuple(field("product", &Install::Product), field("title", &Install::Title),
                           field("dir", &Install::Dir), field("managed", &Install::Managed),
                           field("entries", &Install::Entries), field("version", &Install::Version),
                           field("platform", &Install::Platform), field("installed_at", &Install::InstalledAt),
                           field("update_mode", &Install::UpdateMode, kOmitEmpty));
  }
  bool operator==(const Install&) const = default;
};

// The update mode in force for a game: its own when it has one, else the
// settings'; never follow.
library::UpdateMode updateModeOf(const Install* rec, const Settings& s);

// The newest release as the page sees it.
struct Release {
  std::string Version;
  std::string Channel;
  int64_t Published = 0;
  bool Required = false;
  std::string Notes;
  int64_t Size = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("version", &Release::Version), field("channel", &Release::Channel),
                           field("published", &Release::Published), field("required", &Release::Required),
                           field("notes", &Release::Notes), field("size", &Release::Size));
  }
};

// The public part of a job.
struct Job {
  std::string Kind;
  std::string Phase;
  int64_t Done = 0;
  int64_t Total = 0;
  double Speed = 0;
  bool LaunchAfter = false;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("kind", &Job::Kind), field("phase", &Job::Phase), field("done", &Job::Done),
                           field("total", &Job::Total), field("speed", &Job::Speed),
                           field("launch_after", &Job::LaunchAfter));
  }
};

// A check of the game's files against the list taken when it was installed, as
// the page sees it.
struct FileCheck {
  std::string Phase;       // "pruefen" while it runs, "fertig" once it has ended
  int64_t Done = 0;        // bytes compared so far
  int64_t Total = 0;       // bytes the list names
  int64_t Bad = 0;         // listed files that are missing or changed
  bool NoDigests = false;  // the install has no list to compare with
  std::string Error;       // why the check could not run to its end
  static constexpr auto jsonFields() {
    return std::make_tuple(field("phase", &FileCheck::Phase), field("done", &FileCheck::Done),
                           field("total", &FileCheck::Total), field("bad", &FileCheck::Bad),
                           field("no_digests", &FileCheck::NoDigests), field("error", &FileCheck::Error, kOmitEmpty));
  }
};

using Account = service::Account;

struct LoginState {
  std::string UserCode;
  std::string URL;
  std::string ExpiresAt;
  std::string Error;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("user_code", &LoginState::UserCode), field("url", &LoginState::URL),
                           field("expires_at", &LoginState::ExpiresAt),
                           field("error", &LoginState::Error, kOmitEmpty));
  }
};

struct GameView {
  std::string ID;
  std::string Product;
  std::string Title;
  std::string Code;
  std::string Pitch;
  std::map<std::string, std::string> Colors;
  std::string Cover;
  std::string ShopURL;
  std::string PriceText;
  bool Owns = false;
  std::optional<Release> Latest;
  std::string Installed;
  std::string InstallDir;
  bool Managed = false;
  std::string UpdateMode;
  bool AutoUpdate = false;
  // Play time of the sessions this program watched, and when the last one ended
  // (local time with zone offset, whole seconds); left out when never played.
  int64_t PlayedSeconds = 0;
  std::string LastPlayed;
  std::string Status;
  std::optional<library::Job> Job;
  std::string Error;
  // Bytes the installed game takes on disk; 0 until measured.
  int64_t SizeOnDisk = 0;
  std::optional<library::FileCheck> Check;

  static constexpr auto jsonFields() {
    return std::make_tuple(
        field("id", &GameView::ID), field("product", &GameView::Product), field("title", &GameView::Title),
        field("code", &GameView::Code), field("pitch", &GameView::Pitch), field("colors", &GameView::Colors),
        field("cover", &GameView::Cover), field("shop_url", &GameView::ShopURL),
        field("price_text", &GameView::PriceText), field("owns", &GameView::Owns),
        field("latest", &GameView::Latest), field("installed", &GameView::Installed),
        field("install_dir", &GameView::InstallDir), field("managed", &GameView::Managed),
        field("update_mode", &GameView::UpdateMode), field("auto_update", &GameView::AutoUpdate),
        field("played_seconds", &GameView::PlayedSeconds, kOmitEmpty),
        field("last_played", &GameView::LastPlayed, kOmitEmpty),
        field("status", &GameView::Status), field("job", &GameView::Job),
        field("error", &GameView::Error, kOmitEmpty), field("size_on_disk", &GameView::SizeOnDisk, kOmitEmpty),
        field("check", &GameView::Check, kOmitEmpty));
  }
};

struct State {
  std::string AppVersion;
  std::string Platform;
  bool LoggedIn = false;
  std::optional<library::Account> Account;
  std::optional<LoginState> Login;
  bool Online = false;
  std::string LastCheck;
  std::string Notice;
  std::string LibraryURL;
  library::Settings Settings;
  std::vector<GameView> Games;
  bool Busy = false;
  bool Paused = false;
  std::string PauseReason;
  int64_t Updates = 0;
  bool InWindow = false;
  // Bytes free on the games folder's volume; 0 when not known.
  int64_t LibraryFree = 0;

  static constexpr auto jsonFields() {
    return std::make_tuple(
        field("app_version", &State::AppVersion), field("platform", &State::Platform),
        field("logged_in", &State::LoggedIn), field("account", &State::Account), field("login", &State::Login),
        field("online", &State::Online), field("last_check", &State::LastCheck), field("notice", &State::Notice),
        field("library_url", &State::LibraryURL), field("settings", &State::Settings),
        field("games", &State::Games), field("busy", &State::Busy), field("paused", &State::Paused),
        field("pause_reason", &State::PauseReason), field("updates", &State::Updates),
        field("in_window", &State::InWindow), field("library_free", &State::LibraryFree, kOmitEmpty));
  }
};

// A started game's program as the Manager sees it.
class Process {
 public:
  virtual ~Process() = default;
  // Blocks until the program has ended or ctx ends, whichever comes first; the
  // program's error, or the context's when it ended first. The program itself
  // is never stopped by the end of ctx.
  virtual base::Result<void> Wait(const base::Context& ctx) = 0;
};

using StartFunc = std::function<base::Result<std::shared_ptr<Process>>(
    const std::string& os, const std::string& program, const std::string& workDir, const std::vector<std::string>& env)>;

// The construction record of the Manager; New fills every empty field.
struct Config {
  std::string API;
  std::string AppVersion;
  std::string ConfigDir;
  std::string DefaultLibrary;
  std::string Platform;
  std::string OS;
  std::string DeviceName;
  std::shared_ptr<service::HttpClient> HTTP;
  std::shared_ptr<service::HttpClient> DownloadHTTP;
  // Further update keys for a product, beside the built-in ones.
  std::function<service::KeySet(const std::string& product)> ExtraKeys;
  std::function<void(const std::string& dir, const std::vector<std::string>& entries)> AfterInstall;
  std::function<std::string(const std::string& product)> StateDir;
  StartFunc Start;

  // Hooks that tests replace; New fills the real ones. They are fixed before the
  // Manager starts and never change while it runs.
  // The built-in key tree (none: the one compiled into the program).
  const library::KeyTree* BuiltInKeys = nullptr;
  // Bytes free for the games folder (default freeBytes).
  std::function<uint64_t(const std::string& dir)> FreeBytes;
  // The pause between download attempts.
  service::RetrySleep RetrySleep;
  // The sign-in poller's clock and sleep.
  std::optional<service::PollClock> PollClock;
  // The steady clock of the progress throttle and the speed figure.
  std::function<base::Clock::time_point()> Now;
  // The wall clock of the update window.
  std::function<std::chrono::system_clock::time_point()> WallNow;
  // The pause between two counts of a running game's play time (default base::sleepFor).
  service::RetrySleep PlaySleep;
  // Called by the worker each time it finds nothing that it may take, just before
  // it sleeps (none: nothing is called).
  std::function<void()> WorkerIdle;
  // Called at the start of every refresh of the catalogue, also of one that only
  // meets a refresh already under way (none: nothing is called).
  std::function<void()> RefreshBegins;
  // Called when a refresh that asked the service has ended: its change has gone
  // out and the follow-up it owes, if any, has been started (none: nothing is called).
  std::function<void()> RefreshEnds;
  // Called on the measuring task just before it walks a game's folder (none:
  // nothing is called).
  std::function<void(const std::string& product)> MeasureBegins;
};

// The catalogue cache "games.json".
struct GamesCache {
  std::vector<service::Game> Games;
  std::string LibraryURL;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("games", &GamesCache::Games), field("library_url", &GamesCache::LibraryURL));
  }
};

// The platform and system word of this build.
std::string buildPlatform();

// The default data folder: base::dataFolder() (APPDATA\Velkran\velkran-app on
// Windows, $XDG_CONFIG_HOME (else ~/.config)/Velkran/velkran-app elsewhere).
base::Result<std::string> DefaultConfigDir();
// The default games folder: base::gamesFolder() (LOCALAPPDATA\Velkran\Spiele on
// Windows, $XDG_DATA_HOME (else ~/.local/share)/Velkran/Spiele elsewhere).
std::string DefaultLibraryDir();

// The price as German text: 1299 and "EUR" give "12,99 €".
std::string priceText(int64_t cents, std::string_view currency);

}  // namespace library
