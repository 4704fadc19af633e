// The marker that says this application manages a game folder. (The version rule
// is base/version.h.)
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace install {

inline constexpr const char* kAppMarkerName = ".velkran-app.json";
inline constexpr const char* kManagedBy = "velkran-app";

// The folder holds a readable marker of at most 4096 bytes whose "managed_by" is
// "velkran-app" (the product is not compared).
bool AppManaged(const std::filesystem::path& dir);
// Writes the marker unless one for the same product is there (its "since" stays).
[[nodiscard]] base::Result<void> WriteAppMarker(const std::filesystem::path& dir, std::string_view product);
// Removes the marker; a missing one is no error.
[[nodiscard]] base::Result<void> RemoveAppMarker(const std::filesystem::path& dir);

}  // namespace install
