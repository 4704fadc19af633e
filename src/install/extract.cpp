#include "install/extract.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <locale.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include "base/files.h"
#include "base/mutex.h"
#include "base/paths.h"
#include "base/state_file.h"
#include "base/text.h"

namespace install {
namespace {

using base::Error;
using base::fail;
using base::Result;

Error badPath(std::string_view name) {
  return Error::plain("velkran: unzulässiger Pfad im Paket: " + base::quote(name));
}
Error absoluteLink(std::string_view target) {
  return Error::plain("velkran: absoluter Link im Paket: " + base::quote(target));
}
Error linkLeaves(std::string_view target) {
  return Error::plain("velkran: Link zeigt aus dem Paket heraus: " + base::quote(target));
}
Error badType(std::string_view name) {
  return Error::plain("velkran: unzulässiger Dateityp im Paket: " + base::quote(name));
}
Error tooMany() { return Error::plain("velkran: Paket hat zu viele Dateien"); }
Error tooBig() { return Error::plain("velkran: Paket ist ausgepackt zu groß"); }

// Archive member names and link targets are bytes; libarchive turns the UTF-8 of
// pax records and flagged ZIP names into the current locale's charset and mangles
// whatever the "C" locale cannot hold. A UTF-8 locale for this thread keeps them as
// they are. libarchive looks the charset up once per archive, so this must be in
// place before the reader is made.
class Utf8Names {
 public:
  Utf8Names() : loc_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr))) {
    if (loc_) old_ = ::uselocale(loc_);
  }
  ~Utf8Names() {
    if (loc_) {
      ::uselocale(old_);
      ::freelocale(loc_);
    }
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t loc_;
  locale_t old_ = nullptr;
};

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveDeleter>;

// The reader's own error, unchanged; a system error keeps its code. Warnings
// count as errors too: libarchive warns, for example, when it gives up on a run of
// special tar headers and hands out an entry without a name.
Error archiveError(struct archive* a) {
  const char* msg = archive_error_string(a);
  std::string text = msg ? msg : "archive: unbekannter Fehler";
  // Some of its messages end in a line break, which has no place in the page.
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  int err = archive_errno(a);
  if (err > 0) return Error::sys(std::move(text), std::error_code(err, std::generic_category()));
  return Error::plain(std::move(text));
}

// A path as the comparisons see it: absolute (a destination of "." must work
// too), cleaned, without a final separator.
std::string cleanAbs(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return base::hostClean((ec ? p : abs).string());
}

bool within(const std::string& cleaned, const std::string& dest) {
  if (cleaned == dest) return true;
  if (dest == "/") return cleaned.size() > 1 && cleaned[0] == '/';
  return cleaned.size() > dest.size() && cleaned.compare(0, dest.size(), dest) == 0 && cleaned[dest.size()] == '/';
}

// The elements of a "/" path, without empty and "." ones.
std::vector<std::string_view> elements(std::string_view p) {
  std::vector<std::string_view> out;
  for (size_t start = 0; start <= p.size();) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view el = p.substr(start, end - start);
    if (!el.empty() && el != ".") out.push_back(el);
    start = end + 1;
  }
  return out;
}

// An entry's place: the full path and the part below the destination ("" for the
// destination itself), both cleaned.
struct Target {
  fs::path path;
  std::string rel;
};

Result<Target> joinEntry(const std::string& dest, std::string_view stored) {
  std::string name(stored);
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.empty() || name[0] == '/' || base::hostIsAbs(name) || (name.size() >= 2 && name[1] == ':'))
    return fail(badPath(name));
  // Bounded before anything walks it: no system takes longer paths, and a deep
  // one would cost a folder level (and an open folder for every tree walk) each.
  if (name.size() > kMaxNameBytes) return fail(badPath(name));
  auto els = elements(name);
  if (els.size() > kMaxNameElements) return fail(badPath(name));
  for (auto el : els)
    if (el == "..") return fail(badPath(name));
  std::string cleaned = base::hostClean(dest + "/" + name);
  if (!within(cleaned, dest)) return fail(badPath(name));
  std::string rel = cleaned.size() > dest.size() ? cleaned.substr(dest == "/" ? 1 : dest.size() + 1) : "";
  return Target{fs::path(cleaned), std::move(rel)};
}

