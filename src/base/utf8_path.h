// Paths are UTF-8 text inside the program. These two helpers are the only way
// between that text and std::filesystem::path: on Windows a path holds UTF-16 and
// path::string() would go through the ANSI code page, which mangles "ä" and loses
// every character the code page lacks.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace base {

// The path that the UTF-8 text names.
std::filesystem::path pathFromUtf8(std::string_view text);

// The path as UTF-8 text, with the system's own separators.
std::string utf8(const std::filesystem::path& path);
// The path as UTF-8 text with "/" as the separator on every system.
std::string utf8Generic(const std::filesystem::path& path);

}  // namespace base
