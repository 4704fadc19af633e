#include "service/ratelimit.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace service {

using base::Clock;

// A one-shot broadcast: fired once when the limit changes, then replaced. Readers
// that noted it before unlocking the limiter cannot miss a change that happens
// between their unlock and their wait, because the fired flag stays set.
struct RateLimiter::Signal {
  base::Mutex m;
  base::CondVar cv;
  bool fired VK_GUARDED_BY(m) = false;

  void fire() {
    {
      base::Lock lk(m);
      fired = true;
    }
    cv.notifyAll();
  }

  // Returns when `until` passes, the signal fires or the context ends.
  void wait(const base::Context& ctx, Clock::time_point until) {
    // The flag is set by the context's callback; asking the context from inside
    // the predicate could run that callback while m is held.
    bool ended = false;
    auto reg = ctx.onDone([&] {
      base::Lock lk(m);
      ended = true;
      cv.notifyAll();
    });
    base::Lock lk(m);
    cv.waitUntil(m, until, [&]() VK_REQUIRES(m) { return fired || ended; });
  }
};

RateLimiter::RateLimiter() : changed(std::make_shared<Signal>()) {}

void RateLimiter::SetLimit(int64_t bytesPerSecond) {
  if (bytesPerSecond < 0) bytesPerSecond = 0;
  std::shared_ptr<Signal> old;
  {
    base::Lock lk(mu);
    // Re-sending the same setting must not reset the balance: readers in debt
    // would otherwise get their debt forgiven on every settings save.
    if (bytesPerSecond == rate) return;
    rate = bytesPerSecond;
    tokens = 0;
    last = Clock::now();
    old = std::exchange(changed, std::make_shared<Signal>());
  }
  old->fire();
}

int64_t RateLimiter::Limit() {
  base::Lock lk(mu);
  return rate;
}

double RateLimiter::burst(int64_t r) { return std::max(static_cast<double>(r) * 0.25, 16384.0); }

void RateLimiter::refill(Clock::time_point now) {
  if (last == Clock::time_point{}) {
    last = now;
    return;
  }
  if (now <= last) return;
  tokens += std::chrono::duration<double>(now - last).count() * static_cast<double>(rate);
  tokens = std::min(tokens, burst(rate));
  last = now;
}

double RateLimiter::tokensAt(Clock::time_point now) {
  base::Lock lk(mu);
  refill(now);
  return tokens;
}

int64_t RateLimiter::chunk(int64_t wanted) {
  int64_t r = Limit();
  if (r <= 0) return wanted;
  return std::min(std::max<int64_t>(r / 8, 4096), wanted);
}

base::Result<void> RateLimiter::WaitN(const base::Context& ctx, int64_t n) {
  if (n <= 0) return ctx.check();
  base::Lock lk(mu);
  if (rate <= 0) {
    lk.unlock();
    return ctx.check();
  }
  refill(Clock::now());
  tokens -= static_cast<double>(n);
  while (rate > 0 && tokens < 0) {
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(-tokens / static_cast<double>(rate)));
    std::shared_ptr<Signal> sig = changed;
    waiting++;
    lk.unlock();
    sig->wait(ctx, Clock::now() + wait);
    lk.lock();
    waiting--;
    if (auto e = ctx.err()) return base::fail(*e);
    refill(Clock::now());
  }
  return {};
}

int RateLimiter::Waiting() {
  base::Lock lk(mu);
  return waiting;
}

void SetLimit(const std::shared_ptr<RateLimiter>& r, int64_t bytesPerSecond) {
  if (r) r->SetLimit(bytesPerSecond);
}

int64_t Limit(const std::shared_ptr<RateLimiter>& r) { return r ? r->Limit() : 0; }

base::Result<void> WaitN(const std::shared_ptr<RateLimiter>& r, const base::Context& ctx, int64_t n) {
  if (!r) return ctx.check();
  return r->WaitN(ctx, n);
}

int64_t chunk(const std::shared_ptr<RateLimiter>& r, int64_t wanted) { return r ? r->chunk(wanted) : wanted; }

}  // namespace service
