// A temporary folder for one test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes a whole file, creating its folders.
void writeText(const std::filesystem::path& p, const std::string& text);
// Reads a whole file; empty when missing.
std::string readText(const std::filesystem::path& p);

// Whether this system lets the tests make symbolic links (Wine does not implement
// them; Windows only with the right or developer mode). Tried once.
bool symlinksWork();
// The reason given where a test of links is skipped for want of them.
inline constexpr const char* kNoSymlinks = "the system makes no symbolic links here (Wine, or Windows without the right)";

}  // namespace testsupport
