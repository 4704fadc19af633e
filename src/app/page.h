// The page, built into the program: every file of frontend/dist by its path, and
// the bridge script that the window injects into it.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace app {

struct PageFile {
  std::string_view Path;  // "index.html", "fonts/bungee-latin.woff2"
  std::string_view Mime;
  const unsigned char* Data;
  size_t Size;
};

// All files of the page, sorted by path.
const std::vector<PageFile>& pageFiles();
// The file at path ("index.html"), or null.
const PageFile* findPageFile(std::string_view path);
// The program's icon files ("velkran.png", 1024 × 1024).
const std::vector<PageFile>& iconFiles();
// The script that defines window.velkran (frontend/bridge.md).
std::string_view bridgeScript();

}  // namespace app
