// The Manager's configuration for a test: data and games folders in the test's
// temporary folder, the platform word "linux".
#pragma once

#include <filesystem>
#include <string>

#include "base/utf8_path.h"
#include "library/types.h"
#include "support/tempdir.h"

namespace librarytest {

// A path as UTF-8 text that is absolute by the host's rules: "/games" stays as it
// is on POSIX and gets the current drive on Windows.
inline std::string hostAbs(const char* p) { return base::utf8(std::filesystem::absolute(p)); }

// A path as the text between the quotes of a JSON string (backslashes escaped).
inline std::string jsonPath(const std::filesystem::path& p) {
  std::string out;
  for (char c : base::utf8(p)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

inline library::Config testConfig(const testsupport::TempDir& tmp, const std::string& api = "") {
  library::Config cfg;
  cfg.API = api;
  cfg.ConfigDir = (tmp / "data").string();
  cfg.DefaultLibrary = (tmp / "Spiele").string();
  cfg.Platform = "linux";
  return cfg;
}

}  // namespace librarytest
