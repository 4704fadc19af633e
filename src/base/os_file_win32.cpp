// The Win32 file handle: a HANDLE from CreateFileW, paths as UTF-16 only here.
#include "base/os_file.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <windows.h>
#include <winioctl.h>

#include "base/state_file.h"
#include "base/utf8_path.h"
#include "base/win32_text.h"

namespace base {
namespace {

HANDLE handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

void File::reset() {
  if (h_ != kNone) ::CloseHandle(handle(h_));
  h_ = kNone;
}

Result<File> File::createNew(const std::filesystem::path& path, unsigned) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win32::lastError("open", utf8(path)));
  return File(reinterpret_cast<intptr_t>(h), utf8(path));
}

Result<File> File::openRead(const std::filesystem::path& path, Links links) {
  // Backup semantics: a folder opens too, and is then refused as no plain file.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (links == Links::refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win32::lastError("open", utf8(path)));
  File f(reinterpret_cast<intptr_t>(h), utf8(path));
  if (links == Links::refuse) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return fail(win32::lastError("open", f.path_));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
      return fail(win32::error("open", f.path_, ERROR_CANT_RESOLVE_FILENAME));
  }
  return f;
}

Result<File> File::openReadWrite(const std::filesystem::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win32::lastError("open", utf8(path)));
  return File(reinterpret_cast<intptr_t>(h), utf8(path));
}

namespace {

Result<FileInfo> infoOf(HANDLE h, const std::string& path) {
  FileInfo i;
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    i.type = FileInfo::Type::other;
    return i;
  }
  BY_HANDLE_FILE_INFORMATION bh{};
  if (!::GetFileInformationByHandle(h, &bh)) return fail(win32::lastError("stat", path));
  i.type = (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? FileInfo::Type::link
           : (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)  ? FileInfo::Type::folder
           : (bh.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)     ? FileInfo::Type::other
                                                               : FileInfo::Type::file;
  i.size = static_cast<int64_t>((uint64_t(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow);
  i.links = bh.nNumberOfLinks;
  i.volume = bh.dwVolumeSerialNumber;
  i.index = (uint64_t(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
  return i;
}

}  // namespace

Result<FileInfo> File::info() const { return infoOf(handle(h_), path_); }

Result<FileInfo> pathInfo(const std::filesystem::path& path) {
  // Attributes only, the reparse point itself, folders too.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return FileInfo{};
    return fail(win32::error("stat", utf8(path), code));
  }
  auto r = infoOf(h, utf8(path));
  ::CloseHandle(h);
  return r;
}

Result<size_t> File::readAt(char* buf, size_t n, int64_t offset) const {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(uint64_t(offset));
  at.OffsetHigh = static_cast<DWORD>(uint64_t(offset) >> 32);
  DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n), got = 0;
  if (!::ReadFile(handle(h_), buf, want, &got, &at)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return fail(win32::lastError("read", path_));
  }
  return static_cast<size_t>(got);
}

Result<void> File::resize(int64_t size) {
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = size;
  if (!::SetFileInformationByHandle(handle(h_), FileEndOfFileInfo, &eof, sizeof eof))
    return fail(win32::lastError("truncate", path_));
  return {};
}

Result<void> File::seekToEnd() {
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(handle(h_), zero, nullptr, FILE_END)) return fail(win32::lastError("seek", path_));
  return {};
}

Result<File> File::reopenRead() const {
  // A handle of its own, so that reads at an offset never move the writer's position.
  HANDLE h = ::ReOpenFile(handle(h_), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (h == INVALID_HANDLE_VALUE) return fail(win32::lastError("open", path_));
  return File(reinterpret_cast<intptr_t>(h), path_);
}

Result<bool> File::isPlainFile() const {
  if (::GetFileType(handle(h_)) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle(h_), &info)) return fail(win32::lastError("stat", path_));
  return !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
}

Result<size_t> File::read(char* buf, size_t n) {
  DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n), got = 0;
  if (!::ReadFile(handle(h_), buf, want, &got, nullptr)) return fail(win32::lastError("read", path_));
  return static_cast<size_t>(got);
}

