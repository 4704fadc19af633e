// The tests' one way into the Manager's private state: every guarded field is
// reached only with the Manager's lock held, and the internal steps that tests
// drive directly are forwarded one by one.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "library/manager.h"

namespace library {

class ManagerTestPeer {
 public:
  explicit ManagerTestPeer(Manager& m) : m_(m) {}

  // The guarded state, valid only inside locked().
  struct Guarded {
    std::map<std::string, Install>& installs;
    std::map<std::string, JobRecord>& jobs;
    std::vector<std::string>& queue;
    std::map<std::string, std::string>& failed;
    std::map<std::string, bool>& required;
    std::set<std::string>& running;
    library::Settings& settings;
    service::Saved& saved;
    std::vector<service::Game>& games;
    std::string& libraryURL;
    bool& paused;
    std::set<std::string>& removing;
    FileChecks& fileChecks;
  };

  // Runs fn(Guarded&) with the Manager's lock held and returns its result.
  template <class F>
  auto locked(F&& fn) VK_NO_THREAD_SAFETY_ANALYSIS {
    base::Lock lk(m_.mu);
    Guarded g{m_.installs.records, m_.jobs.table,          m_.jobs.queue,   m_.jobs.failed,
              m_.catalogue.required, m_.play.running,        m_.settings,     m_.signIn.saved,
              m_.catalogue.games,    m_.catalogue.libraryURL, m_.jobs.paused, m_.installs.removing,
              m_.fileChecks};
    return fn(g);
  }

  const std::shared_ptr<service::RateLimiter>& limiter() { return m_.limiter; }
  const base::Context& lifetime() { return m_.ctx; }
  base::Result<void> saveInstalls() { return m_.saveInstalls(); }
  void syncInstalls() { m_.syncInstalls(); }
  void changed() { m_.changed(); }
  void progressChanged() { m_.progressChanged(); }
  void progress(const std::string& p, int64_t done, int64_t total) { m_.progress(p, done, total); }
  void go(std::function<void(const base::Context&)> fn) { m_.go(std::move(fn)); }
  void dropSession(std::string notice) { m_.dropSession(std::move(notice)); }
  std::string token() { return m_.token(); }
  service::KeySet keysFor(const std::string& p, const Install* rec) { return m_.keysFor(p, rec); }
  service::Client appClient(const std::string& tok) { return m_.appClient(tok); }
  service::Client gameClient(const std::string& p, const std::string& v, const std::string& tok) {
    return m_.gameClient(p, v, tok);
  }
  void autoUpdate() { m_.autoUpdate(); }
  std::string gameSessionPath(const std::string& p) { return m_.gameSessionPath(p); }
  // The sizes the Manager keeps, measured or not yet shown, by product.
  std::map<std::string, int64_t> knownSizes() VK_NO_THREAD_SAFETY_ANALYSIS {
    base::Lock lk(m_.mu);
    std::map<std::string, int64_t> out;
    for (const auto& [p, k] : m_.sizes.known) out[p] = k.bytes;
    return out;
  }
  // Whether the sizes of games are being measured or wait to be.
  bool measuring() VK_NO_THREAD_SAFETY_ANALYSIS {
    base::Lock lk(m_.mu);
    return m_.sizes.walking || !m_.sizes.queue.empty();
  }
  bool inWindow(std::chrono::system_clock::time_point t) VK_NO_THREAD_SAFETY_ANALYSIS {
    base::Lock lk(m_.mu);
    return m_.inWindowLocked(t);
  }

 private:
  Manager& m_;
};

}  // namespace library
