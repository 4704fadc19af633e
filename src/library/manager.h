// The Manager holds all mutable state of the program under one mutex: settings,
// the saved session, the install table, the catalogue, jobs, running games, the
// pending sign-in and the notice line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "library/keys.h"
#include "library/types.h"
#include "service/client.h"
#include "service/download.h"
#include "service/records.h"

namespace install {
struct Installer;
}

namespace service {
class RateLimiter;
}

namespace library {

class ManagerTestPeer;  // tests reach the guarded state only through it

// A job as the job table holds it: the public record and the worker's bookkeeping.
struct JobRecord {
  library::Job pub;
  std::string product;
  base::CancelFunc cancel;  // set while the worker runs the job
  bool requeue = false;     // a hold interrupted the download: put the job back
  base::Clock::time_point lastAt{};
  int64_t lastN = 0;
};

// What a removal did with the game's folder.
enum class Removal {
  forgotten,    // an adopted folder: it only left the library, nothing was deleted
  deleted,      // the managed folder was deleted with everything in it
  linkRemoved,  // the managed folder was a link: the link went, the files behind it stay
};

// What UpdateAll did: how many updates it queued and the first error it met.
struct UpdateAllResult {
  int Count = 0;
  std::optional<base::Error> Err;
};

class Manager {
 public:
  using Clock = base::Clock;

  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Sets the change callback. Called once before Start.
  void OnChange(std::function<void()> fn) VK_EXCLUDES(mu);
  // Starts the background tasks; a second call, or a call after Close, does nothing.
  void Start() VK_EXCLUDES(mu);
  // Ends the lifetime context and with it every background wait and the running
  // job. When it returns, no change callback runs any more and none will start.
  void Close() VK_EXCLUDES(mu);
  bool Busy() VK_EXCLUDES(mu);
  library::Settings Settings() VK_EXCLUDES(mu);
  [[nodiscard]] base::Result<void> SetSettings(library::Settings s) VK_EXCLUDES(mu);
  State Snapshot() VK_EXCLUDES(mu);

  const Config& config() const { return cfg; }

  // Queues an install or update of the game (launch-after off).
  [[nodiscard]] base::Result<void> Install(const std::string& product) VK_EXCLUDES(mu);
  // Cancels the product's job (a waiting one leaves at once) and clears its failure.
  void Cancel(const std::string& product) VK_EXCLUDES(mu);
  void PauseDownloads() VK_EXCLUDES(mu);
  void ResumeDownloads() VK_EXCLUDES(mu);

  // Asks the service for the catalogue; at most one refresh runs at a time, and
  // a call while one runs returns at once.
  [[nodiscard]] base::Result<void> Refresh(const base::Context& c) VK_EXCLUDES(mu);

  // Starts a device sign-in and returns what the page shows.
  [[nodiscard]] base::Result<LoginState> StartLogin() VK_EXCLUDES(mu);
  // Ends the sign-in in progress, or clears a failed one.
  void CancelLogin() VK_EXCLUDES(mu);
  // Signs the device out; never fails.
  base::Result<void> Logout() VK_EXCLUDES(mu);

  // Starts the installed game and watches it until it ends.
  [[nodiscard]] base::Result<void> Launch(const std::string& product) VK_EXCLUDES(mu);
  // Updates the game first when there is a newer release, then starts it.
  [[nodiscard]] base::Result<void> UpdateAndLaunch(const std::string& product) VK_EXCLUDES(mu);
  // Queues every update that is due and can run.
  UpdateAllResult UpdateAll() VK_EXCLUDES(mu);
  // Sets the game's own update mode: "" (follow the settings), "auto" or "ask".
  [[nodiscard]] base::Result<void> SetGameUpdateMode(const std::string& product, const std::string& mode)
      VK_EXCLUDES(mu);
  // Adopts a game folder (or the folder of a picked application bundle).
  [[nodiscard]] base::Result<void> AddExisting(const std::string& product, const std::string& dir) VK_EXCLUDES(mu);
  // Removes the game from the library and says what became of its folder.
  [[nodiscard]] base::Result<Removal> Uninstall(const std::string& product) VK_EXCLUDES(mu);
  // A copy of the game's install record, if any.
  std::optional<library::Install> InstallInfo(const std::string& product) VK_EXCLUDES(mu);
  // The game's shop address if it passes the browser address rule, else "".
  std::string ShopURL(const std::string& product) VK_EXCLUDES(mu);
  // Whether a game started by this program is running.
  bool Running(const std::string& product) VK_EXCLUDES(mu);

  friend base::Result<std::unique_ptr<Manager>> New(Config cfg);
  friend class ManagerTestPeer;

 private:
  explicit Manager(Config c);

