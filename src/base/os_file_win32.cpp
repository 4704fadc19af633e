// The Win32 file handle: a HANDLE from CreateFileW, paths as UTF-16 only here.
#include "base/os_file.h"

#include <vector>

#include <windows.h>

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
