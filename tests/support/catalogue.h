// Catalogue entries for tests that need a game the player owns, with a release
// signed by the test key (sharedRsaKey, key id "k1").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/records.h"

namespace testsupport {

// An owned game ("i-<product>", titled "Titel <product>") whose latest release,
// unsigned, is "<product>-<version>.zip" of size bytes, stable, for "linux".
service::Game ownedGame(const std::string& product, const std::string& version, int64_t size = 10);

// An owned game whose latest release is bytes, published as "<product>-<version>.zip"
// for the platform and signed with sharedRsaKey under the key id "k1".
service::Game signedGame(const std::string& product, const std::string& version, const std::string& bytes,
                         const std::string& platform = "linux");

// The "games" answer for the entries, as the service sends it.
std::string gamesBody(const std::vector<service::Game>& games, const std::string& libraryURL = "");

}  // namespace testsupport
