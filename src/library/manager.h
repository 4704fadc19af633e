// The Manager holds all mutable state of the program under one mutex, in named
// parts: the settings, the page link (callback and notice line), the sign-in, the
// install table, the catalogue, the job table and the running games. Each part's
// operations live in the file named beside it below.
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
#include "library/sizes.h"
#include "library/playtime.h"
#include "library/types.h"
#include "library/vocab.h"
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

// A job's public part as the job table keeps it; the page gets it as a Job.
struct JobState {
  JobKind Kind = JobKind::install;
  library::Phase Phase = library::Phase::waiting;
  int64_t Done = 0;
  int64_t Total = 0;
  double Speed = 0;
  bool LaunchAfter = false;

  // The record the page receives.
  library::Job wire() const;
};

// A job as the job table holds it: the public part and the worker's bookkeeping.
struct JobRecord {
  JobState pub;
  std::string product;
  base::CancelFunc cancel;  // set while the worker runs the job
  bool requeue = false;     // a hold interrupted the download: put the job back
  bool repair = false;      // installs the installed version again
  base::Clock::time_point lastAt{};
  int64_t lastN = 0;
};

// The parts of the Manager's state. Each is guarded as a whole by the Manager's
// mutex; the file named with a part holds the operations on it.

// The job table (jobs.cpp): the jobs by product, the worker's queue, the last
// failure of each game, and the pause the player asked for.
struct JobTable {
  std::map<std::string, JobRecord> table;
  std::vector<std::string> queue;
  std::map<std::string, std::string> failed;
  bool paused = false;

  // Interrupts every download in progress so that its job is put back.
  void interruptDownloads();
};

// The catalogue (refresh.cpp): the games of the service's last answer, how the
// service was reached, and the refresh in flight.
struct Catalogue {
  std::vector<service::Game> games;
  std::string libraryURL;
  bool online = false;
  std::optional<std::chrono::system_clock::time_point> lastCheck;
  // Per installed game with a newer release: whether the service requires the
  // update (asked by updates.cpp; gone once the update is in).
  std::map<std::string, bool> required;
  bool refreshing = false;
  // A change asked for a refresh while one ran: run once more at its end.
  bool refreshAgain = false;

  // The first game of the product, or null.
  const service::Game* find(const std::string& product) const;
};

// The sign-in (login.cpp): the device's saved session and the sign-in in progress.
struct SignIn {
  service::Saved saved;
  // The flow that put this record here owns it; identity decides late answers.
  std::shared_ptr<const LoginState> login;
  base::CancelFunc stop;
};

// The games started by this program (launch.cpp).
struct Play {
  std::set<std::string> running;
  // Games whose launch passed its checks and whose program is being started.
  std::set<std::string> starting;

  // The game counts as running from the start of its launch to the end of its
  // program.
  bool busy(const std::string& product) const { return running.contains(product) || starting.contains(product); }
};

// The install table (installs.cpp; adopt.cpp adds to it, uninstall.cpp removes).
struct InstallTable {
  std::map<std::string, library::Install> records;
  // Games being removed: no launch, install or update begins for them, and the
  // re-read of the versions leaves their folders alone.
  std::set<std::string> removing;
  // Games whose folder the re-read of the versions is looking at (and may write
  // the marker into) right now, with how many re-reads do so. A removal waits on
  // the Manager's readDone until its game is no longer here before it touches
  // the folder.
  std::map<std::string, int> reading;

  // The game's record, or null.
  const library::Install* find(const std::string& product) const;
};

// The checks of game folders against the file lists of their installs
// (filecheck.cpp): one per game at a time, never beside a job of the game.
struct FileChecks {
  struct Run {
    library::FileCheck pub;
    base::CancelFunc cancel;  // set while the check runs
  };
  std::map<std::string, Run> runs;

  bool running(const std::string& product) const {
    auto it = runs.find(product);
    return it != runs.end() && it->second.pub.Phase == "pruefen";
  }
};

// What the notice line is about: anything, or that the service was not reached
// (which the service's next answer takes away).
enum class NoticeKind { plain, offline };

// A job that has ended by itself: done, or failed with the text its card shows.
// A cancelled job, or one put back by a hold, has not ended in this sense.
struct JobEnd {
  std::string Product;
  std::string Title;
  JobKind Kind = JobKind::install;
  std::string Failure;  // empty: the new version is in
};

// The page's side (manager.cpp): its change callback, the progress throttle and
// the notice line.
struct PageLink {
  std::function<void()> onChange;
  std::function<void(const JobEnd&)> onJobEnd;
  base::Clock::time_point lastPush{};
  std::string notice;
  NoticeKind noticeKind = NoticeKind::plain;

