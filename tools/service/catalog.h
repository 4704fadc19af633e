// The stand-in service's data: the catalogue file of a data folder and the
// signed release descriptions and packages beside it.
//
//   <data>/catalog.json                 account, library address, games and their releases
//   <data>/packages/<file>              the package bytes
//   <data>/packages/<file>.release.json its description, as `velkran-release sign` writes it
//
// A release of the catalogue is offered for a platform when a description of the
// same product and version for that platform exists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "release_file.h"

namespace stand_in {

namespace fs = std::filesystem;
using base::field;
using base::kOmitEmpty;

struct Account {
  std::string ID, Name;
  static constexpr auto jsonFields() { return std::make_tuple(field("id", &Account::ID), field("name", &Account::Name)); }
};

struct ReleaseEntry {
  std::string Version, Channel = "stable";
  int64_t Published = 0;
  bool Required = false;  // updating from any older version is mandatory
  std::map<std::string, std::string> Notes;
  bool Hidden = false;  // offered only once published (command or timer)
  std::map<std::string, tools::ReleaseFile> Files;  // platform to description; not in the file
  static constexpr auto jsonFields() {
    return std::make_tuple(field("version", &ReleaseEntry::Version), field("channel", &ReleaseEntry::Channel),
                           field("published", &ReleaseEntry::Published), field("required", &ReleaseEntry::Required),
                           field("notes", &ReleaseEntry::Notes), field("hidden", &ReleaseEntry::Hidden));
  }
};

struct GameEntry {
  std::string ID, Product, Title, Code;
  std::map<std::string, std::string> Pitch, Colors;
  std::string Cover;
  int64_t Price = 0;
  std::string Currency, ShopURL;
  bool Owned = false;  // by the demo account
  std::vector<ReleaseEntry> Releases;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("id", &GameEntry::ID), field("product", &GameEntry::Product),
                           field("title", &GameEntry::Title), field("code", &GameEntry::Code),
                           field("pitch", &GameEntry::Pitch), field("colors", &GameEntry::Colors),
                           field("cover", &GameEntry::Cover), field("price", &GameEntry::Price),
                           field("currency", &GameEntry::Currency), field("shop_url", &GameEntry::ShopURL),
                           field("owned", &GameEntry::Owned), field("releases", &GameEntry::Releases));
  }
};

struct Catalog {
  Account Player;  // the one account that devices sign in to
  std::string LibraryURL;
  std::vector<GameEntry> Games;
  fs::path PackageDir;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("account", &Catalog::Player), field("library_url", &Catalog::LibraryURL),
                           field("games", &Catalog::Games));
  }

  const GameEntry* game(std::string_view product) const;
};

// 1 to 40 ASCII letters, digits, "-" and "_": what the client accepts as an account id.
bool validAccountID(std::string_view s);

// Reads and checks a data folder. Every mistake is a German sentence naming the
// file and the entry: a broken catalogue, a description without its package, a
// package of another size, a description for a release the catalogue lacks.
[[nodiscard]] base::Result<Catalog> loadCatalog(const fs::path& dataDir);

}  // namespace stand_in
