// The shared bandwidth limiter for package downloads: a token bucket in bytes per
// second whose limit may change while readers wait on it.
#pragma once

#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace service {

// The largest read the download makes in one go; also its one buffer's size.
inline constexpr int64_t kDownloadBuffer = 262144;

class RateLimiter {
 public:
  RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Bytes per second; 0 (or a negative value) means unlimited. Setting the limit it
  // already has changes nothing; a new limit forgives all debt and wakes every
  // waiting reader, so that it takes effect at once.
  void SetLimit(int64_t bytesPerSecond) VK_EXCLUDES(mu);
  int64_t Limit() VK_EXCLUDES(mu);

  // Blocks until n bytes may pass. The debt is taken up front, so a reader that
  // waits has already paid; the wait ends early (with the context's error) when
  // the context ends, and the debt then stays.
  [[nodiscard]] base::Result<void> WaitN(const base::Context& ctx, int64_t n) VK_EXCLUDES(mu);

  // The size of the next read: at most an eighth of a second's worth of bytes (but
  // not less than 4 KiB) while a limit is set, so that pacing happens in small steps.
  int64_t chunk(int64_t wanted) VK_EXCLUDES(mu);

  // The balance cap: a quarter second's worth of bytes, at least 16 KiB.
  static double burst(int64_t rate);

  // The balance as it would be at `now` (refilled up to then). For tests and
  // diagnostics; it does refill, exactly as a reader arriving at `now` would.
  double tokensAt(base::Clock::time_point now) VK_EXCLUDES(mu);

  // How many readers wait in WaitN right now. Each of them is woken by the next
  // new limit. For tests and diagnostics.
  int Waiting() VK_EXCLUDES(mu);

 private:
  struct Signal;

  void refill(base::Clock::time_point now) VK_REQUIRES(mu);

  base::Mutex mu;
  int64_t rate VK_GUARDED_BY(mu) = 0;
  double tokens VK_GUARDED_BY(mu) = 0;
  base::Clock::time_point last VK_GUARDED_BY(mu){};  // the zero time before the first refill
  std::shared_ptr<Signal> changed VK_GUARDED_BY(mu);
  int waiting VK_GUARDED_BY(mu) = 0;
};

// The same operations on a limiter that may be missing: a missing limiter lets
// everything pass at once and reports no limit.
void SetLimit(const std::shared_ptr<RateLimiter>& r, int64_t bytesPerSecond);
int64_t Limit(const std::shared_ptr<RateLimiter>& r);
[[nodiscard]] base::Result<void> WaitN(const std::shared_ptr<RateLimiter>& r, const base::Context& ctx, int64_t n);
int64_t chunk(const std::shared_ptr<RateLimiter>& r, int64_t wanted);

}  // namespace service
