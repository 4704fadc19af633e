#include "base/os_env.h"

#include "base/text.h"

namespace base {
namespace {

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

bool envNamesEqualIgnoringCase(std::string_view a, std::string_view b) { return toLowerASCII(a) == toLowerASCII(b); }

std::vector<std::string> mergeEnv(const std::vector<std::string>& inherited, const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (const auto& e : inherited) {
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || envNamesEqual(nameOf(x), nameOf(e));
    if (!replaced) out.push_back(e);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

}  // namespace base
