// The stand-in game in a game folder, and what it reports.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "library/types.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace librarytest {

// The stand-in game's file name in a game folder: "spiel", with the system's
// extension for programs (".exe" on Windows).
inline std::string testGameName() {
  auto ext = std::filesystem::path(VELKRAN_TEST_GAME).extension().u8string();
  return "spiel" + std::string(ext.begin(), ext.end());
}

// Puts the stand-in game into dir with a velkran.json for product and version that
// names it for this build's system word.
inline void placeTestGame(const std::filesystem::path& dir, const std::string& product, const std::string& version) {
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(VELKRAN_TEST_GAME, dir / testGameName(), std::filesystem::copy_options::overwrite_existing);
  testsupport::writeText(dir / "velkran.json", R"({"product":")" + product + R"(","version":")" + version +
                                                   R"(","launch":{")" + library::buildPlatform() + R"(":")" +
                                                   testGameName() + R"("}})");
}

// The report of the game started in dir: "cwd=…" first, then "env=…" lines.
inline std::vector<std::string> gameReport(const std::filesystem::path& dir,
                                           std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  if (!testsupport::eventually([&] { return std::filesystem::exists(dir / "bericht.txt"); }, limit)) return {};
  std::vector<std::string> lines;
  std::string text = testsupport::readText(dir / "bericht.txt"), line;
  for (char c : text) {
    if (c != '\n') {
      line += c;
      continue;
    }
    lines.push_back(line);
    line.clear();
  }
  return lines;
}

// The environment entries of the report whose name begins with "VELKRAN_", in order.
inline std::vector<std::string> velkranEntries(const std::vector<std::string>& report) {
  std::vector<std::string> out;
  for (const auto& l : report)
    if (l.starts_with("env=VELKRAN_")) out.push_back(l.substr(4));
  return out;
}

// Tells the game in dir to end; true once it has.
inline bool endGame(const std::filesystem::path& dir) {
  testsupport::writeText(dir / "ende", "");
  return testsupport::eventually([&] { return std::filesystem::exists(dir / "fertig.txt"); });
}

}  // namespace librarytest