  // --- notification (manager.cpp) ---
  // Notifies the page at once; never after Close.
  void changed() VK_EXCLUDES(mu);
  // The throttled notification for download progress: at most one per 150 ms;
  // reports in between are dropped, not postponed.
  void progressChanged() VK_EXCLUDES(mu);
  std::string token() VK_EXCLUDES(mu);
  void setNotice(std::string text) VK_EXCLUDES(mu);
  // Writes the install table; saves are ordered, so the file ends as the newest table.
  [[nodiscard]] base::Result<void> saveInstalls() VK_EXCLUDES(mu, installsSaveMu_);
  // Runs fn on a background task that Close cancels (through ctx) and the
  // destructor joins; after Close nothing new starts.
  void go(std::function<void(const base::Context&)> fn);
  service::Client appClient(const std::string& token) const;
  service::Client gameClient(const std::string& product, const std::string& version, const std::string& token) const;
  // The first catalogue game of the product, or null.
  const service::Game* gameLocked(const std::string& product) VK_REQUIRES(mu);
  // The newest release of the entry is newer than the installed version of rec.
  static bool hasNewer(const service::Game* g, const library::Install* rec);

  // --- jobs (jobs.cpp, runjob.cpp, keys.cpp) ---
  [[nodiscard]] base::Result<void> install(const std::string& product, bool launchAfter) VK_EXCLUDES(mu);
  void setPhase(const std::string& product, const std::string& phase) VK_EXCLUDES(mu);
  void progress(const std::string& product, int64_t done, int64_t total) VK_EXCLUDES(mu);
  service::KeySet keysFor(const std::string& product, const library::Install* rec) VK_EXCLUDES(mu);
  std::string holdReasonLocked() VK_REQUIRES(mu);
  // Interrupts every download in progress so that its job is put back.
  void pauseActiveLocked() VK_REQUIRES(mu);
  // Wakes the job worker; never blocks.
  void wakeWorker();
  void worker(const base::Context& life) VK_EXCLUDES(mu);
  [[nodiscard]] base::Result<void> runJob(const base::Context& run, const std::string& product) VK_EXCLUDES(mu);
  // The steps of a job once its version is in the game folder: the launch target
  // made executable, the host's step after an install, the marker, the record
  // (fresh, with the version's entries; it keeps the game's update mode) saved,
  // and last the installer's swap record settled. hadRecord: the game had a
  // record when the job began. Start-up takes them again for an apply whose
  // swap record was not settled.
  [[nodiscard]] base::Result<void> afterApply(const install::Installer& inst, library::Install fresh,
                                              bool hadRecord) VK_EXCLUDES(mu);
  // The installer for the product's game folder dir, with the product's state folder.
  install::Installer installerFor(const std::string& product, const std::string& dir) const;

  // --- refresh (refresh.cpp) ---
  void refreshLoop(const base::Context& c) VK_EXCLUDES(mu);
  // The refresh; with followUp, a call while one runs is not dropped but makes
  // the running refresh run once more when it ends.
  [[nodiscard]] base::Result<void> refresh(const base::Context& c, bool followUp) VK_EXCLUDES(mu);
  // A refresh after a change (sign-in, sign-out, beta), in the background.
  void refreshAfterChange(std::chrono::seconds limit) VK_EXCLUDES(mu);
  // Re-reads the installed version of every game from disk; does not notify.
  void syncInstalls() VK_EXCLUDES(mu);

  // --- sign-in (login.cpp) ---
  void loginWaiter(const base::Context& flow, base::CancelFunc cancel, service::DeviceCode code,
                   std::shared_ptr<const LoginState> mine) VK_EXCLUDES(mu);
  // Forgets the device session locally and stops the work that needs it.
  void dropSession(std::string noticeText) VK_EXCLUDES(mu);
  // The configured API is one on this machine.
  bool localAPI() const;

  // --- games (launch.cpp, updates.cpp, adopt.cpp) ---
  // The handoff entries for the game's environment, empty without a handoff.
  std::vector<std::string> handoffEnv(const std::string& product) VK_EXCLUDES(mu);
  // Waits for the started game, then frees it and lets the waiting work go on.
  void watch(const base::Context& life, std::shared_ptr<Process> proc, const std::string& product) VK_EXCLUDES(mu);
  // The game's own session file (beside the program's data folder).
  std::string gameSessionPath(const std::string& product) const;
  // Deletes the games' session files that hold the given device token.
  void forgetSharedLogins(const std::string& token) VK_EXCLUDES(mu);
  // The game counts as running from the start of its launch to the end of its
  // program.
  bool busyPlayingLocked(const std::string& product) VK_REQUIRES(mu);
  // Queues the automatic updates that are due.
  void autoUpdate() VK_EXCLUDES(mu);
  // Asks the service whether each pending update is required.
  void checkRequired(const base::Context& c, const std::string& token, const std::string& channel) VK_EXCLUDES(mu);

