// The Manager holds all mutable state of the program under one mutex: settings,
// the saved session, the install table, the catalogue, jobs, running games, the
// pending sign-in and the notice line.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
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
#include "service/download.h"
#include "service/client.h"
#include "service/records.h"

namespace service {
class RateLimiter;
}

namespace library {

// A job as the job table holds it: the public record and the worker's bookkeeping.
struct JobRecord {
  library::Job pub;
  std::string product;
  base::CancelFunc cancel;  // set while the worker runs the job
  bool requeue = false;     // a hold interrupted the download: put the job back
  base::Clock::time_point lastAt{};
  int64_t lastN = 0;
};

class Manager {
 public:
  using Clock = base::Clock;

  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Sets the change callback. Called once before Start.
  void OnChange(std::function<void()> fn) EXCLUDES(mu);
  // Starts the background tasks; a second call does nothing.
  void Start() EXCLUDES(mu);
  // Ends the lifetime context and with it every background wait and the running job.
  void Close();
  bool Busy() EXCLUDES(mu);
  library::Settings Settings() EXCLUDES(mu);
  [[nodiscard]] base::Result<void> SetSettings(library::Settings s) EXCLUDES(mu);
  State Snapshot() EXCLUDES(mu);

  const Config& config() const { return cfg; }

  // Queues an install or update of the game (launch-after off).
  [[nodiscard]] base::Result<void> Install(const std::string& product) EXCLUDES(mu);
  // Checks and queues one job; success also when there is nothing to do or a job
  // exists already.
  [[nodiscard]] base::Result<void> install(const std::string& product, bool launchAfter) EXCLUDES(mu);
  // Cancels the product's job (a waiting one leaves at once) and clears its failure.
  void Cancel(const std::string& product) EXCLUDES(mu);
  void PauseDownloads() EXCLUDES(mu);
  void ResumeDownloads() EXCLUDES(mu);
  // Sets the job's phase and notifies at once.
  void setPhase(const std::string& product, const std::string& phase) EXCLUDES(mu);
  // The download's progress: bytes so far and in all; samples the speed at most
  // every half second and notifies through the throttle.
  void progress(const std::string& product, int64_t done, int64_t total) EXCLUDES(mu);
  // The keys trusted for an install or update of the product.
  service::KeySet keysFor(const std::string& product, const library::Install* rec) EXCLUDES(mu);

  // Asks the service for the catalogue; at most one refresh runs at a time.
  [[nodiscard]] base::Result<void> Refresh(const base::Context& c) EXCLUDES(mu);
  // Re-reads the installed version of every game from disk; does not notify.
  void syncInstalls() EXCLUDES(mu);

  // Starts a device sign-in and returns what the page shows.
  [[nodiscard]] base::Result<LoginState> StartLogin() EXCLUDES(mu);
  // Ends the sign-in in progress, or clears a failed one.
  void CancelLogin() EXCLUDES(mu);
  // Signs the device out; never fails.
  base::Result<void> Logout() EXCLUDES(mu);
  // Forgets the device session locally and stops the work that needs it.
  void dropSession(std::string noticeText) EXCLUDES(mu);
  // The configured API is one on this machine.
  bool localAPI() const;
  // Test hooks: the built-in key tree, the free-space figure of a folder and the
  // pause between download attempts.
  void setKeyTreeForTest(const KeyTree* tree) { keyTree_ = tree; }
  void setFreeBytesForTest(std::function<uint64_t(const std::string&)> fn) { freeBytes_ = std::move(fn); }
  void setRetrySleepForTest(service::RetrySleep fn) { retrySleep_ = std::move(fn); }
  // Replaces the sign-in poller's clock (tests).
  void setPollClockForTest(service::PollClock c) { pollClock_ = std::move(c); }

  // Notifies the page at once.
  void changed() EXCLUDES(mu);
  // The throttled notification for download progress: at most one per 150 ms;
  // reports in between are dropped, not postponed.
  void progressChanged() EXCLUDES(mu);
  std::string token() EXCLUDES(mu);
  void setNotice(std::string text) EXCLUDES(mu);
  [[nodiscard]] base::Result<void> saveInstalls() EXCLUDES(mu);

  service::Client appClient(const std::string& token) const;
  service::Client gameClient(const std::string& product, const std::string& version, const std::string& token) const;

