#include <gtest/gtest.h>

#include "base/error.h"
#include "base/state_file.h"

namespace {

TEST(Error, WrapKeepsKindAndPayloadReachable) {
  auto api = base::Error::api({503, "unreachable", "Velkran antwortet mit HTTP 503.", std::chrono::seconds(0)});
  EXPECT_EQ(api.message(), "velkran: 503 unreachable: Velkran antwortet mit HTTP 503.");
  auto wrapped = api.wrap("download").wrap("job");
  EXPECT_EQ(wrapped.message(), "job: download: velkran: 503 unreachable: Velkran antwortet mit HTTP 503.");
  ASSERT_NE(base::asApi(wrapped), nullptr);
  EXPECT_EQ(base::asApi(wrapped)->Code, "unreachable");
  EXPECT_TRUE(base::is(wrapped, base::Kind::api));
  EXPECT_FALSE(base::is(wrapped, base::Kind::canceled));
  EXPECT_TRUE(base::is(base::Error::canceled().withText("Abgebrochen."), base::Kind::canceled));
}

TEST(Error, MissingFileIsNotFoundThroughWrapping) {
  auto r = base::readFile("/nonexistent/velkran/x.json");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), base::Kind::not_found));
  auto w = r.error().wrap("velkran: lesen");
  EXPECT_TRUE(base::is(w, base::Kind::not_found));
  EXPECT_EQ(base::sysCode(w), std::errc::no_such_file_or_directory);
}

}  // namespace
