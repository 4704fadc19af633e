// Cancellation and deadlines for background work. A Context is a cheap handle to
// shared state; children end when their parent ends. Waits that take a Context
// return early when it ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"

namespace base {

using Clock = std::chrono::steady_clock;

namespace detail {
struct CtxState;
}

// Keeps a callback registered with Context::onDone; removing it in the destructor
// waits for a run of that callback on another thread to finish.
class Registration {
 public:
  Registration() = default;
  Registration(std::shared_ptr<detail::CtxState> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  Registration(Registration&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) {}
  Registration& operator=(Registration&& o) noexcept;
  ~Registration() { reset(); }
  void reset();

 private:
  std::shared_ptr<detail::CtxState> s_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never ends.
  Context();
  static Context background() { return Context(); }

  bool done() const;
  // The reason the context ended (canceled or deadline), or nothing while it runs.
  std::optional<Error> err() const;
  // Success while the context runs, else its error.
  Result<void> check() const;
  std::optional<Clock::time_point> deadline() const;
  // Runs fn once when the context ends (at once, on this thread, when it has ended
  // already). fn must not block for long.
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;
  // Blocks until the context ends or the time point passes; true when it ended.
  bool waitUntil(Clock::time_point t) const;

 private:
  explicit Context(std::shared_ptr<detail::CtxState> s) : s_(std::move(s)) {}
  friend std::pair<Context, std::function<void()>> withDeadline(const Context&, std::optional<Clock::time_point>);
  std::shared_ptr<detail::CtxState> s_;
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> withDeadline(const Context& parent, std::optional<Clock::time_point> deadline);
inline std::pair<Context, CancelFunc> withCancel(const Context& parent) { return withDeadline(parent, std::nullopt); }
inline std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration d) {
  return withDeadline(parent, Clock::now() + d);
}

// Sleeps for d; returns the context's error when it ends first.
[[nodiscard]] Result<void> sleepFor(const Context& ctx, Clock::duration d);

// A wake-up signal of capacity 1 that carries no data: a notify while one is
// pending is dropped; notify never blocks.
class WakeSignal {
 public:
  void notify();
  // Takes a pending wake-up without waiting.
  bool tryTake();
  // Waits for a wake-up; false when the context ended first.
  bool wait(const Context& ctx);

 private:
  Mutex mu_;
  CondVar cv_;
  bool pending_ VK_GUARDED_BY(mu_) = false;
};

}  // namespace base
