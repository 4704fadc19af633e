// What the single-instance tests share: the handovers a first instance receives,
// and a first instance with a later start beside it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/single_instance.h"
#include "support/wait.h"

namespace apptest {

// Collects handovers on the listener's thread.
struct Received {
  std::mutex mu;
  std::vector<app::Handover> got;
  app::SingleInstance::Callback callback() {
    return [this](const app::Handover& h) {
      std::lock_guard lock(mu);
      got.push_back(h);
    };
  }
  size_t count() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// acquire() that must succeed as the first instance (primary) or as a later
// start; null, with the test failed, otherwise.
inline std::unique_ptr<app::SingleInstance> acquired(const std::string& appID, const std::string& dir, bool primary) {
  auto s = app::SingleInstance::acquire(appID, dir);
  if (!s) {
    ADD_FAILURE() << s.error().message();
    return nullptr;
  }
  if ((*s)->primary() != primary) {
    ADD_FAILURE() << appID << (primary ? ": not the first instance" : ": the first instance");
    return nullptr;
  }
  return std::move(*s);
}

// The next start in dir is the first instance, and a later start beside it
// hands h over to it.
inline void nextStartTakesHandovers(const std::string& dir, const app::Handover& h) {
  auto next = acquired("test.app", dir, true);
  ASSERT_TRUE(next);
  Received rx;
  next->listen(rx.callback());
  auto later = acquired("test.app", dir, false);
  ASSERT_TRUE(later);
  auto r = later->handOver(h);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(testsupport::eventually([&] { return rx.count() == 1; }));
  EXPECT_EQ(rx.got[0].Args, h.Args);
  EXPECT_EQ(rx.got[0].Dir, h.Dir);
}

}  // namespace apptest
