#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"

namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndWaiters) {
  auto [parent, cancel] = base::withCancel(base::Context::background());
  auto [child, cancelChild] = base::withTimeout(parent, 1h);
  std::atomic<bool> called{false};
  auto reg = child.onDone([&] { called = true; });
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = base::Clock::now();
  auto r = base::sleepFor(child, 10s);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), base::Kind::canceled));
  EXPECT_LT(base::Clock::now() - start, 5s);
  EXPECT_TRUE(called);
  EXPECT_TRUE(parent.done());
}

TEST(Context, DeadlineEndsWithDeadlineKindAndFiresCallbacks) {
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 30ms);
  std::atomic<bool> called{false};
  auto reg = ctx.onDone([&] { called = true; });
  base::WakeSignal never;
  EXPECT_FALSE(never.wait(ctx));  // returns because the timer ends the context
  ASSERT_TRUE(ctx.err());
  EXPECT_TRUE(base::is(*ctx.err(), base::Kind::deadline));
  EXPECT_TRUE(called);
}

TEST(Context, ChildOfEndedParentIsEndedAndChildKeepsEarlierDeadline) {
  auto [p, cancel] = base::withTimeout(base::Context::background(), 1h);
  auto [c, cc] = base::withTimeout(p, 2h);
  ASSERT_TRUE(c.deadline() && p.deadline());
  EXPECT_EQ(*c.deadline(), *p.deadline());
  cancel();
  auto [late, lc] = base::withCancel(p);
  EXPECT_TRUE(late.done());
  EXPECT_TRUE(c.done());
  // An ended context runs a new callback at once.
  bool ran = false;
  auto reg = late.onDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Context, CancellingChildLeavesParentRunning) {
  auto [p, cancel] = base::withCancel(base::Context::background());
  auto [c, cc] = base::withCancel(p);
  cc();
  EXPECT_TRUE(c.done());
  EXPECT_FALSE(p.done());
  EXPECT_TRUE(base::sleepFor(p, 1ms));
}

TEST(WakeSignal, HoldsAtMostOneWake) {
  base::WakeSignal w;
  w.notify();
  w.notify();
  EXPECT_TRUE(w.tryTake());
  EXPECT_FALSE(w.tryTake());
  w.notify();
  EXPECT_TRUE(w.wait(base::Context::background()));
}

TEST(Registration, RemovedCallbackDoesNotRun) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  bool ran = false;
  {
    auto reg = ctx.onDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

}  // namespace
