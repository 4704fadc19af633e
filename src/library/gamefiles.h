// The game folder's own configuration file and the program to start in it.
//
// Everything here only reads the file system and holds no state, so callers copy
// the install record under the Manager's lock and call in here without it: a slow
// disk must never hold up the rest of the program.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"

namespace library {

inline constexpr const char* kGameConfigName = "velkran.json";
// The file is written by the game's maker, so it is read with a hard limit.
inline constexpr size_t kMaxGameConfigBytes = 262'144;

// "velkran.json" as the game's maker writes it.
struct GameConfig {
  std::string Product;
  std::string Version;
  // Operating-system word ("windows", "macos", "linux" …) to the program's path
  // relative to the game folder; "/" and "\" both separate.
  std::map<std::string, std::string> Launch;
  // Key identifier to the PEM text of an RSA public key for update packages.
  std::map<std::string, std::string> UpdateKeys;

  static constexpr auto jsonFields() {
    return std::make_tuple(base::field("product", &GameConfig::Product),
                           base::field("version", &GameConfig::Version),
                           base::field("launch", &GameConfig::Launch),
                           base::field("update_keys", &GameConfig::UpdateKeys));
  }
  bool operator==(const GameConfig&) const = default;
};

struct FoundGameConfig {
  GameConfig Config;
  std::string Path;  // the file it was read from
};

// The sorted names of the folder's top-level entries without hidden names
// (those beginning with "."); empty when the folder cannot be listed.
std::vector<std::string> topEntries(const std::string& dir);

// The sorted names among entries (topEntries when empty) that are application
// bundles: a folder, links followed, whose name ends in ".app" in any letter case.
std::vector<std::string> appEntries(const std::string& dir, const std::vector<std::string>& entries);

// Reads and decodes one configuration file (at most kMaxGameConfigBytes of it).
// Open and read errors come back unchanged, so a missing file is
// base::is(err, base::Kind::not_found); a file that does not decode is
// "velkran.json ist beschädigt: …" with the decoder's error as its cause.
[[nodiscard]] base::Result<GameConfig> readGameConfig(const std::string& path);

// Looks for "velkran.json" at the top of the folder, then in the resources folder
// of each application bundle among entries, in sorted order. The first file that
// reads wins; a file that exists but cannot be read or is damaged ends the search
// with its error. When no file exists anywhere the error is not_found.
[[nodiscard]] base::Result<FoundGameConfig> FindGameConfig(const std::string& dir,
                                                          const std::vector<std::string>& entries);

// The full path of rel inside dir, or "unzulässiger Startpfad im Spiel: %q" for a
// path that is absolute, carries a drive, has a ".." piece, resolves to dir
// itself or holds a NUL byte.
[[nodiscard]] base::Result<std::string> insideDir(const std::string& dir, std::string_view rel);

// The name, as listed, of the single top-level entry that looks like the program
// to start on the operating system os; empty when there is none or more than one.
std::string guessLaunch(const std::string& dir, const std::vector<std::string>& entries, std::string_view os);

// The full path of the program to start for os: the configuration's entry (null
// cfg for none; "darwin" reads the key "macos") or else guessLaunch, and always
// inside dir.
[[nodiscard]] base::Result<std::string> LaunchTarget(const std::string& dir, const GameConfig* cfg,
                                                     const std::vector<std::string>& entries, std::string_view os);

}  // namespace library
