// Moving a file or folder to another place, also to another volume.
#pragma once

#include <filesystem>
#include <functional>

#include "base/error.h"

namespace base {

enum class Renamed { done, otherVolume };

// Renames src to dst in one step, as the system's rename does. otherVolume
// when the two lie on different volumes (EXDEV; on Windows error 17,
// ERROR_NOT_SAME_DEVICE) and nothing happened; any other failure is an error.
[[nodiscard]] Result<Renamed> renameItem(const std::filesystem::path& src, const std::filesystem::path& dst);

using RemoveFunc = std::function<Result<void>(const std::filesystem::path&)>;

// Moves src to dst: a rename, or across volumes a copy of the tree (files, folders
// and links as links) and the removal of src. An existing dst is refused. When
// the copy fails, what was copied goes again; when the removal of src fails part
// way, src is first put back together from the copy and only then the copy goes,
// so src stays whole. remove: how trees are removed (removeTree by default).
[[nodiscard]] Result<void> moveItem(const std::filesystem::path& src, const std::filesystem::path& dst,
                                    const RemoveFunc& remove = {});

}  // namespace base