  void tell(std::string text, NoticeKind kind = NoticeKind::plain) {
    notice = std::move(text);
    noticeKind = kind;
  }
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
  // Sets the callback told when a job has ended (done or failed), after the
  // change that shows it. Called once before Start; like the change callback it
  // never runs after Close.
  void OnJobEnd(std::function<void(const JobEnd&)> fn) VK_EXCLUDES(mu);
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

  // The public operations live with the part they work on: Install, Cancel,
  // PauseDownloads and ResumeDownloads in jobs.cpp; Refresh and ShopURL in
  // refresh.cpp; the sign-in in login.cpp; Launch and Running in launch.cpp;
  // the updates in updates.cpp; AddExisting in adopt.cpp; Uninstall in
  // uninstall.cpp; InstallInfo in installs.cpp; Snapshot in snapshot.cpp; the
  // rest in manager.cpp.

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
  // Compares the managed game's folder with the file list of its install, in the
  // background; the game's card shows how far it is and then what it found.
  [[nodiscard]] base::Result<void> CheckFiles(const std::string& product) VK_EXCLUDES(mu);
  // Installs the installed version again through the normal job (the newest
  // release, which is that version unless one has been published since).
  [[nodiscard]] base::Result<void> RepairFiles(const std::string& product) VK_EXCLUDES(mu);
  // Stops the game's check if it runs and forgets what it found.
  void EndFileCheck(const std::string& product) VK_EXCLUDES(mu);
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

  // Where each operation lives. Every file works on its part of the state and
  // reaches into another part only through that part's operations or under the
  // same lock for a decision that needs both.

  // --- life, notification, settings, service clients (manager.cpp) ---
  // Notifies the page at once; never after Close.
  void changed() VK_EXCLUDES(mu);
  // Tells the job-end callback; never after Close.
  void jobEnded(const JobEnd& end) VK_EXCLUDES(mu);
  // Runs a callback of the page's side unless Close has begun; Close waits for it.
  void toPage(const std::function<void()>& fn) VK_EXCLUDES(mu);
  // The throttled notification for download progress: at most one per 150 ms;
  // reports in between are dropped, not postponed.
  void progressChanged() VK_EXCLUDES(mu);
  void setNotice(std::string text) VK_EXCLUDES(mu);
  // Runs fn on a background task that Close cancels (through ctx) and the
  // destructor joins; after Close nothing new starts.
  void go(std::function<void(const base::Context&)> fn);
  service::Client appClient(const std::string& token) const;
  service::Client gameClient(const std::string& product, const std::string& version, const std::string& token) const;

  // --- the job table (jobs.cpp) ---
  // repair: queue the job also when the newest release is the installed version.
  [[nodiscard]] base::Result<void> install(const std::string& product, bool launchAfter, bool repair = false)
      VK_EXCLUDES(mu);
  void setPhase(const std::string& product, Phase phase) VK_EXCLUDES(mu);
  void progress(const std::string& product, int64_t done, int64_t total) VK_EXCLUDES(mu);
  // Why downloads wait now, if they do.
  Hold holdLocked() VK_REQUIRES(mu);
  // Interrupts the running downloads when a hold began.
  void holdIfDueLocked() VK_REQUIRES(mu);
  // Wakes the job worker; never blocks.
  void wakeWorker();
  void worker(const base::Context& life) VK_EXCLUDES(mu);

  // --- one job's steps (runjob.cpp; the keys in keys.cpp) ---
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
  service::KeySet keysFor(const std::string& product, const library::Install* rec) VK_EXCLUDES(mu);

  // --- the checks of game folders (filecheck.cpp) ---
  void checkFiles(const base::Context& c, const std::string& product, const library::Install& rec) VK_EXCLUDES(mu);

  // --- the catalogue (refresh.cpp) ---
  void refreshLoop(const base::Context& c) VK_EXCLUDES(mu);
  // The refresh; with followUp, a call while one runs is not dropped but makes
  // the running refresh run once more when it ends.
  [[nodiscard]] base::Result<void> refresh(const base::Context& c, bool followUp) VK_EXCLUDES(mu);
  // A refresh after a change (sign-in, sign-out, beta), in the background.
  void refreshAfterChange(std::chrono::seconds limit) VK_EXCLUDES(mu);
  // The first catalogue game of the product, or null.
  const service::Game* gameLocked(const std::string& product) VK_REQUIRES(mu);
  // The newest release of the entry is newer than the installed version of rec.
  static bool hasNewer(const service::Game* g, const library::Install* rec);

  // --- the install table (installs.cpp) ---
  // Writes the install table; saves are ordered, so the file ends as the newest table.
  [[nodiscard]] base::Result<void> saveInstalls() VK_EXCLUDES(mu, installsSaveMu_);
  // Re-reads the installed version of every game from disk; does not notify.
  void syncInstalls() VK_EXCLUDES(mu);

