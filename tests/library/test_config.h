// The Manager's configuration for a test: data and games folders in the test's
// temporary folder, the platform word "linux".
#pragma once

#include <string>

#include "library/types.h"
#include "support/tempdir.h"

namespace librarytest {

inline library::Config testConfig(const testsupport::TempDir& tmp, const std::string& api = "") {
  library::Config cfg;
  cfg.API = api;
  cfg.ConfigDir = (tmp / "data").string();
  cfg.DefaultLibrary = (tmp / "Spiele").string();
  cfg.Platform = "linux";
  return cfg;
}

}  // namespace librarytest
