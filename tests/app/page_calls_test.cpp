// The window's count of running page calls and its bounded wait at shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/app.h"

namespace {

using namespace std::chrono_literals;

TEST(PageCalls, ShutdownWaitGivesUpOnAStuckCall) {
  app::PageCalls calls;
  EXPECT_TRUE(calls.waitIdle(0ms)) << "no call runs";

  calls.begin();
  calls.begin();
  std::thread quick([&] { calls.end(); });
  // The other call never ends: the wait must still come back, and say so.
  auto waited = std::async(std::launch::async, [&] { return calls.waitIdle(200ms); });
  const bool returned = waited.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the wait for a stuck call does not end";
  if (!returned) calls.end();  // lets the test end
  EXPECT_FALSE(waited.get());
  quick.join();
  EXPECT_EQ(calls.running(), returned ? 1 : 0);
}

TEST(PageCalls, ShutdownWaitEndsAsSoonAsTheLastCallEnds) {
  app::PageCalls calls;
  calls.begin();
  std::promise<void> waiting;
  std::thread last([&] {
    waiting.get_future().wait();
    calls.end();
  });
  waiting.set_value();
  // Far longer than the call takes: true means the end woke the wait.
  EXPECT_TRUE(calls.waitIdle(60s));
  EXPECT_EQ(calls.running(), 0);
  last.join();
}

}  // namespace
