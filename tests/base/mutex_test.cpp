#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"

namespace {

using namespace std::chrono_literals;

// A counter guarded the way the program guards its state.
struct Counter {
  base::Mutex mu;
  base::CondVar cv;
  int n VK_GUARDED_BY(mu) = 0;
  int waiting VK_GUARDED_BY(mu) = 0;

  void add() {
    {
      base::Lock l(mu);
      n++;
    }
    cv.notifyAll();
  }
  // Waits until a waiter has announced itself, so that a wake-up reaches a wait.
  void awaitWaiter() {
    base::Lock l(mu);
    cv.wait(mu, [&]() VK_REQUIRES(mu) { return waiting > 0; });
  }
};

TEST(CondVar, PredicateWaitReturnsOnlyOnceItHolds) {
  Counter c;
  int seen = -1;
  std::thread waiter([&] {
    base::Lock l(c.mu);
    c.waiting++;
    c.cv.notifyAll();
    c.cv.wait(c.mu, [&]() VK_REQUIRES(c.mu) { return c.n >= 3; });
    seen = c.n;
  });
  c.awaitWaiter();
  // Every add takes the mutex, so the wait must have let go of it; the first two
  // wake the waiter without satisfying it.
  for (int i = 0; i < 3; i++) c.add();
  waiter.join();
  EXPECT_EQ(seen, 3);
}

TEST(CondVar, NotifyOneWakesAWaiter) {
  Counter c;
  bool woke = false;
  std::thread waiter([&] {
    base::Lock l(c.mu);
    c.waiting++;
    c.cv.notifyAll();
    while (c.n == 0) c.cv.wait(c.mu);
    woke = true;
  });
  c.awaitWaiter();
  {
    base::Lock l(c.mu);
    c.n = 1;
  }
  c.cv.notifyOne();
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST(CondVar, DeadlineWaitTellsWhetherThePredicateHeld) {
  Counter c;
  base::Lock l(c.mu);
  // A time point that has passed ends the wait at once with the predicate's value.
  EXPECT_FALSE(c.cv.waitUntil(c.mu, base::Clock::now() - 1s, [&]() VK_REQUIRES(c.mu) { return c.n > 0; }));
  c.n = 1;
  EXPECT_TRUE(c.cv.waitUntil(c.mu, base::Clock::now() - 1s, [&]() VK_REQUIRES(c.mu) { return c.n > 0; }));
  // A predicate that holds does not wait for the time point.
  EXPECT_TRUE(c.cv.waitUntil(c.mu, base::Clock::now() + 1h, [&]() VK_REQUIRES(c.mu) { return c.n > 0; }));
}

TEST(CondVar, ContextWaitEndsWithTheContextOrThePredicate) {
  struct Case {
    const char* name;
    bool cancel;  // else the predicate is made true
    bool want;
  };
  for (auto tc : std::vector<Case>{{"context ended", true, false}, {"predicate holds", false, true}}) {
    Counter c;
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), 1h);
    bool result = !tc.want;
    std::thread waiter([&, ctx = ctx] {
      base::Lock l(c.mu);
      c.waiting++;
      c.cv.notifyAll();
      result = c.cv.wait(c.mu, ctx, [&]() VK_REQUIRES(c.mu) { return c.n > 0; });
    });
    c.awaitWaiter();
    if (tc.cancel) cancel();
    else c.add();
    waiter.join();
    EXPECT_EQ(result, tc.want) << tc.name;
    EXPECT_EQ(ctx.done(), tc.cancel) << tc.name;
  }
}

TEST(CondVar, ContextWaitOnAnEndedContextDoesNotBlock) {
  // The context's callback runs at once on the waiting thread, which holds the mutex.
  struct Case {
    bool ready;
    bool want;
  };
  for (auto tc : std::vector<Case>{{false, false}, {true, true}}) {
    Counter c;
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    cancel();
    base::Lock l(c.mu);
    c.n = tc.ready ? 1 : 0;
    EXPECT_EQ(c.cv.wait(c.mu, ctx, [&]() VK_REQUIRES(c.mu) { return c.n > 0; }), tc.want) << tc.ready;
  }
}

TEST(CondVar, StopAndDeadlineWaitEndsOnWhicheverComesFirst) {
  struct Case {
    const char* name;
    bool stop;  // a stop is requested while it waits, else the predicate is made true
    bool want;
  };
  for (auto tc : std::vector<Case>{{"stop requested", true, false}, {"predicate holds", false, true}}) {
    Counter c;
    std::stop_source stop;
    bool result = !tc.want;
    std::thread waiter([&] {
      base::Lock l(c.mu);
      c.waiting++;
      c.cv.notifyAll();
      result = c.cv.waitUntil(c.mu, stop.get_token(), base::Clock::now() + 1h,
                              [&]() VK_REQUIRES(c.mu) { return c.n > 0; });
    });
    c.awaitWaiter();
    if (tc.stop) stop.request_stop();
    else c.add();
    waiter.join();
    EXPECT_EQ(result, tc.want) << tc.name;
  }
  // A passed time point or a stop requested before ends the wait at once.
  Counter c;
  std::stop_source stopped;
  stopped.request_stop();
  base::Lock l(c.mu);
  auto pred = [&]() VK_REQUIRES(c.mu) { return c.n > 0; };
  EXPECT_FALSE(c.cv.waitUntil(c.mu, std::stop_token(), base::Clock::now() - 1s, pred));
  EXPECT_FALSE(c.cv.waitUntil(c.mu, stopped.get_token(), base::Clock::now() + 1h, pred));
  c.n = 1;
  EXPECT_TRUE(c.cv.waitUntil(c.mu, stopped.get_token(), base::Clock::now() - 1s, pred));
}

TEST(CondVar, ContextDeadlineEndsTheWait) {
  Counter c;
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 20ms);
  base::Lock l(c.mu);
  EXPECT_FALSE(c.cv.wait(c.mu, ctx, [&]() VK_REQUIRES(c.mu) { return c.n > 0; }));
  EXPECT_TRUE(ctx.done());
}

}  // namespace
