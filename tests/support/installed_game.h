// A game on disk as the program finds it at start: its folder with files, the
// install record that points at it, and the install table that holds the records.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "library/types.h"
#include "support/tempdir.h"

namespace testsupport {

// Writes the files (names below dir, folders made as needed) and returns the record
// of the product installed there: titled "Titel <product>", at 1.0.0 for linux, with
// the files' top-level names as its entries.
inline library::Install installedGame(const std::filesystem::path& dir, const std::string& product,
                                      const std::map<std::string, std::string>& files = {}) {
  library::Install rec;
  rec.Product = product;
  rec.Title = "Titel " + product;
  rec.Dir = dir.string();
  for (const auto& [name, text] : files) {
    writeText(dir / name, text);
    std::string top = name.substr(0, name.find('/'));
    if (std::find(rec.Entries.begin(), rec.Entries.end(), top) == rec.Entries.end()) rec.Entries.push_back(top);
  }
  rec.Version = "1.0.0";
  rec.Platform = "linux";
  return rec;
}

// The install table the Manager reads at start, written into the data folder.
inline void saveInstalls(const std::filesystem::path& dataDir, const std::vector<library::Install>& recs) {
  writeText(dataDir / "installs.json", base::dumpIndented(base::toJson(recs)));
}

// A game's "velkran.json" for the product at 1.0.0 starting "spiel" on linux, with a
// value nested depth arrays deep before it: {"x":[[[…]]],"product":…}. 80,000
// levels make 160 KB.
inline std::string deepGameConfig(const std::string& product, int depth) {
  return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"product":")" + product +
         R"(","version":"1.0.0","launch":{"linux":"spiel"}})";
}

}  // namespace testsupport
