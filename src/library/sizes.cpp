#include "library/sizes.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

#include "base/os_file.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/utf8_path.h"
#include "library/manager.h"

namespace library {

namespace fs = std::filesystem;

namespace {
// How many entries the walk takes between two looks at its context.
constexpr int kCheckEvery = 256;

using FileId = std::pair<uint64_t, uint64_t>;  // volume, index
}  // namespace

base::Result<int64_t> DiskUsage(const base::Context& c, const std::string& root) {
  using Type = base::FileInfo::Type;
  // The root is the folder the record names; when that is a link, the game lives
  // behind it. Nothing below the root is followed.
  base::FileInfo top;
  {
    TRY(f, base::File::openRead(base::pathFromUtf8(root), base::Links::follow));
    TRY(i, f.info());
    top = i;
  }
  if (top.type != Type::folder) return top.type == Type::file ? top.size : 0;

  int64_t total = 0;
  std::set<FileId> seenFiles, seenDirs{{top.volume, top.index}};
  // Folders still to list: a list, not a recursion, so that no depth of the tree
  // can exhaust the stack, and only one folder is open at a time.
  std::vector<fs::path> pending{base::pathFromUtf8(root)};
  int sinceCheck = 0;
  while (!pending.empty()) {
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (++sinceCheck >= kCheckEvery) {
        sinceCheck = 0;
        TRY_VOID(c.check());
      }
      const fs::path& p = it->path();
      auto st = base::pathInfo(p);
      if (!st || st->type == Type::missing) continue;  // gone since it was listed
      if (st->type == Type::folder) {
        if (seenDirs.insert({st->volume, st->index}).second) pending.push_back(p);
      } else if (st->type == Type::file || st->type == Type::link) {
        if (st->links > 1 && st->type == Type::file && !seenFiles.insert({st->volume, st->index}).second) continue;
        total += st->size;
      }
    }
  }
  TRY_VOID(c.check());
  return total;
}

std::string measuredRoot(const library::Install& rec) {
  if (!rec.Managed && rec.Entries.size() == 1 && base::toLowerASCII(rec.Entries[0]).ends_with(".app"))
    return base::utf8(base::pathFromUtf8(rec.Dir) / base::pathFromUtf8(rec.Entries[0]));
  return rec.Dir;
}

bool sameInstall(const library::Install& a, const library::Install& b) {
  return a.Product == b.Product && a.Dir == b.Dir && a.Managed == b.Managed && a.Entries == b.Entries &&
         a.Version == b.Version && a.InstalledAt == b.InstalledAt;
}

int64_t SizeTable::of(const library::Install* rec) const {
  if (!rec || rec->Version.empty()) return 0;
  auto it = known.find(rec->Product);
  return it != known.end() && sameInstall(it->second.of, *rec) ? it->second.bytes : 0;
}

void Manager::measureLater(const std::string& product) {
  {
    base::Lock lk(mu);
    if (!product.empty() && std::find(sizes.queue.begin(), sizes.queue.end(), product) == sizes.queue.end())
      sizes.queue.push_back(product);
    // Before Start the queue only fills: Start measures every game.
    if (sizes.walking || !started) return;
    sizes.walking = true;
  }
  go([this](const base::Context& c) { measureQueued(c); });
}

void Manager::measureQueued(const base::Context& c) {
  for (;;) {
    std::optional<library::Install> rec;
    std::string libraryDir;
    {
      base::Lock lk(mu);
      while (!rec && !sizes.queue.empty()) {
        std::string product = sizes.queue.front();
        sizes.queue.erase(sizes.queue.begin());
        // A game without its folder, or one being removed, has nothing to measure.
        if (const library::Install* r = installs.find(product);
            r && !r->Version.empty() && !installs.removing.contains(product))
          rec = *r;
      }
      libraryDir = settings.LibraryDir;
    }
    if (c.done()) return;
    if (!rec) {
      // The queue ran empty: the free space as it is after what was just done.
      uint64_t free = cfg.FreeBytes(libraryDir);
      bool news, again;
      {
        base::Lock lk(mu);
        news = free != sizes.libraryFree || libraryDir != sizes.freeFor;
        sizes.libraryFree = free;
        sizes.freeFor = libraryDir;
        // Asked for again, or the games folder changed, while the disk was read.
        again = !sizes.queue.empty() || libraryDir != settings.LibraryDir;
        if (!again) sizes.walking = false;
      }
      if (news) changed();
      if (!again) return;
      continue;
    }
    auto [walk, stopWalk] = base::withCancel(c);
    bool gone;
    {
      base::Lock lk(mu);
      gone = installs.removing.contains(rec->Product);  // being removed since it was picked
      if (!gone) {
        sizes.measuring = rec->Product;
        sizes.stopMeasuring = stopWalk;
      }
    }
    if (gone) {
      stopWalk();
      continue;
    }
    if (cfg.MeasureBegins) cfg.MeasureBegins(rec->Product);
    auto bytes = DiskUsage(walk, measuredRoot(*rec));
    bool news = false;
    {
      base::Lock lk(mu);
      sizes.measuring.clear();
      sizes.stopMeasuring = nullptr;
      readDone.notifyAll();
    }
    stopWalk();
    if (!bytes) continue;  // unreadable or cancelled: the card shows no size
    {
      base::Lock lk(mu);
      // The game may have been updated, removed or adopted anew meanwhile: such a
      // figure belongs to nothing any more.
      const library::Install* now = installs.find(rec->Product);
      news = now && sameInstall(*now, *rec) && sizes.of(now) != *bytes;
      if (news) sizes.known[rec->Product] = SizeTable::Known{*bytes, *rec};
    }
    if (news) changed();
  }
}

void Manager::measureAll() {
  std::vector<std::string> products;
  {
    base::Lock lk(mu);
    for (const auto& [product, rec] : installs.records) products.push_back(product);
  }
  for (const auto& p : products) measureLater(p);
  if (products.empty()) measureLater("");
}

}  // namespace library
