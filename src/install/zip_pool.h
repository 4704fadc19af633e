// The threads that write a ZIP's files while the calling thread walks it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/mutex.h"
#include "install/archive_reader.h"
#include "install/unpack_io.h"

namespace install::unpack {

// Threads for a ZIP: the cores this process may use, at most kMaxUnpackThreads.
int coresToUse();

// The threads that write a ZIP's regular files. The calling thread walks the
// archive in its order and does everything else itself, exactly as an unpacking
// on one thread would: every check, the size total, folders, links, and each
// file's folders and the (empty) file itself. Only then is the file handed over,
// already open, and a worker copies its data from a reader of its own. So every
// entry meets the folder tree as it would be at its turn on one thread:
// - a later link can never take the place of a folder or file that an earlier
//   entry is still waiting to fill (the place is taken, the link fails as it
//   would), and nothing can be written below a link, since the walk refuses it
//   before it creates a thing;
// - link chains and the links that an earlier link's way stepped back out of
//   are judged in one place, in order, as before;
// - a file's data lands only in the file that the walk made for it.
// Errors are kept by entry: the one of the entry first in the archive wins,
// whichever thread meets it. Entries after it stop at once, and the files made
// for them and not written yet are removed again; entries before it go on, since
// one of them may still fail first.
class ZipPool {
 public:
  struct Item {
    int64_t index = 0;
    base::File file;
    fs::path path;
    int64_t size = 0;
    std::string rel;  // the path below the destination, for the digests
  };

  ZipPool(const fs::path& pkg, int workers, const CancelFlag& cancel, FirstError& first, Progress& progress,
          DigestSink* digests = nullptr);
  ~ZipPool() { finish(); }
  ZipPool(const ZipPool&) = delete;
  ZipPool& operator=(const ZipPool&) = delete;

  size_t threads() const { return threads_.size(); }

  // Waits while the queue is full, telling the progress meanwhile.
  void push(Item item);

  // No more items: waits for the workers, telling the progress meanwhile.
  void finish();

 private:
  // Files in flight, each with an open descriptor; enough to keep the workers fed.
  static constexpr size_t kQueue = 64;

  void work();

  Result<void> write(ArchivePtr& a, int64_t& at, Item& item);

  // A file that will not be written: its empty place goes again.
  static void drop(Item& item);

  const fs::path& pkg_;
  const CancelFlag& cancel_;
  FirstError& first_;
  Progress& progress_;
  DigestSink* digests_;
  base::Mutex mu_;
  // Wake-ups only for whom they concern: an item for a worker, room for the walk,
  // the last worker's end for finish.
  std::condition_variable_any work_, room_, idle_;
  std::deque<Item> queue_ VK_GUARDED_BY(mu_);
  bool closed_ VK_GUARDED_BY(mu_) = false;
  int running_ VK_GUARDED_BY(mu_) = 0;
  std::vector<std::thread> threads_;

 public:
  // The seekable reader seeks to every entry and then reads a whole block, so a
  // small block keeps packages of many small files cheap; large files lose
  // nothing measurable by it.
  static constexpr size_t kDataBlock = 16 * 1024;
};

}  // namespace install::unpack
