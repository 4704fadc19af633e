// A mutex that Clang's thread-safety analysis understands, and the condition
// variable that goes with it. With other compilers the annotations vanish and the
// types behave like std::mutex, std::lock_guard and std::condition_variable_any.
// The annotation macros carry the prefix VK_, so that they cannot clash with
// those of other headers (GLib's among them).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#if defined(__clang__)
#define VK_TSA(x) __attribute__((x))
#else
#define VK_TSA(x)
#endif

#define VK_CAPABILITY(x) VK_TSA(capability(x))
#define VK_SCOPED_CAPABILITY VK_TSA(scoped_lockable)
#define VK_GUARDED_BY(x) VK_TSA(guarded_by(x))
#define VK_PT_GUARDED_BY(x) VK_TSA(pt_guarded_by(x))
#define VK_REQUIRES(...) VK_TSA(requires_capability(__VA_ARGS__))
#define VK_EXCLUDES(...) VK_TSA(locks_excluded(__VA_ARGS__))
#define VK_ACQUIRE(...) VK_TSA(acquire_capability(__VA_ARGS__))
#define VK_RELEASE(...) VK_TSA(release_capability(__VA_ARGS__))
#define VK_TRY_ACQUIRE(...) VK_TSA(try_acquire_capability(__VA_ARGS__))
#define VK_RETURN_CAPABILITY(x) VK_TSA(lock_returned(x))
#define VK_NO_THREAD_SAFETY_ANALYSIS VK_TSA(no_thread_safety_analysis)
#define VK_ACQUIRED_BEFORE(...) VK_TSA(acquired_before(__VA_ARGS__))
#define VK_ACQUIRED_AFTER(...) VK_TSA(acquired_after(__VA_ARGS__))

namespace base {

class VK_CAPABILITY("mutex") Mutex {
 public:
  void lock() VK_ACQUIRE() { m_.lock(); }
  void unlock() VK_RELEASE() { m_.unlock(); }
  bool try_lock() VK_TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  std::mutex m_;
};

// Holds the mutex for its scope. unlock()/lock() allow a short release inside.
class VK_SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& mu) VK_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~Lock() VK_RELEASE() {
    if (held_) mu_.unlock();
  }
  void unlock() VK_RELEASE() {
    held_ = false;
    mu_.unlock();
  }
  void lock() VK_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Waits for a change of state guarded by a Mutex. Every wait is entered and left
// with the mutex held; while it sleeps the mutex is free. A predicate runs with the
// mutex held: a lambda that reads guarded fields says so with VK_REQUIRES(mu).
class CondVar {
 public:
  // Sleeps until a notify (or a spurious wake-up).
  void wait(Mutex& mu) VK_REQUIRES(mu) { cv_.wait(mu); }
  // Sleeps until pred() holds.
  template <class Pred>
  void wait(Mutex& mu, Pred pred) VK_REQUIRES(mu) {
    while (!holds(pred)) cv_.wait(mu);
  }
  // Sleeps until pred() holds or the time point passes; returns pred().
  template <class Pred>
  bool waitUntil(Mutex& mu, std::chrono::steady_clock::time_point t, Pred pred) VK_REQUIRES(mu) {
    while (!holds(pred))
      if (cv_.wait_until(mu, t) == std::cv_status::timeout) return holds(pred);
    return true;
  }
  // Sleeps until pred() holds or the stop is requested; returns pred().
  template <class Pred>
  bool wait(Mutex& mu, std::stop_token stop, Pred pred) VK_REQUIRES(mu) {
    return cv_.wait(mu, std::move(stop), [&] { return holds(pred); });
  }
  // Sleeps until pred() holds, the stop is requested or the time point passes;
  // returns pred().
  template <class Pred>
  bool waitUntil(Mutex& mu, std::stop_token stop, std::chrono::steady_clock::time_point t, Pred pred)
      VK_REQUIRES(mu) {
    return cv_.wait_until(mu, std::move(stop), t, [&] { return holds(pred); });
  }
  // Sleeps until pred() holds or the context ends (its deadline included); returns
  // pred(). Ctx is base::Context; it is a parameter here so that context.h can
  // build on this header.
  template <class Ctx, class Pred>
    requires requires(const Ctx& c) { c.onDone([] {}); }
  bool wait(Mutex& mu, const Ctx& ctx, Pred pred) VK_REQUIRES(mu) {
    // The context's callback must not take mu: it runs at once, on this thread,
    // when the context has ended already. A stop request wakes the wait without it.
    std::stop_source ended;
    auto reg = ctx.onDone([&ended] { ended.request_stop(); });
    return cv_.wait(mu, ended.get_token(), [&] { return holds(pred); });
  }
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  // The analysis cannot see that the predicate's VK_REQUIRES(mu) names the mutex the
  // caller holds; the predicate's own body is still checked against it.
  template <class Pred>
  static bool holds(Pred& pred) VK_NO_THREAD_SAFETY_ANALYSIS {
    return pred();
  }
  std::condition_variable_any cv_;
};

}  // namespace base
