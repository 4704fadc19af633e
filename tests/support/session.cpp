#include "support/session.h"

#include <gtest/gtest.h>

#include "service/client.h"

namespace testsupport {

service::Saved signedInSession(std::string token, service::Account account) {
  service::Saved s;
  s.Token = std::move(token);
  s.Acc = std::move(account);
  return s;
}

void saveSession(const std::filesystem::path& dataDir, const service::Saved& session) {
  auto r = service::SaveSession(dataDir / "session.json", session);
  ASSERT_TRUE(r) << r.error().message();
}

}  // namespace testsupport
