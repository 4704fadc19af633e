#include "base/version.h"

namespace base {

bool validVersion(std::string_view v) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') i++;
    size_t len = i - start;
    if (len < 1 || len > 6) return false;
    parts++;
    if (i == v.size()) break;
    if (v[i] != '.' || parts == 3) return false;
    i++;
  }
  return parts == 3;
}

std::array<int64_t, 3> splitVersion(std::string_view v) {
  std::array<int64_t, 3> out{0, 0, 0};
  if (!validVersion(v)) return out;
  int k = 0;
  for (char c : v) {
    if (c == '.') k++;
    else out[k] = out[k] * 10 + (c - '0');
  }
  return out;
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto x = splitVersion(a), y = splitVersion(b);
  for (int i = 0; i < 3; i++) {
    if (x[i] < y[i]) return -1;
    if (x[i] > y[i]) return 1;
  }
  return 0;
}

}  // namespace base