// Links are judged lexically by checkLink, which is only sound while every folder
// on the way is a real folder. A link the package made can stand in for a folder
// and lead somewhere else: with "a/b/l" -> "../..", the link "esc" -> "a/b/l/../.."
// stays inside on paper but leads two levels above the destination. So:
// - nothing is created below a link of the package;
// - a new link's target is followed through the package's links as the system
//   will follow it (chains too, at most kMaxLinkHops links; a loop counts as
//   leaving), and refused when it steps above the destination;
// - a link made later at a place that an earlier link's way stepped back out of
//   changes where that earlier link leads, so those earlier links are followed
//   again. Only stepping back out ("..") can turn a link's way outwards: below a
//   place it never leaves, every later link leads inside by the same rules.
class LinkGuard {
 public:
  // True when a folder above rel is a link that the package made.
  bool belowLink(std::string_view rel) const {
    if (index_.empty()) return false;
    for (size_t i = rel.find('/'); i != std::string_view::npos; i = rel.find('/', i + 1))
      if (index_.contains(rel.substr(0, i))) return true;
    return false;
  }

  // Records the link at rel; its target has passed checkLink.
  Result<void> add(const std::string& rel, std::string_view target) {
    if (target.size() > kMaxNameBytes || elements(target).size() > kMaxNameElements) return fail(badPath(target));
    // A second item at the same place cannot be made; the system says so.
    if (index_.contains(rel)) return {};
    size_t idx = links_.size();
    links_.push_back({rel, std::string(target)});
    index_.emplace(rel, idx);
    std::optional<Error> refused;
    if (!staysInside(idx)) {
      refused = linkLeaves(target);
    } else if (auto it = passed_.find(rel); it != passed_.end()) {
      std::vector<size_t> earlier = it->second;
      for (size_t e : earlier) {
        if (e != idx && !staysInside(e)) {
          refused = linkLeaves(links_[e].target);
          break;
        }
      }
    }
    if (refused) {
      index_.erase(rel);
      links_.pop_back();
      return fail(std::move(*refused));
    }
    return {};
  }

 private:
  struct Link {
    std::string rel;
    std::string target;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // Follows the link's target from the link's folder. False when the way steps
  // above the destination (also to come back in by the destination's name, which
  // holds only while the staging folder keeps that name) or meets too many links.
  bool staysInside(size_t idx) {
    const Link& l = links_[idx];
    std::string cur;  // the place reached, below the destination; "" is the destination
    std::vector<size_t> lens;
    auto enter = [&](std::string_view el) {
      lens.push_back(cur.size());
      if (!cur.empty()) cur += '/';
      cur += el;
    };
    // The link's own folders are real folders: nothing is made below a link.
    if (size_t slash = l.rel.rfind('/'); slash != std::string::npos)
      for (auto el : elements(std::string_view(l.rel).substr(0, slash))) enter(el);
    std::vector<std::string_view> todo;  // the elements still to walk, the next one last
    auto push = [&todo](std::string_view target) {
      auto els = elements(target);
      todo.insert(todo.end(), els.rbegin(), els.rend());
    };
    push(l.target);
    int hops = 0;
    while (!todo.empty()) {
      std::string_view el = todo.back();
      todo.pop_back();
      if (el == "..") {
        if (lens.empty()) return false;
        auto& users = passed_[cur];
        if (users.empty() || users.back() != idx) users.push_back(idx);
        cur.resize(lens.back());
        lens.pop_back();
        continue;
      }
      enter(el);
      auto it = index_.find(std::string_view(cur));
      if (it == index_.end()) continue;
      if (++hops > kMaxLinkHops) return false;
      cur.resize(lens.back());
      lens.pop_back();
      push(links_[it->second].target);
    }
    return true;
  }