  // --- snapshot (snapshot.cpp) ---
  GameView viewLocked(const service::Game* game, const std::string& product) VK_REQUIRES(mu);
  bool inWindowLocked(std::chrono::system_clock::time_point t) VK_REQUIRES(mu);

  // Fields in their declared order; everything after cfg is guarded by mu.
  const Config cfg;
  base::Mutex mu;
  service::Saved saved VK_GUARDED_BY(mu);
  library::Settings settings VK_GUARDED_BY(mu);
  std::map<std::string, library::Install> installs VK_GUARDED_BY(mu);
  std::vector<service::Game> games VK_GUARDED_BY(mu);
  std::string libraryURL VK_GUARDED_BY(mu);
  bool online VK_GUARDED_BY(mu) = false;
  std::optional<std::chrono::system_clock::time_point> lastCheck VK_GUARDED_BY(mu);
  std::string notice VK_GUARDED_BY(mu);
  // The flow that put this record here owns it; identity decides late answers.
  std::shared_ptr<const LoginState> login VK_GUARDED_BY(mu);
  base::CancelFunc loginStop VK_GUARDED_BY(mu);
  std::map<std::string, JobRecord> jobs VK_GUARDED_BY(mu);
  std::vector<std::string> queue VK_GUARDED_BY(mu);
  std::map<std::string, std::string> failed VK_GUARDED_BY(mu);
  std::map<std::string, bool> required VK_GUARDED_BY(mu);
  std::set<std::string> running VK_GUARDED_BY(mu);
  // Games whose launch passed its checks and whose program is being started.
  std::set<std::string> starting VK_GUARDED_BY(mu);
  // Games being removed: no launch, install or update begins for them, and the
  // re-read of the versions leaves their folders alone.
  std::set<std::string> removing VK_GUARDED_BY(mu);
  // Games whose folder the re-read of the versions is looking at (and may write
  // the marker into) right now, with how many re-reads do so. A removal waits on
  // readDone until its game is no longer here before it touches the folder.
  std::map<std::string, int> reading VK_GUARDED_BY(mu);
  base::CondVar readDone;
  bool refreshing VK_GUARDED_BY(mu) = false;
  // A change asked for a refresh while one ran: run once more at its end.
  bool refreshAgain VK_GUARDED_BY(mu) = false;
  bool paused VK_GUARDED_BY(mu) = false;
  const std::shared_ptr<service::RateLimiter> limiter;  // has its own lock
  base::WakeSignal wake;                                 // has its own lock
  std::function<void()> onChange VK_GUARDED_BY(mu);
  Clock::time_point lastPush VK_GUARDED_BY(mu){};
  base::Context ctx;  // set once in the constructor
  base::CancelFunc stop;
  bool started VK_GUARDED_BY(mu) = false;

  // Saves of one state file are ordered by a lock of their own, held across
  // taking the copy and writing it.
  base::Mutex installsSaveMu_ VK_ACQUIRED_BEFORE(mu);
  base::Mutex settingsSaveMu_ VK_ACQUIRED_BEFORE(mu);

  // Change callbacks in flight; Close waits for them and lets no new one start.
  base::Mutex notifyMu_;
  base::CondVar notifyCv_;
  int notifying_ VK_GUARDED_BY(notifyMu_) = 0;
  bool notifyOff_ VK_GUARDED_BY(notifyMu_) = false;

  // Background tasks; joined by the destructor.
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  base::Mutex tasksMu_;
  std::vector<Task> tasks_ VK_GUARDED_BY(tasksMu_);
};

// Builds the Manager: fills the defaults of the configuration, loads the session,
// the settings, the install table and the cached catalogue.
[[nodiscard]] base::Result<std::unique_ptr<Manager>> New(Config cfg);

// The address shown for a sign-in: the one that carries the code when it is a
// browser address of the service or the API is local, else the plain one.
std::string loginURL(const service::DeviceCode& code, bool local);

// Keeps the catalogue entries with a valid product slug and a title, in order.
std::vector<service::Game> filterGames(std::vector<service::Game> games);

// The first game of the catalogue whose product is the given slug, or null.
const service::Game* findGame(const std::vector<service::Game>& games, const std::string& product);

// The computer's host name without surrounding white space, or "Velkran-App".
std::string defaultDeviceName();

// Bytes available to this user on the volume of the nearest existing folder at or
// above dir; 0 when that cannot be determined.
uint64_t freeBytes(const std::string& dir);
// The path cleaned, then shortened to its parents until it exists (at most to the root).
std::string existingParent(const std::string& path);

// Whether the folder of the install record may be deleted; the refusal says why.
[[nodiscard]] base::Result<void> safeToRemove(const library::Install& rec);

// Maps an error to the sentence the user sees.
base::Error userError(const base::Error& err);

}  // namespace library
