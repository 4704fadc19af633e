// The session file a sign-in leaves in the data folder, for tests that start as a
// signed-in player.
#pragma once

#include <filesystem>
#include <string>

#include "service/records.h"

namespace testsupport {

// A signed-in player's session: the device token and the account.
service::Saved signedInSession(std::string token = "tok", service::Account account = {"acc", "Ana"});

// Writes the session as "session.json" into the data folder, as a sign-in would.
void saveSession(const std::filesystem::path& dataDir, const service::Saved& session = signedInSession());

}  // namespace testsupport
