// The rules that keep an unpacked package inside its destination: where an
// entry's name may lead, and where the package's links may point. Everything
// here judges names and targets as text; nothing touches the disk.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace install {

namespace fs = std::filesystem;

// An entry's name, and a link's target, may be at most this long and hold at most
// this many elements; anything longer or deeper is an unsafe path.
inline constexpr size_t kMaxNameBytes = 4096;
inline constexpr size_t kMaxNameElements = 256;
// A link's target is followed through at most this many of the package's links.
inline constexpr int kMaxLinkHops = 40;

// The path of an entry below dest, or "velkran: unzulässiger Pfad im Paket: %q"
// (also for a name over kMaxNameBytes or kMaxNameElements).
[[nodiscard]] base::Result<fs::path> safeJoin(const fs::path& dest, std::string_view name);
// Refuses an absolute target or one that leaves dest, judged from the link's folder.
[[nodiscard]] base::Result<void> checkLink(const fs::path& dest, const fs::path& link, std::string_view target);

// The pieces the unpackers build on.
namespace unpack {

using base::Error;
using base::fail;
using base::Result;

// "velkran: unzulässiger Pfad im Paket: %q"
Error badPath(std::string_view name);

// A path as the comparisons see it: absolute (a destination of "." must work
// too), cleaned, without a final separator.
std::string cleanAbs(const fs::path& p);

// An entry's place: the full path and the part below the destination ("" for the
// destination itself), both cleaned.
struct Target {
  fs::path path;
  std::string rel;
};

// The place of the stored name below dest (as cleanAbs gives it), or badPath.
Result<Target> joinEntry(const std::string& dest, std::string_view stored);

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
  bool belowLink(std::string_view rel) const;

  // Records the link at rel; its target has passed checkLink.
  Result<void> add(const std::string& rel, std::string_view target);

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
  bool staysInside(size_t idx);

  std::vector<Link> links_;
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;  // place -> links_ index
  // Places that links' ways stepped back out of, with those links.
  std::unordered_map<std::string, std::vector<size_t>, Hash, std::equal_to<>> passed_;
};

}  // namespace unpack
}  // namespace install