  std::vector<Link> links_;
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;  // place -> links_ index
  // Places that links' ways stepped back out of, with those links.
  std::unordered_map<std::string, std::vector<size_t>, Hash, std::equal_to<>> passed_;
};

// Entry data straight from the reader's buffers. Holes of sparse entries come
// out as zeros.
class ArchiveSource : public Source {
 public:
  explicit ArchiveSource(struct archive* a) : a_(a) {}

  Result<std::span<const char>> next() override {
    while (pending_.empty() && pendingOffset_ <= pos_) {
      if (done_) return std::span<const char>{};
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int r = archive_read_data_block(a_, &buf, &size, &offset);
      if (r == ARCHIVE_EOF) {
        done_ = true;
        return std::span<const char>{};
      }
      if (r != ARCHIVE_OK) return fail(archiveError(a_));
      pending_ = {static_cast<const char*>(buf), size};
      pendingOffset_ = offset;
    }
    if (pendingOffset_ > pos_) {
      static const std::array<char, 65536> zeros{};
      auto n = static_cast<size_t>(std::min<int64_t>(pendingOffset_ - pos_, zeros.size()));
      pos_ += static_cast<int64_t>(n);
      return std::span<const char>(zeros.data(), n);
    }
    auto out = pending_;
    pending_ = {};
    pos_ += static_cast<int64_t>(out.size());
    return out;
  }

 private:
  struct archive* a_;
  std::span<const char> pending_;
  int64_t pendingOffset_ = 0;
  int64_t pos_ = 0;
  bool done_ = false;
};

class FdSource : public Source {
 public:
  FdSource(int fd, const fs::path& path) : fd_(fd), path_(path), buf_(new char[kBuf]) {}

  Result<std::span<const char>> next() override {
    for (;;) {
      ssize_t n = ::read(fd_, buf_.get(), kBuf);
      if (n >= 0) return std::span<const char>(buf_.get(), static_cast<size_t>(n));
      if (errno != EINTR) return fail(Error::errnoError("read", path_.string(), errno));
    }
  }

 private:
  static constexpr size_t kBuf = 256 * 1024;
  int fd_;
  const fs::path& path_;
  std::unique_ptr<char[]> buf_;
};

std::string entryName(struct archive_entry* e) {
  const char* n = archive_entry_pathname(e);
  return n ? n : "";
}

Result<void> makeLink(const Target& t, std::string_view target) {
  TRY_VOID(base::makeDirs(t.path.parent_path(), 0755));
  std::string tgt(target);
  if (::symlink(tgt.c_str(), t.path.c_str()) != 0) return fail(Error::errnoError("symlink", t.path.string(), errno));
  return {};
}

// The common tail of both unpackers once the entry's place is known.
class Unpacker {
 public:
  explicit Unpacker(const fs::path& dest) : dest_(cleanAbs(dest)) {}

  Result<Target> join(std::string_view name) {
    TRY(t, joinEntry(dest_, name));
    if (guard_.belowLink(t.rel)) return fail(badPath(name));
    return t;
  }

  Result<void> addSize(int64_t size) {
    if (size < 0 || size > kMaxUnpackedBytes - total_) return fail(tooBig());
    total_ += size;
    return {};
  }

  Result<void> folder(const Target& t) { return base::makeDirs(t.path, 0755); }

  Result<void> link(const Target& t, std::string_view target) {
    TRY_VOID(checkLink(fs::path(dest_), t.path, target));
    TRY_VOID(guard_.add(t.rel, target));
    return makeLink(t, target);
  }

 private:
  std::string dest_;
  LinkGuard guard_;
  int64_t total_ = 0;
};

Result<ArchivePtr> openZip(const fs::path& pkg, size_t block) {
  ArchivePtr a(archive_read_new());
  if (!a) return fail(Error::plain("velkran: kein Speicher für den ZIP-Leser"));
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), pkg.c_str(), block) != ARCHIVE_OK) return fail(archiveError(a.get()));
  return a;
}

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
  int64_t index_ GUARDED_BY(mu_) = INT64_MAX;
  std::optional<Error> err_ GUARDED_BY(mu_);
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

  Result<std::span<const char>> next() override {
    if (cancel_.set()) return fail(cancel_.error());
    // This entry's own result does not matter any more; the text is never shown.
    if (first_ && first_->before(index_)) return fail(Error::canceled());
    TRY(piece, in_.next());
    if (read_) progress_.reach(archive_filter_bytes(read_, -1));
    else progress_.add(static_cast<int64_t>(piece.size()));
    if (reportHere_) progress_.report();
    return piece;
  }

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
Result<base::Fd> createFile(const fs::path& path, mode_t perm) {
  TRY_VOID(base::makeDirs(path.parent_path(), 0755));
  base::Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
  if (!f.valid()) return fail(Error::errnoError("open", path.string(), errno));
  return f;
}

