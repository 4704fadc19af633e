// The write pipeline of the unpacking: the caller's cancel and progress as
// seen from any thread, the first error by entry, and the copy of entry data
// into a file that is either written whole or removed again.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include <sys/types.h>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/mutex.h"
#include "install/digests.h"
#include "install/extract.h"

struct archive;

namespace install::unpack {

using base::Error;
using base::fail;
using base::Result;

// The end of the caller's context as a flag that the copy loops can test for
// every piece without taking a lock.
class CancelFlag {
 public:
  explicit CancelFlag(const base::Context& ctx) : ctx_(ctx) {
    reg_ = ctx_.onDone([this] { set_.store(true, std::memory_order_release); });
  }
  bool set() const { return set_.load(std::memory_order_acquire); }
  Error error() const { return ctx_.err().value_or(Error::canceled()); }

 private:
  base::Context ctx_;
  std::atomic<bool> set_{false};
  base::Registration reg_;  // last: removed before the flag goes
};

// Counts from any thread; tells the caller only on the calling thread, and never
// the same or a smaller figure twice. Callers that draw from it throttle themselves.
class Progress {
 public:
  Progress(const std::function<void(int64_t, int64_t)>& fn, int64_t total) : fn_(fn), total_(total) {}

  void add(int64_t n) { done_.fetch_add(n, std::memory_order_relaxed); }
  // For one thread that knows the figure itself.
  void reach(int64_t v) {
    if (v > done_.load(std::memory_order_relaxed)) done_.store(v, std::memory_order_relaxed);
  }
  void report() {
    if (!fn_) return;
    int64_t d = std::min(done_.load(std::memory_order_relaxed), total_);
    if (d <= told_) return;
    told_ = d;
    fn_(d, total_);
  }

 private:
  const std::function<void(int64_t, int64_t)>& fn_;
  int64_t total_;
  std::atomic<int64_t> done_{0};
  int64_t told_ = -1;
};

// The error of the entry that comes first in the archive, whichever thread meets
// it and whenever. Later entries no longer matter once an earlier one failed.
class FirstError {
 public:
  void record(int64_t index, Error e) {
    base::Lock lk(mu_);
    if (index >= index_) return;
    index_ = index;
    err_ = std::move(e);
    earliest_.store(index, std::memory_order_release);
  }
  // True when an entry before index failed.
  bool before(int64_t index) const { return earliest_.load(std::memory_order_acquire) < index; }
  std::optional<Error> take() {
    base::Lock lk(mu_);
    return std::exchange(err_, std::nullopt);
  }

 private:
  base::Mutex mu_;
  int64_t index_ VK_GUARDED_BY(mu_) = INT64_MAX;
  std::optional<Error> err_ VK_GUARDED_BY(mu_);
  std::atomic<int64_t> earliest_{INT64_MAX};
};

// Entry data on its way into a file: counted for the progress, and cut short when
// the caller cancels or (first set) an earlier entry has failed. A cut-short
// file is removed by the copy like any other that could not be written whole.
class WatchedSource : public Source {
 public:
  WatchedSource(Source& in, const CancelFlag& cancel, Progress& progress) : in_(in), cancel_(cancel), progress_(progress) {}
  // The progress follows the package bytes that the archive has read.
  WatchedSource& countRead(struct archive* a) {
    read_ = a;
    return *this;
  }
  // The copy runs on the calling thread and may tell the progress itself.
  WatchedSource& reportHere() {
    reportHere_ = true;
    return *this;
  }
  WatchedSource& stopAfter(const FirstError& first, int64_t index) {
    first_ = &first;
    index_ = index;
    return *this;
  }

  Result<std::span<const char>> next() override;

 private:
  Source& in_;
  const CancelFlag& cancel_;
  Progress& progress_;
  struct archive* read_ = nullptr;
  bool reportHere_ = false;
  const FirstError* first_ = nullptr;
  int64_t index_ = 0;
};

// Creates the file at path, never over an existing item, with its missing folders.
Result<base::File> createFile(const fs::path& path, mode_t perm);

// Copies the source into the file that createFile made and closes it; a file
// that could not be written whole is removed again. With a sink, the file's
// digest is taken from the same pieces and handed to it under rel.
Result<void> fillFile(base::File f, const fs::path& path, Source& src, int64_t size, DigestSink* sink = nullptr,
                      std::string_view rel = {});

// Copies the regular file src to dst (which must not exist yet). With a cancel
// flag the copy stops at its end and tells report how far it is.
Result<void> copyWatched(const fs::path& src, const fs::path& dst, mode_t perm, const CancelFlag* cancel,
                         const std::function<void(int64_t, int64_t)>* report, DigestSink* sink = nullptr);

}  // namespace install::unpack
