#include "base/utf8_path.h"

namespace base {

std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8(const std::filesystem::path& path) {
  std::u8string u = path.u8string();
  return std::string(u.begin(), u.end());
}

std::string utf8Generic(const std::filesystem::path& path) {
  std::u8string u = path.generic_u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace base
