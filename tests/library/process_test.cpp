#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "library/launch.h"

namespace {

using namespace std::chrono_literals;

// A watcher's wait ends with its context; the program goes on and can still be
// waited for afterwards.
TEST(Process, WaitEndsWithItsContextAndTheProgramRunsOn) {
  auto p = library::spawnDetached({"/bin/sleep", "1"}, "/", {});
  ASSERT_TRUE(p) << p.error().message();
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = (*p)->Wait(ctx);
  auto took = std::chrono::steady_clock::now() - t0;
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), base::Kind::canceled));
  EXPECT_LT(took, 700ms);
  // Still running: a short wait runs into its deadline.
  auto [brief, cancelBrief] = base::withTimeout(base::Context::background(), 50ms);
  auto r2 = (*p)->Wait(brief);
  cancelBrief();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(base::is(r2.error(), base::Kind::deadline));
  EXPECT_TRUE((*p)->Wait(base::Context::background()));
  auto [ended, cancelEnded] = base::withCancel(base::Context::background());
  cancelEnded();
  EXPECT_TRUE((*p)->Wait(ended));  // the result of an ended program stays
}

TEST(Process, StartErrorsAndExitStatus) {
  auto missing = library::spawnDetached({"/nonexistent/spiel"}, "/", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), base::Kind::not_found)) << missing.error().message();
  auto failing = library::spawnDetached({"/bin/false"}, "/", {});
  ASSERT_TRUE(failing);
  EXPECT_FALSE((*failing)->Wait(base::Context::background()));
}

TEST(Process, ExtraEntriesReplaceSameNamedOnes) {
  std::vector<std::string> own = {"A=1", "VELKRAN_HANDOFF=alt", "B=2"};
  EXPECT_EQ(library::mergeEnv(own, {"VELKRAN_LAUNCHER=velkran-app"}),
            (std::vector<std::string>{"A=1", "VELKRAN_HANDOFF=alt", "B=2", "VELKRAN_LAUNCHER=velkran-app"}));
  EXPECT_EQ(library::mergeEnv(own, {"VELKRAN_LAUNCHER=velkran-app", "VELKRAN_HANDOFF=neu"}),
            (std::vector<std::string>{"A=1", "B=2", "VELKRAN_LAUNCHER=velkran-app", "VELKRAN_HANDOFF=neu"}));
}

}  // namespace
