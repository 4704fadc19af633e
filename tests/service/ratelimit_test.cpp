#include "service/ratelimit.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace service {
namespace {

using namespace std::chrono_literals;
using base::Clock;

TEST(RateLimiter, ChunkFollowsTheLimit) {
  struct Case {
    int64_t limit, wanted, want;
  };
  for (const Case& c : {
           Case{102400, kDownloadBuffer, 12800},
           Case{16384, kDownloadBuffer, 4096},  // an eighth would be 2048: raised to 4 KiB
           Case{1000, kDownloadBuffer, 4096},
           Case{0, kDownloadBuffer, kDownloadBuffer},
           Case{-5, kDownloadBuffer, kDownloadBuffer},  // negative counts as unlimited
           Case{1048576, 1000, 1000},                   // never more than asked for
       }) {
    RateLimiter r;
    r.SetLimit(c.limit);
    EXPECT_EQ(r.chunk(c.wanted), c.want) << "limit " << c.limit;
    EXPECT_EQ(r.Limit(), std::max<int64_t>(c.limit, 0));
  }
}

TEST(RateLimiter, IdleTimeFillsUpToTheBurst) {
  struct Case {
    int64_t limit;
    double burst;
  };
  for (const Case& c : {Case{1048576, 262144}, Case{32768, 16384}, Case{0, 16384}}) {
    RateLimiter r;
    r.SetLimit(c.limit);
    EXPECT_EQ(RateLimiter::burst(c.limit), c.burst);
    if (c.limit > 0) {
      // An hour of idle time would be far more than the cap at any limit.
      EXPECT_EQ(r.tokensAt(Clock::now() + 1h), c.burst) << "limit " << c.limit;
    }
  }
}

TEST(RateLimiter, SameLimitKeepsTheDebtNewLimitForgivesIt) {
  RateLimiter r;
  r.SetLimit(32768);
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancel();
  auto res = r.WaitN(ctx, 100000);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::is(res.error(), base::Kind::canceled));
  // The debt stays when the reader gives up.
  EXPECT_LT(r.tokensAt(Clock::now()), -90000);

  r.SetLimit(32768);
  EXPECT_LT(r.tokensAt(Clock::now()), -90000) << "setting the same limit reset the balance";

  r.SetLimit(65536);
  double t = r.tokensAt(Clock::now());
  EXPECT_GE(t, 0);
  EXPECT_LT(t, 65536.0 * 0.25);
}

TEST(RateLimiter, PacesReadsAtTheLimit) {
  RateLimiter r;
  r.SetLimit(65536);
  auto start = Clock::now();
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(r.WaitN(base::Context::background(), r.chunk(kDownloadBuffer)));  // 8 KiB each
  }
  // 32 KiB from an empty balance at 64 KiB/s takes half a second; the lower
  // bound is what shows the limit works, the upper one is only a hang guard.
  auto took = Clock::now() - start;
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 5s);
}

// A reader that owes eight seconds' worth of bytes; returns when WaitN does.
std::future<base::Result<void>> startReader(RateLimiter& r, const base::Context& ctx) {
  return std::async(std::launch::async, [&r, ctx] { return r.WaitN(ctx, 8192); });
}

TEST(RateLimiter, OnlyANewLimitWakesWaitingReaders) {
  for (int64_t next : {4096, 0}) {
    RateLimiter r;
    r.SetLimit(1024);
    std::vector<std::future<base::Result<void>>> readers;
    readers.push_back(startReader(r, base::Context::background()));
    readers.push_back(startReader(r, base::Context::background()));
    ASSERT_TRUE(testsupport::eventually([&] { return r.Waiting() == 2; }));

    r.SetLimit(1024);
    for (auto& f : readers) EXPECT_EQ(f.wait_for(300ms), std::future_status::timeout) << "woken by the same limit";

    auto changedAt = Clock::now();
    r.SetLimit(next);
    for (auto& f : readers) {
      // Without the wake-up the readers would sleep for seconds more.
      ASSERT_EQ(f.wait_for(2s), std::future_status::ready) << "next limit " << next;
      EXPECT_TRUE(f.get());
    }
    EXPECT_LT(Clock::now() - changedAt, 2s);
  }
}

TEST(RateLimiter, EndingContextEndsTheWait) {
  RateLimiter r;
  r.SetLimit(1024);
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  auto f = startReader(r, ctx);
  ASSERT_TRUE(testsupport::eventually([&] { return r.Waiting() == 1; }));
  cancel();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  auto res = f.get();
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::is(res.error(), base::Kind::canceled));

  auto [dctx, dcancel] = base::withTimeout(base::Context::background(), 100ms);
  auto res2 = r.WaitN(dctx, 8192);
  ASSERT_FALSE(res2);
  EXPECT_TRUE(base::is(res2.error(), base::Kind::deadline));
  dcancel();
}

TEST(RateLimiter, MissingLimiterLetsEverythingPass) {
  std::shared_ptr<RateLimiter> none;
  SetLimit(none, 1024);
  EXPECT_EQ(Limit(none), 0);
  EXPECT_EQ(chunk(none, kDownloadBuffer), kDownloadBuffer);
  EXPECT_TRUE(WaitN(none, base::Context::background(), 1 << 30));

  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancel();
  // Nothing to wait for, but the caller still learns that its context ended.
  EXPECT_FALSE(WaitN(none, ctx, 10));
  auto r = std::make_shared<RateLimiter>();
  EXPECT_FALSE(WaitN(r, ctx, 0));
  EXPECT_TRUE(WaitN(r, base::Context::background(), 1 << 30)) << "no limit set";
}

}  // namespace
}  // namespace service
