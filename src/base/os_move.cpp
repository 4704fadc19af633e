#include "base/os_move.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/utf8_path.h"

namespace base {
namespace fs = std::filesystem;
namespace {

Error fsError(std::string_view op, const fs::path& p, std::error_code ec) {
  return Error::sys(fmt::format("{} {}: {}", op, utf8(p), ec.message()), ec);
}

Result<void> copyTree(const fs::path& src, const fs::path& dst, const CopyFunc& copy) {
  return walkTree(src, [&](const fs::path& item, const fs::path& rel, fs::file_status st) {
    return copy(item, rel.empty() ? dst : dst / rel, st);
  });
}

// Puts back into orig every item of copy that orig lacks; what is still there is
// whole already (a removal takes away whole files, never parts of one).
Result<void> restoreFrom(const fs::path& from, const fs::path& orig, const CopyFunc& copy) {
  return walkTree(from, [&](const fs::path& item, const fs::path& rel, fs::file_status st) -> Result<void> {
    fs::path to = rel.empty() ? orig : orig / rel;
    TRY(there, pathInfo(to));
    if (there.type != FileInfo::Type::missing) return {};
    return copy(item, to, st);
  });
}

}  // namespace

Result<void> copyItem(const fs::path& src, const fs::path& to, fs::file_status st) {
  std::error_code ec;
  if (fs::is_symlink(st)) {
    TRY(target, readLink(src));
    return makeLink(to, target);
  }
  if (fs::is_directory(st)) {
    fs::create_directory(to, src, ec);
  } else if (fs::is_regular_file(st)) {
    fs::copy_file(src, to, fs::copy_options::none, ec);
  } else {
    return fail(fmt::format("{} ist weder Datei noch Ordner noch Link.", utf8(src)));
  }
  if (ec) return fail(fsError("copy", to, ec));
  return {};
}

Result<void> walkTree(const fs::path& src, const VisitFunc& visit) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(src, ec);
  if (ec) return fail(fsError("stat", src, ec));
  TRY_VOID(visit(src, fs::path(), st));
  if (!fs::is_directory(st)) return {};
  for (auto it = fs::recursive_directory_iterator(src, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::file_status s = it->symlink_status(ec);
    if (ec) return fail(fsError("stat", it->path(), ec));
    TRY_VOID(visit(it->path(), it->path().lexically_relative(src), s));
  }
  if (ec) return fail(fsError("list", src, ec));
  return {};
}

Result<void> moveItem(const fs::path& src, const fs::path& dst, const RemoveFunc& removeFn, const CopyFunc& copyFn) {
  RemoveFunc remove = removeFn ? removeFn : RemoveFunc([](const fs::path& p) { return removeTree(p); });
  CopyFunc copy = copyFn ? copyFn : CopyFunc(copyItem);
  TRY(renamed, renameItem(src, dst));
  if (renamed == Renamed::done) return {};
  // A copy would merge into an existing destination, and the clean-up after a
  // failure would then remove what was there before.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dst, ec)))
    return fail(fsError("copy", dst, std::make_error_code(std::errc::file_exists)));
  if (auto r = copyTree(src, dst, copy); !r) return fail(withCleanup(r.error(), remove(dst)));
  if (auto r = remove(src); !r) {
    // The source is partly gone and its only whole copy is the new one. Put the
    // source back together from it; only then may the copy go.
    auto restored = restoreFrom(dst, src, copy);
    if (!restored) return fail(withCleanup(r.error(), restored));
    return fail(withCleanup(r.error(), remove(dst)));
  }
  return {};
}

}  // namespace base
