// Version numbers and the marker that says this application manages a game folder.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace install {

inline constexpr const char* kAppMarkerName = ".velkran-app.json";
inline constexpr const char* kManagedBy = "velkran-app";

// Exactly three dot-separated parts of 1 to 6 ASCII digits each.
bool validVersion(std::string_view v);
// The three numbers of a valid version; (0, 0, 0) for any other text.
std::array<int64_t, 3> splitVersion(std::string_view v);
// -1, 0 or 1; an invalid version counts as 0.0.0.
int CompareVersions(std::string_view a, std::string_view b);

// The folder holds a readable marker of at most 4096 bytes whose "managed_by" is
// "velkran-app" (the product is not compared).
bool AppManaged(const std::filesystem::path& dir);
// Writes the marker unless one for the same product is there (its "since" stays).
[[nodiscard]] base::Result<void> WriteAppMarker(const std::filesystem::path& dir, std::string_view product);
// Removes the marker; a missing one is no error.
[[nodiscard]] base::Result<void> RemoveAppMarker(const std::filesystem::path& dir);

}  // namespace install