// Copies the source into the file that createFile made and closes it; a file
// that could not be written whole is removed again.
Result<void> fillFile(base::Fd f, const fs::path& path, Source& src, int64_t size) {
  std::optional<Error> err;
  int64_t copied = 0;
  bool overlong = false;
  while (!err) {
    auto piece = src.next();
    if (!piece) {
      err = piece.error();
      break;
    }
    if (piece->empty()) break;
    if (static_cast<int64_t>(piece->size()) > size - copied) {
      // The entry runs past its declared size: stop here instead of reading it to
      // its end, however long it claims to be.
      overlong = true;
      break;
    }
    if (auto w = base::writeAll(f.get(), std::string_view(piece->data(), piece->size()), path.string()); !w)
      err = w.error();
    else
      copied += static_cast<int64_t>(piece->size());
  }
  if (auto c = f.close(path.string()); !c && !err) err = c.error();
  if (!err && (overlong || copied != size))
    err = Error::plain("velkran: Datei im Paket hat die falsche Größe: " + path.filename().string());
  if (err) {
    // A cut-off file must not pass for a whole one.
    Result<void> removed;
    if (::unlink(path.c_str()) != 0) removed = fail(Error::errnoError("remove", path.string(), errno));
    return fail(base::withCleanup(std::move(*err), removed));
  }
  return {};
}

Result<void> copyWatched(const fs::path& src, const fs::path& dst, mode_t perm, const CancelFlag* cancel,
                         const std::function<void(int64_t, int64_t)>* report) {
  // Non-blocking so that a named pipe cannot stall the open; cleared once the
  // file is known to be a regular one.
  base::Fd in(::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return fail(Error::errnoError("open", src.string(), errno));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return fail(Error::errnoError("stat", src.string(), errno));
  if (!S_ISREG(st.st_mode))
    return fail(Error::plain("velkran: " + base::quote(src.string()) + " ist keine gewöhnliche Datei"));
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
  FdSource source(in.get(), src);
  TRY(out, createFile(dst, perm));
  if (!cancel) return fillFile(std::move(out), dst, source, st.st_size);
  Progress progress(*report, st.st_size);
  WatchedSource watched(source, *cancel, progress);
  TRY_VOID(fillFile(std::move(out), dst, watched.reportHere(), st.st_size));
  progress.report();
  return {};
}

// ---- ZIP ----

struct ZipCensus {
  int64_t entries = 0;
  int64_t files = 0;
  int64_t bytes = 0;  // declared, at most one past the limit
};

// The directory is counted in a pass of its own so that an oversized archive
// writes nothing. Small reads: only the headers are visited.
Result<ZipCensus> censusZip(const fs::path& pkg) {
  TRY(a, openZip(pkg, 4096));
  ZipCensus c;
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail(archiveError(a.get()));
    if (++c.entries > kMaxZipEntries) return fail(tooMany());
    if (archive_entry_filetype(e) == AE_IFREG) c.files++;
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0)
      c.bytes = std::min(c.bytes + std::min(archive_entry_size(e), kMaxUnpackedBytes + 1), kMaxUnpackedBytes + 1);
  }
  return c;
}

