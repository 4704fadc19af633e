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
// Makes one item at to like the one at from, whose status (link not followed) is
// st: not what lies below a folder.
using CopyFunc = std::function<Result<void>(const std::filesystem::path& from, const std::filesystem::path& to,
                                            std::filesystem::file_status st)>;

// Calls visit for root and then for everything below it, each folder before its
// contents, links not followed, with the path relative to root ("" for root).
// A loop over the iterator's own stack, not a recursion.
using VisitFunc = std::function<Result<void>(const std::filesystem::path& item, const std::filesystem::path& rel,
                                             std::filesystem::file_status st)>;
[[nodiscard]] Result<void> walkTree(const std::filesystem::path& root, const VisitFunc& visit);

// The plain copy of one item: a link with the same target, a folder, or a file
// with what the system copies of it.
[[nodiscard]] Result<void> copyItem(const std::filesystem::path& from, const std::filesystem::path& to,
                                    std::filesystem::file_status st);

// Moves src to dst: a rename, or across volumes a copy of the tree (files, folders
// and links as links) and the removal of src. An existing dst is refused. When
// the copy fails, what was copied goes again; when the removal of src fails part
// way, src is first put back together from the copy and only then the copy goes,
// so src stays whole. remove: how trees are removed (removeTree by default);
// copy: how each item is copied (copyItem by default).
[[nodiscard]] Result<void> moveItem(const std::filesystem::path& src, const std::filesystem::path& dst,
                                    const RemoveFunc& remove = {}, const CopyFunc& copy = {});

}  // namespace base
