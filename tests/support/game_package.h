// The package of a test game, as the service publishes it: a ZIP archive.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "install/archive_builder.h"

namespace testsupport {

// "velkran.json" naming the product (configProduct where the game's own file names
// another) and the version, with "spiel" as the program to start on linux; that
// program, a script that writes the version into "gestartet.txt"; then the extra
// files in their order.
inline std::string gamePackage(const std::string& product, const std::string& version,
                               std::vector<testarchive::ZipEntry> extra = {}, const std::string& configProduct = "") {
  std::vector<testarchive::ZipEntry> entries{
      {.name = "velkran.json",
       .data = R"({"product":")" + (configProduct.empty() ? product : configProduct) + R"(","version":")" + version +
               R"(","launch":{"linux":"spiel"}})",
       .unixMode = 0100644},
      {.name = "spiel", .data = "#!/bin/sh\necho " + version + " > gestartet.txt\n", .unixMode = 0100755},
  };
  for (auto& e : extra) entries.push_back(std::move(e));
  return testarchive::buildZip(entries);
}

}  // namespace testsupport
