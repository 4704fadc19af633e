// The version rule: release and installed versions are three dot-separated parts
// of 1 to 6 ASCII digits; leading zeros do not count. Every decision on whether
// one version is newer than another uses CompareVersions.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace base {

// Exactly three dot-separated parts of 1 to 6 ASCII digits each.
bool validVersion(std::string_view v);
// The three numbers of a valid version; (0, 0, 0) for any other text.
std::array<int64_t, 3> splitVersion(std::string_view v);
// -1, 0 or 1; an invalid version counts as 0.0.0.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace base