int coresToUse() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                            : static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 1, kMaxUnpackThreads);
}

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
    base::Fd file;
    fs::path path;
    int64_t size = 0;
  };

  ZipPool(const fs::path& pkg, int workers, const CancelFlag& cancel, FirstError& first, Progress& progress)
      : pkg_(pkg), cancel_(cancel), first_(first), progress_(progress) {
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
  ~ZipPool() { finish(); }
  ZipPool(const ZipPool&) = delete;
  ZipPool& operator=(const ZipPool&) = delete;

  size_t threads() const { return threads_.size(); }

  // Waits while the queue is full, telling the progress meanwhile.
  void push(Item item) {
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

  // No more items: waits for the workers, telling the progress meanwhile.
  void finish() {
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

 private:
  // Files in flight, each with an open descriptor; enough to keep the workers fed.
  static constexpr size_t kQueue = 64;

  void work() {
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

  Result<void> write(ArchivePtr& a, int64_t& at, Item& item) {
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
    return fillFile(std::move(item.file), item.path, src.stopAfter(first_, item.index), item.size);
  }

  // A file that will not be written: its empty place goes again.
  static void drop(Item& item) {
    item.file.reset();
    ::unlink(item.path.c_str());
  }

  const fs::path& pkg_;
  const CancelFlag& cancel_;
  FirstError& first_;
  Progress& progress_;
  base::Mutex mu_;
  // Wake-ups only for whom they concern: an item for a worker, room for the walk,
  // the last worker's end for finish.
  std::condition_variable_any work_, room_, idle_;
  std::deque<Item> queue_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  int running_ GUARDED_BY(mu_) = 0;
  std::vector<std::thread> threads_;

 public:
  // The seekable reader seeks to every entry and then reads a whole block, so a
  // small block keeps packages of many small files cheap; large files lose
  // nothing measurable by it.
  static constexpr size_t kDataBlock = 16 * 1024;
};

// One entry in the archive's order; a regular file is written at once (no pool)
// or made and handed to the pool.
Result<void> zipEntry(struct archive* a, struct archive_entry* e, int64_t index, Unpacker& u, ZipPool* pool,
                      const CancelFlag& cancel, Progress& progress) {
  std::string name = entryName(e);
  int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
  TRY_VOID(u.addSize(size));
  TRY(t, u.join(name));
  if (archive_entry_hardlink(e)) return fail(badType(name));
  switch (archive_entry_filetype(e)) {
    case AE_IFDIR:
      TRY_VOID(u.folder(t));
      progress.add(size);
      return {};
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(e);
      TRY_VOID(u.link(t, std::string_view(target ? target : "").substr(0, kMaxZipLinkTarget)));
      progress.add(size);
      return {};
    }
    case AE_IFREG: {
      TRY(f, createFile(t.path, filePerm(archive_entry_perm(e))));
      if (pool) {
        pool->push({.index = index, .file = std::move(f), .path = std::move(t.path), .size = size});
        return {};
      }
      ArchiveSource data(a);
      WatchedSource src(data, cancel, progress);
      return fillFile(std::move(f), t.path, src.reportHere(), size);
    }
    default:
      return fail(badType(name));
  }
}

}  // namespace

mode_t filePerm(mode_t mode) { return (mode & 0111) ? 0755 : 0644; }

Result<fs::path> safeJoin(const fs::path& dest, std::string_view name) {
  TRY(t, joinEntry(cleanAbs(dest), name));
  return t.path;
}

Result<void> checkLink(const fs::path& dest, const fs::path& link, std::string_view target) {
  if (target.starts_with('/') || base::hostIsAbs(target)) return fail(absoluteLink(target));
  std::string joined = base::hostClean(cleanAbs(link.parent_path()) + "/" + std::string(target));
  if (!within(joined, cleanAbs(dest))) return fail(linkLeaves(target));
  return {};
}

Result<void> writeFile(const fs::path& path, Source& src, int64_t size, mode_t perm) {
  TRY(f, createFile(path, perm));
  return fillFile(std::move(f), path, src, size);
}

Result<void> copyFile(const fs::path& src, const fs::path& dst, mode_t perm) {
  return copyWatched(src, dst, perm, nullptr, nullptr);
}

Result<void> extractZip(const fs::path& pkg, const fs::path& dest, const ExtractOptions& opt) {
  Utf8Names names;
  TRY(census, censusZip(pkg));
  CancelFlag cancel(opt.ctx);
  Progress progress(opt.progress, census.bytes);
  int workers = opt.workers;
  // Threads pay off only where there is data to move.
  if (workers <= 0) workers = census.files < 2 || census.bytes < (int64_t{1} << 20) ? 1 : coresToUse();
  FirstError first;
  std::optional<ZipPool> pool;
  if (workers > 1) {
    pool.emplace(pkg, workers, cancel, first, progress);
    if (pool->threads() == 0) pool.reset();
  }
  {
    // With a pool this reader only visits the headers.
    auto a = openZip(pkg, pool ? 4096 : ZipPool::kDataBlock);
    if (!a) return fail(a.error());
    Unpacker u(dest);
    for (int64_t i = 0; !first.before(i); i++) {
      if (cancel.set()) {
        first.record(i, cancel.error());
        break;
      }
      progress.report();
      struct archive_entry* e = nullptr;
      int r = archive_read_next_header(a->get(), &e);
      if (r == ARCHIVE_EOF) break;
      auto done = r == ARCHIVE_OK ? zipEntry(a->get(), e, i, u, pool ? &*pool : nullptr, cancel, progress)
                                  : fail(archiveError(a->get()));
      if (!done) first.record(i, done.error());
    }
  }
  if (pool) pool->finish();
  if (auto err = first.take()) return fail(std::move(*err));
  progress.report();
  return {};
}

Result<void> extractTarGz(const fs::path& pkg, const fs::path& dest, const ExtractOptions& opt) {
  Utf8Names names;
  ArchivePtr a(archive_read_new());
  if (!a) return fail(Error::plain("velkran: kein Speicher für den tar-Leser"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), pkg.c_str(), 256 * 1024) != ARCHIVE_OK) return fail(archiveError(a.get()));
  // libarchive reads an uncompressed tar just as well; a package that claims to be
  // gzip-compressed must be.
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
    return fail(Error::plain("velkran: Paket ist nicht gzip-komprimiert"));
  CancelFlag cancel(opt.ctx);
  std::error_code ec;
  auto pkgSize = static_cast<int64_t>(fs::file_size(pkg, ec));
  Progress progress(opt.progress, ec ? 0 : pkgSize);
  Unpacker u(dest);
  for (int64_t count = 0;; count++) {
    if (cancel.set()) return fail(cancel.error());
    progress.reach(archive_filter_bytes(a.get(), -1));
    progress.report();
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail(archiveError(a.get()));
    if (count >= kMaxTarEntries) return fail(tooMany());
    std::string stored = entryName(e);
    std::string_view name = stored;
    if (name == "./" || name == ".") continue;
    if (name.starts_with("./")) name.remove_prefix(2);
    TRY(t, u.join(name));
    if (archive_entry_hardlink(e)) return fail(badType(stored));
    switch (archive_entry_filetype(e)) {
      case AE_IFREG: {
        int64_t size = archive_entry_size(e);
        TRY_VOID(u.addSize(size));
        ArchiveSource data(a.get());
        WatchedSource src(data, cancel, progress);
        TRY_VOID(writeFile(t.path, src.countRead(a.get()).reportHere(), size, filePerm(archive_entry_perm(e))));
        break;
      }
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(e);
        TRY_VOID(u.link(t, target ? target : ""));
        break;
      }
      case AE_IFDIR:
        TRY_VOID(u.folder(t));
        break;
      default:
        return fail(badType(stored));
    }
  }
  progress.reach(pkgSize);
  progress.report();
  return {};
}

Result<void> Extract(const fs::path& pkg, const fs::path& dest, const ExtractOptions& opt) {
  std::string name = base::toLowerASCII(pkg.filename().string());
  if (name.ends_with(".zip")) return extractZip(pkg, dest, opt);
  if (name.ends_with(".tar.gz") || name.ends_with(".tgz")) return extractTarGz(pkg, dest, opt);
  CancelFlag cancel(opt.ctx);
  if (cancel.set()) return fail(cancel.error());
  return copyWatched(pkg, dest / pkg.filename(), 0755, &cancel, &opt.progress);
}

}  // namespace install
