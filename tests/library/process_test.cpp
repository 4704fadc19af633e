#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/os_process_posix.h"
#include "library/launch.h"
#include "support/tempdir.h"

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

// Failing stand-ins for the system calls of a game's wait, and the hook that
// tells the test that the wait has met its failure.
std::mutex hookMu;
std::condition_variable hookCv;
bool failed = false;

void noteFailure() {
  std::lock_guard lk(hookMu);
  failed = true;
  hookCv.notify_all();
}
int eventfdFails(unsigned int, int) {
  noteFailure();
  errno = EMFILE;
  return -1;
}
int pollFails(pollfd*, nfds_t, int) {
  noteFailure();
  errno = ENOMEM;
  return -1;
}
// Reports an error on the process descriptor instead of its end.
int pollReportsInvalid(pollfd* fds, nfds_t n, int) {
  for (nfds_t i = 0; i < n; i++) fds[i].revents = 0;
  fds[0].revents = POLLNVAL;
  noteFailure();
  return 1;
}

// A wait that fails (no eventfd, a poll error, a broken descriptor) is not the
// game's end: the wait goes on until the program really ends, or its context does.
TEST(Process, FailedWaitIsNotTheEndOfTheGame) {
  struct Case {
    std::string name;
    base::WaitCalls calls;
    bool cancel;  // end the context instead of the program
  } cases[] = {
      {"no eventfd", {eventfdFails, ::poll}, false},
      {"poll fails", {::eventfd, pollFails}, false},
      {"broken descriptor", {::eventfd, pollReportsInvalid}, false},
      {"no eventfd, context ends", {eventfdFails, ::poll}, true},
      {"poll fails, context ends", {::eventfd, pollFails}, true},
  };
  testsupport::TempDir tmp;
  const base::WaitCalls real = base::waitCalls();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The program runs until the test writes a line into its pipe, then ends with 7.
    std::string fifo = (tmp / "ende").string();
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto p = library::spawnDetached({"/bin/sh", "-c", "read x < \"$0\"; exit 7", fifo}, "/", {});
    ASSERT_TRUE(p) << p.error().message();
    {
      std::lock_guard lk(hookMu);
      failed = false;
    }
    base::waitCalls() = c.calls;
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    std::optional<base::Result<void>> result;
    std::thread waiter([&, ctx = ctx] { result = (*p)->Wait(ctx); });
    auto endProgram = [&] {
      int fd = ::open(fifo.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::write(fd, "\n", 1), 1);
      ::close(fd);
    };
    bool met;
    {
      std::unique_lock lk(hookMu);
      met = hookCv.wait_for(lk, std::chrono::seconds(30), [] { return failed; });
    }
    if (c.cancel && met) cancel();
    else endProgram();
    waiter.join();
    base::waitCalls() = real;
    ASSERT_TRUE(met) << "the wait never met the failing call";
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    if (c.cancel) {
      EXPECT_TRUE(base::is(result->error(), base::Kind::canceled)) << result->error().message();
      // The program still runs and ends when told.
      endProgram();
      auto end = (*p)->Wait(base::Context::background());
      ASSERT_FALSE(end);
      EXPECT_EQ(end.error().message(), "velkran: Spiel endete mit Code 7");
    } else {
      EXPECT_EQ(result->error().message(), "velkran: Spiel endete mit Code 7");
    }
    cancel();
  }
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
