#include "install/zip_pool.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>

#include "base/os_process.h"

namespace install::unpack {

int coresToUse() { return std::clamp(base::usableCores(), 1, kMaxUnpackThreads); }

ZipPool::ZipPool(const fs::path& pkg, int workers, const CancelFlag& cancel, FirstError& first, Progress& progress,
                 DigestSink* digests)
    : pkg_(pkg), cancel_(cancel), first_(first), progress_(progress), digests_(digests) {
  for (int k = 0; k < workers; k++) {
    {
      base::Lock lk(mu_);
      running_++;
    }
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      base::Lock lk(mu_);
      running_--;
      break;
    }
  }
}

void ZipPool::push(Item item) {
  base::Lock lk(mu_);
  while (queue_.size() >= kQueue && !cancel_.set() && !first_.before(item.index)) {
    room_.wait_for(lk, std::chrono::milliseconds(50));
    lk.unlock();
    progress_.report();
    lk.lock();
  }
  queue_.push_back(std::move(item));
  lk.unlock();
  work_.notify_one();
}

void ZipPool::finish() {
  base::Lock lk(mu_);
  closed_ = true;
  work_.notify_all();
  while (running_ > 0) {
    idle_.wait_for(lk, std::chrono::milliseconds(50));
    lk.unlock();
    progress_.report();
    lk.lock();
  }
  lk.unlock();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void ZipPool::work() {
  Utf8Names names;
  ArchivePtr a;
  int64_t at = -1;  // the entry the reader stands at
  for (;;) {
    std::optional<Item> item;
    bool wasFull = false;
    {
      base::Lock lk(mu_);
      while (queue_.empty() && !closed_) work_.wait(lk);
      if (queue_.empty()) break;
      wasFull = queue_.size() >= kQueue;
      item.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    if (wasFull) room_.notify_one();
    if (cancel_.set() || first_.before(item->index)) {
      drop(*item);
      continue;
    }
    if (auto r = write(a, at, *item); !r) first_.record(item->index, r.error());
  }
  base::Lock lk(mu_);
  if (--running_ == 0) idle_.notify_all();
}

Result<void> ZipPool::write(ArchivePtr& a, int64_t& at, Item& item) {
  if (!a) {
    auto opened = openZip(pkg_, kDataBlock);
    if (!opened) {
      drop(item);
      return fail(opened.error());
    }
    a = std::move(*opened);
  }
  while (at < item.index) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r != ARCHIVE_OK) {
      drop(item);
      if (r == ARCHIVE_EOF) return fail(Error::plain("velkran: Paket hat sich beim Auspacken verändert"));
      return fail(archiveError(a.get()));
    }
    at++;
  }
  ArchiveSource data(a.get());
  WatchedSource src(data, cancel_, progress_);
  return fillFile(std::move(item.file), item.path, src.stopAfter(first_, item.index), item.size, digests_, item.rel);
}

void ZipPool::drop(Item& item) {
  item.file.reset();
  (void)base::removeFile(item.path);
}

}  // namespace install::unpack
