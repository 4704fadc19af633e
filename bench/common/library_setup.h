// Data folders and catalogues for benchmarks that build a Manager: what a signed-in
// program finds on disk at start, and what the local server answers to "games".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "library/types.h"
#include "service/records.h"

namespace bench {

// A catalogue entry the account owns.
service::Game ownedGame(const std::string& product, const std::string& title,
                        std::optional<service::GameRelease> latest);
// A release of the given version for this build's platform; file, size, digest
// and signature as the release description has them (empty for a listing only).
service::GameRelease release(const std::string& version, const std::string& file = "", int64_t size = 0,
                             const std::string& sha256 = "", const std::string& kid = "",
                             const std::string& signature = "");

// Writes what the Manager reads at start into config: a session (signed in),
// settings with the games folder and automatic updates off, the install table and
// the catalogue cache.
void writeDataFolder(const std::filesystem::path& config, const std::filesystem::path& library,
                     const std::vector<service::Game>& games, const std::vector<library::Install>& installs);
// Writes the answer to "games" into the server's root.
void writeCatalogue(const std::filesystem::path& serverRoot, const std::vector<service::Game>& games);
// Makes dir an installed game of that version as an apply leaves it: a folder
// with one small file for each top-level name, and the version in its state folder.
library::Install installedGame(const std::filesystem::path& dir, const std::string& product, const std::string& title,
                               const std::string& version, const std::vector<std::string>& names);

// A library of n catalogue games as a player's might look: of every ten, four
// installed at the newest version, two installed at an older one, three not
// installed and one not owned. Installed games get their folders under library.
struct Library {
  std::vector<service::Game> games;
  std::vector<library::Install> installs;
  std::vector<std::string> outdated;  // installed at an older version
};
Library makeLibrary(int n, const std::filesystem::path& library);

}  // namespace bench
