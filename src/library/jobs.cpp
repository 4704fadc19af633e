#include <fmt/format.h>

#include "base/version.h"
#include "library/manager.h"
#include "library/messages.h"

namespace library {

base::Result<void> Manager::Install(const std::string& product) { return install(product, false); }

base::Result<void> Manager::install(const std::string& product, bool launchAfter, bool repair) {
  if (!validProduct(product)) return base::fail(msg::kUnknownGame);
  std::optional<library::Install> rec;
  std::string title;
  {
    base::Lock lk(mu);
    const service::Game* g = gameLocked(product);
    if (const library::Install* r = installs.find(product)) rec = *r;
    if (signIn.saved.Token.empty()) return base::fail(msg::kSignInFirst);
    if (!g) return base::fail(msg::kNotInList);
    if (!g->Owns.value_or(false)) return base::fail(msg::kNotOwned);
    title = g->Title;
    if (!g->Latest || g->Latest->File.empty())
      return base::fail(msg::noReleaseYet(title));
    if (repair && (!rec || !rec->Managed)) return base::fail(msg::kCheckOnlyManaged);
    if (repair && base::CompareVersions(g->Latest->Version, rec->Version) < 0) return base::fail(msg::kRepairNotOffered);
    if (!repair && rec && !rec->Version.empty() && base::CompareVersions(g->Latest->Version, rec->Version) <= 0)
      return {};
    if (play.busy(product)) return base::fail(msg::kQuitGameFirst);
    // The files are being read: a job would change them under the check.
    if (fileChecks.running(product)) return base::fail(msg::kCheckRunning);
    if (auto j = jobs.table.find(product); j != jobs.table.end()) {
      if (launchAfter) j->second.pub.LaunchAfter = true;
      return {};
    }
    // Its folder is being deleted: a job would write into what is going away.
    if (installs.removing.contains(product)) return base::fail(msg::kBeingRemoved);
  }
  if (keysFor(product, rec ? &*rec : nullptr).empty()) return base::fail(msg::unknownKey(title));
  {
    base::Lock lk(mu);
    // A job may have been queued, the game started or its removal begun while
    // the keys were read.
    if (auto j = jobs.table.find(product); j != jobs.table.end()) {
      if (launchAfter) j->second.pub.LaunchAfter = true;
      return {};
    }
    if (play.busy(product)) return base::fail(msg::kQuitGameFirst);
    if (installs.removing.contains(product)) return base::fail(msg::kBeingRemoved);
    if (fileChecks.running(product)) return base::fail(msg::kCheckRunning);
    // What an earlier check found no longer holds once the job has run.
    fileChecks.runs.erase(product);
    const library::Install* installed = installs.find(product);
    JobRecord job;
    job.pub.Kind = installed && !installed->Version.empty() ? JobKind::update : JobKind::install;
    job.pub.Phase = Phase::waiting;
    job.pub.LaunchAfter = launchAfter;
    job.product = product;
    job.repair = repair;
    jobs.table[product] = std::move(job);
    jobs.failed.erase(product);
    jobs.queue.push_back(product);
  }
  // The page hears of the waiting job before the worker may take it, so that
  // the waiting phase is always shown first.
  changed();
  wakeWorker();
  return {};
}

void Manager::Cancel(const std::string& product) {
  {
    base::Lock lk(mu);
    if (auto j = jobs.table.find(product); j != jobs.table.end()) {
      if (j->second.cancel) j->second.cancel();
      if (j->second.pub.Phase == Phase::waiting) jobs.table.erase(j);
    }
    jobs.failed.erase(product);
  }
  changed();
}

void Manager::PauseDownloads() {
  {
    base::Lock lk(mu);
    jobs.paused = true;
    jobs.interruptDownloads();
  }
  changed();
}

void Manager::ResumeDownloads() {
  {
    base::Lock lk(mu);
    jobs.paused = false;
  }
  wakeWorker();
  changed();
}

void Manager::setPhase(const std::string& product, Phase phase) {
  {
    base::Lock lk(mu);
    if (auto j = jobs.table.find(product); j != jobs.table.end()) j->second.pub.Phase = phase;
  }
  changed();
}

void Manager::progress(const std::string& product, int64_t done, int64_t total) {
  {
    base::Lock lk(mu);
    auto j = jobs.table.find(product);
    if (j == jobs.table.end()) return;
    JobRecord& job = j->second;
    auto now = cfg.Now();
    if (job.pub.Done == 0) {
      job.lastAt = now;
      job.lastN = done;
    } else {
      double dt = std::chrono::duration<double>(now - job.lastAt).count();
      if (dt >= 0.5) {
        double rate = static_cast<double>(done - job.lastN) / dt;
        job.pub.Speed = job.pub.Speed == 0 ? rate : 0.7 * job.pub.Speed + 0.3 * rate;
        job.lastAt = now;
        job.lastN = done;
      }
    }
    job.pub.Done = done;
    job.pub.Total = total;
  }
  progressChanged();
}

library::Job JobState::wire() const {
  return library::Job{std::string(toWire(Kind)), std::string(toWire(Phase)), Done, Total, Speed, LaunchAfter};
}

Hold Manager::holdLocked() {
  if (jobs.paused) return Hold::user;
  if (settings.PauseWhilePlaying && !play.running.empty()) return Hold::playing;
  return Hold::none;
}

void JobTable::interruptDownloads() {
  for (auto& [product, job] : table) {
    if (job.cancel && job.pub.Phase == Phase::downloading) {
      job.requeue = true;
      job.cancel();
    }
  }
}

void Manager::holdIfDueLocked() {
  if (holdLocked() != Hold::none) jobs.interruptDownloads();
}

void Manager::wakeWorker() { wake.notify(); }

void Manager::worker(const base::Context& life) {
  for (;;) {
    std::string product;
    base::Context run;
    base::CancelFunc cancelRun;
    {
      base::Lock lk(mu);
      // After Close no job is taken: the queue waits for the next start.
      while (!life.done() && product.empty() && holdLocked() == Hold::none && !jobs.queue.empty()) {
        std::string slug = jobs.queue.front();
        jobs.queue.erase(jobs.queue.begin());
        auto j = jobs.table.find(slug);
        if (j != jobs.table.end() && j->second.pub.Phase == Phase::waiting) product = slug;
      }
      if (!product.empty()) {
        auto [c, cancel] = base::withCancel(life);
        run = c;
        cancelRun = cancel;
        JobRecord& job = jobs.table.at(product);
        job.cancel = cancel;
        job.pub.Phase = Phase::downloading;
        job.lastAt = cfg.Now();
      }
    }
    if (product.empty()) {
      if (cfg.WorkerIdle) cfg.WorkerIdle();
      if (!wake.wait(life)) return;
      continue;
    }
    changed();
    auto result = runJob(run, product);
    bool cancelled = run.done();
    cancelRun();
    bool launchAfter = false;
    std::optional<JobEnd> ended;
    {
      base::Lock lk(mu);
      auto j = jobs.table.find(product);
      if (j != jobs.table.end()) {
        JobRecord& job = j->second;
        if (result || !cancelled) {
          // The title as the card shows it: the catalogue's, else the record's.
          std::string title = product;
          if (const auto* g = gameLocked(product)) title = g->Title;
          else if (const auto* rec = installs.find(product)) title = rec->Title;
          ended = JobEnd{.Product = product, .Title = title, .Kind = job.pub.Kind, .Failure = {}};
        }
        if (!result && cancelled && job.requeue && !life.done()) {
          job.requeue = false;
          job.cancel = nullptr;
          job.pub.Phase = Phase::waiting;
          job.pub.Speed = 0;
          jobs.queue.insert(jobs.queue.begin(), product);
        } else if (!result) {
          if (!cancelled) jobs.failed[product] = userError(result.error()).message();
          if (ended) ended->Failure = jobs.failed[product];
          jobs.table.erase(j);
        } else {
          launchAfter = job.pub.LaunchAfter;
          jobs.table.erase(j);
          jobs.failed.erase(product);
        }
      }
    }
    syncInstalls();
    changed();
    // The new version's size, or after a failure the room the job left.
    measureLater(result ? product : "");
    if (ended) jobEnded(*ended);
    if (launchAfter) {
      // On a task of its own, so that the next job does not wait for the start.
      go([this, product](const base::Context&) {
        auto r = Launch(product);
        if (r) return;
        {
          base::Lock lk(mu);
          jobs.failed[product] = userError(r.error()).message();
        }
        changed();
      });
    }
  }
}

}  // namespace library
