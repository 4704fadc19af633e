#include "base/paths.h"

#include <algorithm>
#include <vector>

namespace base {
namespace {

bool isSep(char c) { return c == '/' || c == '\\'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the volume part: "C:" or "\\host\share".
size_t winVolumeLen(std::string_view p) {
  if (p.size() >= 2 && isLetter(p[0]) && p[1] == ':') return 2;
  if (p.size() >= 2 && isSep(p[0]) && isSep(p[1]) && (p.size() == 2 || !isSep(p[2]))) {
    // \\host\share
    size_t i = 2;
    while (i < p.size() && !isSep(p[i])) i++;
    if (i == 2 || i >= p.size()) return p.size() == 2 ? 0 : i;
    i++;
    size_t shareStart = i;
    while (i < p.size() && !isSep(p[i])) i++;
    if (i == shareStart) return shareStart - 1;
    return i;
  }
  return 0;
}

// Cleans the part after the volume; sep is the separator to write.
std::string cleanRest(std::string_view p, char sep, bool (*sepTest)(char)) {
  bool rooted = !p.empty() && sepTest(p[0]);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && sepTest(p[i])) i++;
    size_t start = i;
    while (i < p.size() && !sepTest(p[i])) i++;
    std::string_view el = p.substr(start, i - start);
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(el);
      continue;
    }
    parts.push_back(el);
  }
  std::string out;
  if (rooted) out += sep;
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += sep;
    out.append(parts[k]);
  }
  return out;
}

bool posixSep(char c) { return c == '/'; }

}  // namespace

bool winIsAbs(std::string_view p) {
  if (p.size() >= 3 && isLetter(p[0]) && p[1] == ':' && isSep(p[2])) return true;
  return p.size() >= 2 && isSep(p[0]) && isSep(p[1]);
}

std::string winClean(std::string_view p) {
  size_t vl = winVolumeLen(p);
  std::string vol(p.substr(0, vl));
  for (auto& c : vol)
    if (c == '/') c = '\\';
  std::string rest = cleanRest(p.substr(vl), '\\', isSep);
  if (rest.empty()) {
    if (vl > 0 && vl < p.size() && isSep(p[vl])) return vol + "\\";
    return vol + (vl == 2 || vl == 0 ? "." : "");
  }
  return vol + rest;
}

std::string posixClean(std::string_view p) {
  std::string out = cleanRest(p, '/', posixSep);
  return out.empty() ? "." : out;
}

#ifdef _WIN32
bool hostIsAbs(std::string_view p) { return winIsAbs(p); }
std::string hostClean(std::string_view p) { return winClean(p); }
char hostSeparator() { return '\\'; }
std::string hostSlashes(std::string_view p) {
  std::string out(p);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}
#else
bool hostIsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }
std::string hostClean(std::string_view p) { return posixClean(p); }
char hostSeparator() { return '/'; }
std::string hostSlashes(std::string_view p) { return std::string(p); }
#endif

}  // namespace base