  // --- the sign-in (login.cpp) ---
  std::string token() VK_EXCLUDES(mu);
  void loginWaiter(const base::Context& flow, base::CancelFunc cancel, service::DeviceCode code,
                   std::shared_ptr<const LoginState> mine) VK_EXCLUDES(mu);
  // Forgets the device session locally and stops the work that needs it.
  void dropSession(std::string noticeText) VK_EXCLUDES(mu);
  // The configured API is one on this machine.
  bool localAPI() const;

  // --- the running games (launch.cpp) ---
  // The handoff entries for the game's environment, empty without a handoff.
  std::vector<std::string> handoffEnv(const std::string& product) VK_EXCLUDES(mu);
  // Waits for the started game, then frees it and lets the waiting work go on.
  // The session's play time counts from began.
  void watch(const base::Context& life, std::shared_ptr<Process> proc, const std::string& product,
             std::pair<PlayLog::Steady, PlayLog::Wall> began) VK_EXCLUDES(mu);
  // Counts the running session's play time into its file every minute until c ends.
  void countPlay(const base::Context& c, const PlaySession& s);
  // The game's own session file (beside the program's data folder).
  std::string gameSessionPath(const std::string& product) const;
  // Deletes the games' session files that hold the given device token.
  void forgetSharedLogins(const std::string& token) VK_EXCLUDES(mu);

  // --- updates (updates.cpp) ---
  // Queues the automatic updates that are due.
  void autoUpdate() VK_EXCLUDES(mu);
  // Asks the service whether each pending update is required.
  void checkRequired(const base::Context& c, const std::string& token, const std::string& channel) VK_EXCLUDES(mu);
  // Whether t lies in the update window of the settings.
  bool inWindowLocked(std::chrono::system_clock::time_point t) VK_REQUIRES(mu);

  // --- what the page sees (snapshot.cpp) ---
  // The game's card; status is set to what it shows.
  GameView viewLocked(const service::Game* game, const std::string& product, Status& status) VK_REQUIRES(mu);

  // --- sizes on disk and free space (sizes.cpp) ---
  // Queues the game ("" for none) to be measured, and the free space to be read
  // after it, on the one measuring task (once started); never waits for the disk.
  void measureLater(const std::string& product) VK_EXCLUDES(mu);
  // Queues every installed game.
  void measureAll() VK_EXCLUDES(mu);
  // The measuring task: works through the queue, then reads the free space.
  void measureQueued(const base::Context& c) VK_EXCLUDES(mu);

  // Fields in their declared order; everything after cfg is guarded by mu.
  const Config cfg;
  base::Mutex mu;
  library::Settings settings VK_GUARDED_BY(mu);
  PageLink page VK_GUARDED_BY(mu);
  SignIn signIn VK_GUARDED_BY(mu);
  InstallTable installs VK_GUARDED_BY(mu);
  Catalogue catalogue VK_GUARDED_BY(mu);
  JobTable jobs VK_GUARDED_BY(mu);
  Play play VK_GUARDED_BY(mu);
  SizeTable sizes VK_GUARDED_BY(mu);
  FileChecks fileChecks VK_GUARDED_BY(mu);
  // Signalled when a game leaves installs.reading, and when a measuring walk ends.
  base::CondVar readDone;
  const std::shared_ptr<service::RateLimiter> limiter;  // has its own lock
  base::WakeSignal wake;                                 // has its own lock
  PlayLog playLog;                                       // has its own locks; never waits for mu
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

// Builds the Manager (manager.cpp): fills the defaults of the configuration, loads the session,
// the settings, the install table and the cached catalogue.
[[nodiscard]] base::Result<std::unique_ptr<Manager>> New(Config cfg);

// The address shown for a sign-in (login.cpp): the one that carries the code when it is a
// browser address of the service or the API is local, else the plain one.
std::string loginURL(const service::DeviceCode& code, bool local);

// Keeps the catalogue entries with a valid product slug and a title, in order
// (refresh.cpp, as is findGame).
std::vector<service::Game> filterGames(std::vector<service::Game> games);

// The first game of the catalogue whose product is the given slug, or null.
const service::Game* findGame(const std::vector<service::Game>& games, const std::string& product);

// The computer's host name without surrounding white space, or "Velkran-App"
// (manager.cpp).
std::string defaultDeviceName();


// Whether the folder of the install record may be deleted; the refusal says why
// (uninstall.cpp).
[[nodiscard]] base::Result<void> safeToRemove(const library::Install& rec);

// Maps an error to the sentence the user sees (manager.cpp).
base::Error userError(const base::Error& err);

}  // namespace library