Result<void> File::write(std::string_view data) {
  while (!data.empty()) {
    DWORD want = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size()), put = 0;
    if (!::WriteFile(handle(h_), data.data(), want, &put, nullptr)) return fail(win32::lastError("write", path_));
    data.remove_prefix(put);
  }
  return {};
}

Result<void> File::setMode(unsigned) { return {}; }

Result<void> File::flush() {
  if (!::FlushFileBuffers(handle(h_))) return fail(win32::lastError("sync", path_));
  return {};
}

void File::adviseSequential() {}

Result<void> File::close() {
  intptr_t h = std::exchange(h_, kNone);
  if (h == kNone) return {};
  if (!::CloseHandle(handle(h))) return fail(win32::lastError("close", path_));
  return {};
}

Result<void> replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Write-through: the call returns once the move is on the disk, so no folder
  // needs flushing afterwards.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(win32::lastError("rename", utf8(to)));
  return {};
}

void flushFolder(const std::filesystem::path&) {}

Result<void> removeFile(const std::filesystem::path& path) {
  if (!::DeleteFileW(path.c_str())) return fail(win32::lastError("remove", utf8(path)));
  return {};
}

Result<void> makeLink(const std::filesystem::path& link, std::string_view target) {
  std::wstring t = win32::widen(target);
  std::replace(t.begin(), t.end(), L'/', L'\\');
  std::filesystem::path seen = std::filesystem::path(t).is_absolute() ? std::filesystem::path(t) : link.parent_path() / t;
  DWORD attrs = ::GetFileAttributesW(seen.c_str());
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!::CreateSymbolicLinkW(link.c_str(), t.c_str(), flags)) {
    // Systems before the developer mode's unprivileged links refuse the flag itself.
    if (::GetLastError() != ERROR_INVALID_PARAMETER ||
        !::CreateSymbolicLinkW(link.c_str(), t.c_str(), flags & ~SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
      return fail(win32::lastError("symlink", utf8(link)));
  }
  // A system that only says it made the link (Wine) has not refused in words.
  auto made = pathInfo(link);
  if (!made || made->type != FileInfo::Type::link) return fail(win32::error("symlink", utf8(link), ERROR_NOT_SUPPORTED));
  return {};
}

Result<std::string> readLink(const std::filesystem::path& link) {
  HANDLE h = ::CreateFileW(link.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win32::lastError("readlink", utf8(link)));
  // The symbolic link's reparse data: a tag, lengths, then the names in UTF-16.
  struct SymlinkData {
    ULONG tag;
    USHORT dataLength, reserved;
    USHORT substOffset, substLength, printOffset, printLength;
    ULONG flags;
  };
  std::vector<char> buf(16 * 1024);
  DWORD got = 0;
  BOOL ok = ::DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()), &got,
                              nullptr);
  DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return fail(win32::error("readlink", utf8(link), err));
  SymlinkData d;
  if (got < sizeof d) return fail(win32::error("readlink", utf8(link), ERROR_NOT_A_REPARSE_POINT));
  std::memcpy(&d, buf.data(), sizeof d);
  if (d.tag != IO_REPARSE_TAG_SYMLINK) return fail(win32::error("readlink", utf8(link), ERROR_NOT_A_REPARSE_POINT));
  bool print = d.printLength > 0;
  size_t off = sizeof d + (print ? d.printOffset : d.substOffset), len = print ? d.printLength : d.substLength;
  if (off + len > got) return fail(win32::error("readlink", utf8(link), ERROR_INVALID_DATA));
  std::wstring name(len / sizeof(wchar_t), L'\0');
  std::memcpy(name.data(), buf.data() + off, name.size() * sizeof(wchar_t));
  return win32::narrow(name);
}

Result<void> makeDirs(const std::filesystem::path& dir, mode_t) {
  // From the whole path upwards to the first folder that exists, then down again.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty();) {
    DWORD attrs = ::GetFileAttributesW(p.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if (attrs & FILE_ATTRIBUTE_DIRECTORY) break;
      return fail(Error::sys("mkdir " + utf8(p) + ": not a directory",
                             std::make_error_code(std::errc::not_a_directory)));
    }
    missing.push_back(p);
    std::filesystem::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!::CreateDirectoryW(it->c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
      return fail(win32::lastError("mkdir", utf8(*it)));
  }
  return {};
}

}  // namespace base
