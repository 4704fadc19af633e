#include "install/safe_path.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "base/paths.h"
#include "base/text.h"
#include "base/utf8_path.h"

namespace install {
namespace unpack {
namespace {

Error absoluteLink(std::string_view target) {
  return Error::plain("velkran: absoluter Link im Paket: " + base::quote(target));
}
Error linkLeaves(std::string_view target) {
  return Error::plain("velkran: Link zeigt aus dem Paket heraus: " + base::quote(target));
}

// Whether the cleaned path is dest or lies below it, by the system's separator.
// A root (POSIX "/", a Windows drive root such as C:\) ends in the separator itself.
bool within(const std::string& cleaned, const std::string& dest) {
  if (cleaned == dest) return true;
  const char sep = base::hostSeparator();
  if (!dest.empty() && dest.back() == sep)
    return cleaned.size() > dest.size() && cleaned.compare(0, dest.size(), dest) == 0;
  return cleaned.size() > dest.size() && cleaned.compare(0, dest.size(), dest) == 0 && cleaned[dest.size()] == sep;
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

}  // namespace

Error badPath(std::string_view name) {
  return Error::plain("velkran: unzulässiger Pfad im Paket: " + base::quote(name));
}

std::string cleanAbs(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return base::hostClean(base::utf8(ec ? p : abs));
}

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
  const bool root = !dest.empty() && dest.back() == base::hostSeparator();
  // The part below the destination with "/" between its elements, on every system.
  std::string rel = cleaned.size() > dest.size() ? base::hostSlashes(cleaned.substr(dest.size() + (root ? 0 : 1))) : "";
  return Target{base::pathFromUtf8(cleaned), std::move(rel)};
}

bool LinkGuard::belowLink(std::string_view rel) const {
  if (index_.empty()) return false;
  for (size_t i = rel.find('/'); i != std::string_view::npos; i = rel.find('/', i + 1))
    if (index_.contains(rel.substr(0, i))) return true;
  return false;
}

Result<void> LinkGuard::add(const std::string& rel, std::string_view target) {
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

bool LinkGuard::staysInside(size_t idx) {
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

}  // namespace unpack

using base::fail;
using base::Result;
using unpack::cleanAbs;

Result<fs::path> safeJoin(const fs::path& dest, std::string_view name) {
  TRY(t, unpack::joinEntry(cleanAbs(dest), name));
  return t.path;
}

Result<void> checkLink(const fs::path& dest, const fs::path& link, std::string_view target) {
  if (target.starts_with('/') || base::hostIsAbs(target)) return fail(unpack::absoluteLink(target));
  std::string joined = base::hostClean(cleanAbs(link.parent_path()) + "/" + std::string(target));
  if (!unpack::within(joined, cleanAbs(dest))) return fail(unpack::linkLeaves(target));
  return {};
}

}  // namespace install
