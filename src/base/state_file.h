// State files: whole-file reads, and writes that replace a file atomically
// (temporary file in the same folder, flushed to disk, then renamed).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.h"
#include "base/json_record.h"
#include "base/utf8_path.h"

namespace base {

namespace fs = std::filesystem;

// Reads a whole file; the error keeps the system error code (not_found for a
// missing file). maxBytes > 0 reads at most that many bytes. Links are followed;
// anything but a plain file at the end (a FIFO, a device, a folder) is refused
// without waiting on it.
[[nodiscard]] Result<std::string> readFile(const fs::path& path, size_t maxBytes = 0);

// Creates the folder and its missing ancestors with the given mode.
[[nodiscard]] Result<void> makeDirs(const fs::path& dir, mode_t mode);

// Writes bytes to a new temporary file next to path named tmpPrefix + random
// digits, sets its mode, flushes it to disk, renames it over path and flushes the
// folder. On failure the temporary file is removed and the old file stays.
[[nodiscard]] Result<void> writeFileAtomic(const fs::path& path, std::string_view bytes, mode_t mode,
                                           std::string_view tmpPrefix);

// Reads a JSON file over target. A missing file leaves the target as it was and
// is no error; other read errors and decoding errors are returned.
template <class T>
[[nodiscard]] Result<void> readJSON(const fs::path& path, T& target) {
  auto data = readFile(path);
  if (!data) {
    if (is(data.error(), Kind::not_found)) return {};
    return fail(data.error());
  }
  return decodeText(*data, target);
}

// Writes value as JSON indented by two spaces (no final line break) into path,
// creating its folder with 0700, through a temporary ".<name>-<digits>".
template <class T>
[[nodiscard]] Result<void> writeJSON(const fs::path& path, const T& value, mode_t mode) {
  if (auto r = makeDirs(path.parent_path(), 0700); !r) return r;
  std::string text = dumpIndented(toJson(value));
  // Built up in place: GCC 12 at -O3 warns falsely about "." + name.
  std::string prefix = ".";
  prefix += utf8(path.filename());
  prefix += '-';
  return writeFileAtomic(path, text, mode, prefix);
}

}  // namespace base