  GameView viewLocked(const service::Game* game, const std::string& product) REQUIRES(mu);
  std::string holdReasonLocked() REQUIRES(mu);
  // Interrupts every download in progress so that its job is put back.
  void pauseActiveLocked() REQUIRES(mu);
  // Wakes the job worker; never blocks.
  void wakeWorker();
  bool inWindowLocked(std::chrono::system_clock::time_point t) REQUIRES(mu);

  // Runs fn on a background task that Close cancels (through ctx) and the
  // destructor joins.
  void go(std::function<void(const base::Context&)> fn) EXCLUDES(mu);

  // Replaces the clock used by the progress throttle (tests).
  void setClockForTest(std::function<Clock::time_point()> now) EXCLUDES(mu);
  // The lifetime context.
  const base::Context& lifetime() const { return ctx; }

  friend base::Result<std::unique_ptr<Manager>> New(Config cfg);

 private:
  explicit Manager(Config c);

 public:
  // Fields in their declared order; everything after cfg is guarded by mu.
  const Config cfg;
  base::Mutex mu;
  service::Saved saved GUARDED_BY(mu);
  library::Settings settings GUARDED_BY(mu);
  std::map<std::string, library::Install> installs GUARDED_BY(mu);
  std::vector<service::Game> games GUARDED_BY(mu);
  std::string libraryURL GUARDED_BY(mu);
  bool online GUARDED_BY(mu) = false;
  std::optional<std::chrono::system_clock::time_point> lastCheck GUARDED_BY(mu);
  std::string notice GUARDED_BY(mu);
  // The flow that put this record here owns it; identity decides late answers.
  std::shared_ptr<const LoginState> login GUARDED_BY(mu);
  base::CancelFunc loginStop GUARDED_BY(mu);
  std::map<std::string, JobRecord> jobs GUARDED_BY(mu);
  std::vector<std::string> queue GUARDED_BY(mu);
  std::map<std::string, std::string> failed GUARDED_BY(mu);
  std::map<std::string, bool> required GUARDED_BY(mu);
  std::set<std::string> running GUARDED_BY(mu);
  bool refreshing GUARDED_BY(mu) = false;
  bool paused GUARDED_BY(mu) = false;
  const std::shared_ptr<service::RateLimiter> limiter;  // has its own lock
  base::WakeSignal wake;                                 // has its own lock
  std::function<void()> onChange GUARDED_BY(mu);
  Clock::time_point lastPush GUARDED_BY(mu){};
  base::Context ctx;  // set once in the constructor
  base::CancelFunc stop;
  bool started GUARDED_BY(mu) = false;

 private:
  std::function<Clock::time_point()> now_ GUARDED_BY(mu);
  service::PollClock pollClock_ = service::PollClock::real();  // set before use only
  void refreshLoop(const base::Context& c);
  void worker(const base::Context& life);
  [[nodiscard]] base::Result<void> runJob(const base::Context& run, const std::string& product);
  const KeyTree* keyTree_ = nullptr;  // set before use only; none means the built-in tree
  std::function<uint64_t(const std::string&)> freeBytes_;
  service::RetrySleep retrySleep_ = base::sleepFor;
  void loginWaiter(const base::Context& flow, base::CancelFunc cancel, service::DeviceCode code,
                   std::shared_ptr<const LoginState> mine);
  // Background tasks; joined by the destructor.
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  base::Mutex tasksMu_;
  std::vector<Task> tasks_ GUARDED_BY(tasksMu_);
};

// Builds the Manager: fills the defaults of the configuration, loads the session,
// the settings, the install table and the cached catalogue.
[[nodiscard]] base::Result<std::unique_ptr<Manager>> New(Config cfg);

// The address shown for a sign-in: the one that carries the code when it is a
// browser address of the service or the API is local, else the plain one.
std::string loginURL(const service::DeviceCode& code, bool local);

// Keeps the catalogue entries with a valid product slug and a title, in order.
std::vector<service::Game> filterGames(std::vector<service::Game> games);

// The computer's host name without surrounding white space, or "Velkran-App".
std::string defaultDeviceName();

// Bytes available to this user on the volume of the nearest existing folder at or
// above dir; 0 when that cannot be determined.
uint64_t freeBytes(const std::string& dir);
// The path cleaned, then shortened to its parents until it exists (at most to the root).
std::string existingParent(const std::string& path);

// Maps an error to the sentence the user sees.
base::Error userError(const base::Error& err);

}  // namespace library
