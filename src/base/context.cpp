#include "base/context.h"

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

namespace base {
namespace detail {

struct CtxState : std::enable_shared_from_this<CtxState> {
  Mutex mu;
  CondVar cv;
  bool ended VK_GUARDED_BY(mu) = false;
  Kind reason VK_GUARDED_BY(mu) = Kind::canceled;
  std::optional<Clock::time_point> deadline VK_GUARDED_BY(mu);
  std::vector<std::weak_ptr<CtxState>> children VK_GUARDED_BY(mu);
  std::map<uint64_t, std::function<void()>> callbacks VK_GUARDED_BY(mu);
  uint64_t nextID VK_GUARDED_BY(mu) = 1;
  // Set while callbacks run, so that a Registration removed concurrently waits.
  bool running VK_GUARDED_BY(mu) = false;
  std::thread::id runner VK_GUARDED_BY(mu);
};

void end(const std::shared_ptr<CtxState>& s, Kind reason) {
  std::map<uint64_t, std::function<void()>> cbs;
  std::vector<std::weak_ptr<CtxState>> kids;
  {
    Lock lk(s->mu);
    if (s->ended) return;
    s->ended = true;
    s->reason = reason;
    cbs.swap(s->callbacks);
    kids.swap(s->children);
    s->running = !cbs.empty();
    s->runner = std::this_thread::get_id();
  }
  s->cv.notifyAll();
  for (auto& [id, fn] : cbs) fn();
  if (!cbs.empty()) {
    {
      Lock lk(s->mu);
      s->running = false;
    }
    s->cv.notifyAll();
  }
  for (auto& w : kids)
    if (auto c = w.lock()) end(c, reason);
}

// Ends contexts whose deadline passed, so that their callbacks run on time even
// when nobody polls them.
class Timer {
 public:
  static Timer& get() {
    static Timer t;
    return t;
  }
  void add(Clock::time_point at, std::weak_ptr<CtxState> s) {
    {
      Lock lk(mu_);
      due_.emplace(at, std::move(s));
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { loop(st); });
    }
    cv_.notifyAll();
  }
  // The thread is started under mu_ and joined only here, when no add() can run.
  ~Timer() VK_NO_THREAD_SAFETY_ANALYSIS {
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notifyAll();
      thread_.join();
    }
  }

 private:
  void loop(std::stop_token st) {
    Lock lk(mu_);
    while (!st.stop_requested()) {
      if (due_.empty()) {
        cv_.wait(mu_, st, [&]() VK_REQUIRES(mu_) { return !due_.empty(); });
        continue;
      }
      auto at = due_.begin()->first;
      if (Clock::now() < at) {
        // An earlier deadline added meanwhile ends this wait.
        cv_.waitUntil(mu_, st, at, [&]() VK_REQUIRES(mu_) { return !due_.empty() && due_.begin()->first < at; });
        continue;
      }
      auto s = due_.begin()->second.lock();
      due_.erase(due_.begin());
      lk.unlock();
      if (s) end(s, Kind::deadline);
      lk.lock();
    }
  }
  Mutex mu_;
  CondVar cv_;
  std::multimap<Clock::time_point, std::weak_ptr<CtxState>> due_ VK_GUARDED_BY(mu_);
  std::jthread thread_ VK_GUARDED_BY(mu_);
};

// Ends the context lazily when its deadline has passed.
bool expired(const std::shared_ptr<CtxState>& s) {
  std::optional<Clock::time_point> dl;
  {
    Lock lk(s->mu);
    if (s->ended) return true;
    dl = s->deadline;
  }
  if (dl && Clock::now() >= *dl) {
    end(s, Kind::deadline);
    return true;
  }
  return false;
}

}  // namespace detail

using detail::CtxState;

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    s_ = std::move(o.s_);
    id_ = o.id_;
  }
  return *this;
}

void Registration::reset() {
  if (!s_) return;
  {
    CtxState& s = *s_;
    Lock lk(s.mu);
    if (!s.callbacks.erase(id_) && s.running && s.runner != std::this_thread::get_id())
      s.cv.wait(s.mu, [&]() VK_REQUIRES(s.mu) { return !s.running; });
  }
  s_.reset();
}

Context::Context() : s_(nullptr) {}

bool Context::done() const { return s_ && detail::expired(s_); }

std::optional<Error> Context::err() const {
  if (!done()) return std::nullopt;
  Lock lk(s_->mu);
  return s_->reason == Kind::deadline ? Error::deadlineExceeded() : Error::canceled();
}

Result<void> Context::check() const {
  if (auto e = err()) return fail(*e);
  return {};
}

std::optional<Clock::time_point> Context::deadline() const {
  if (!s_) return std::nullopt;
  Lock lk(s_->mu);
  return s_->deadline;
}

Registration Context::onDone(std::function<void()> fn) const {
  if (!s_) return {};
  detail::expired(s_);
  Lock lk(s_->mu);
  if (s_->ended) {
    lk.unlock();
    fn();
    return {};
  }
  uint64_t id = s_->nextID++;
  s_->callbacks.emplace(id, std::move(fn));
  return Registration(s_, id);
}

bool Context::waitUntil(Clock::time_point t) const {
  if (!s_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  CtxState& s = *s_;
  Lock lk(s.mu);
  auto limit = s.deadline ? std::min(t, *s.deadline) : t;
  if (s.cv.waitUntil(s.mu, limit, [&]() VK_REQUIRES(s.mu) { return s.ended; })) return true;
  lk.unlock();
  return detail::expired(s_);
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<CtxState>();
  std::optional<Clock::time_point> pdl = parent.deadline();
  if (pdl && (!deadline || *pdl < *deadline)) deadline = pdl;
  {
    Lock lk(s->mu);
    s->deadline = deadline;
  }
  bool parentEnded = false;
  Kind parentReason = Kind::canceled;
  if (parent.s_) {
    detail::expired(parent.s_);
    Lock lk(parent.s_->mu);
    if (parent.s_->ended) {
      parentEnded = true;
      parentReason = parent.s_->reason;
    } else {
      auto& kids = parent.s_->children;
      std::erase_if(kids, [](const std::weak_ptr<CtxState>& w) { return w.expired(); });
      kids.push_back(s);
    }
  }
  if (parentEnded) detail::end(s, parentReason);
  else if (deadline) detail::Timer::get().add(*deadline, s);
  std::weak_ptr<CtxState> weak = s;
  CancelFunc cancel = [weak] {
    if (auto p = weak.lock()) detail::end(p, Kind::canceled);
  };
  return {Context(s), cancel};
}

Result<void> sleepFor(const Context& ctx, Clock::duration d) {
  if (ctx.waitUntil(Clock::now() + d)) return fail(*ctx.err());
  return {};
}

void WakeSignal::notify() {
  {
    Lock lk(mu_);
    pending_ = true;
  }
  cv_.notifyOne();
}

bool WakeSignal::tryTake() {
  Lock lk(mu_);
  return std::exchange(pending_, false);
}

bool WakeSignal::wait(const Context& ctx) {
  // The flag is set by the context's callback; the predicate must not ask the
  // context itself, which could run that callback while mu_ is held.
  bool ended = false;  // guarded by mu_ once the registration exists
  auto reg = ctx.onDone([&] {
    Lock lk(mu_);
    ended = true;
    cv_.notifyAll();
  });
  Lock lk(mu_);
  cv_.wait(mu_, [&]() VK_REQUIRES(mu_) { return pending_ || ended; });
  if (pending_) {
    pending_ = false;
    return true;
  }
  return false;
}

}  // namespace base
